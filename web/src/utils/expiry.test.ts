import { describe, expect, it } from 'vitest'
import { expiryDate, expiryWithinLimit, maxDays } from './expiry'

describe('expiryWithinLimit', () => {
  it.each([
    ['no limit when the setting is 0', 'day', 3650, 0, true],
    ['days at the limit', 'day', 7, 604800, true],
    ['days over the limit', 'day', 8, 604800, false],
    ['hours over the limit', 'hour', 169, 604800, false],
    ['minutes within the limit', 'minute', 60, 3600, true],
    ['minutes over the limit', 'minute', 61, 3600, false],
    ['forever is never limited', 'forever', 1, 60, true],
    ['count is never limited', 'count', 100000, 60, true],
    ['unknown style fails', 'week', 1, 0, false],
  ])('%s', (_name, style, value, max, ok) => {
    expect(expiryWithinLimit(style, value, max)).toBe(ok)
  })

  it('names the whole days of the limit', () => {
    expect(maxDays(604800)).toBe(7)
    expect(maxDays(90000)).toBe(1)
  })
})

describe('expiryDate', () => {
  it('adds the lifetime to the submission time in local time', () => {
    const now = new Date('2024-05-01T23:30:00+08:00')
    expect(expiryDate(now, 'hour', 2)).toBe('2024-05-02 01:30')
    expect(expiryDate(now, 'day', 1)).toBe('2024-05-02 23:30')
    expect(expiryDate(now, 'count', 3)).toBeNull()
  })
})
