// @vitest-environment jsdom
import { beforeEach, describe, expect, it } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { SENT_KEY, useRecordsStore, type SendRecord } from './records'

function record(code: string, id: number): SendRecord {
  return { id, code, name: `${code}.txt`, size: 3, createdAt: '2026-01-01T00:00:00Z', expiresAt: null, pickups: null }
}

describe('sent history', () => {
  beforeEach(() => {
    localStorage.clear()
    setActivePinia(createPinia())
  })

  it('survives a reload, newest first, and clears', () => {
    const store = useRecordsStore()
    store.addSent(record('11111', 1))
    store.addSent(record('22222', 2))
    setActivePinia(createPinia())
    const reloaded = useRecordsStore()
    expect(reloaded.sent.map((r) => r.code)).toEqual(['22222', '11111'])
    reloaded.removeSent(2)
    expect(JSON.parse(localStorage.getItem(SENT_KEY) ?? '[]')).toHaveLength(1)
    reloaded.clearSent()
    setActivePinia(createPinia())
    expect(useRecordsStore().sent).toEqual([])
  })

  it('ignores a damaged stored copy', () => {
    localStorage.setItem(SENT_KEY, '{not json')
    expect(useRecordsStore().sent).toEqual([])
  })
})
