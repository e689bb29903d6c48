// @vitest-environment jsdom
import { beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { ALERT_DURATION, useAlertStore } from './alerts'

describe('alert stack', () => {
  beforeEach(() => {
    setActivePinia(createPinia())
    vi.useFakeTimers()
  })

  it('keeps the three newest, newest first, and drops a repeated text', () => {
    const store = useAlertStore()
    for (const text of ['a', 'b', 'c', 'd', 'e']) store.info(text)
    expect(store.alerts.map((a) => a.text)).toEqual(['e', 'd', 'c'])
    store.error('d')
    expect(store.alerts.map((a) => a.text)).toEqual(['d', 'e', 'c'])
  })

  it('lets each alert go after its time, and clears on demand', () => {
    const store = useAlertStore()
    store.success('first')
    vi.advanceTimersByTime(ALERT_DURATION / 2)
    store.success('second')
    vi.advanceTimersByTime(ALERT_DURATION / 2)
    expect(store.alerts.map((a) => a.text)).toEqual(['second'])
    store.clear()
    expect(store.alerts).toEqual([])
  })
})
