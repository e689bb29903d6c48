import { describe, expect, it } from 'vitest'
import { formatExpiry, localInputToUtcText, toLocalInputValue, uptimeParts, utcDateText } from './datetime'

// The test run pins TZ to Asia/Shanghai (UTC+8), see vite.config.ts.
describe('edit window expiry conversion', () => {
  it.each([
    ['local morning is the previous UTC evening', '2024-05-01T07:30', '2024-04-30 23:30:00'],
    ['seconds are kept when the field has them', '2024-05-01T12:00:45', '2024-05-01 04:00:45'],
    ['year boundary', '2025-01-01T00:00', '2024-12-31 16:00:00'],
    ['empty leaves the expiry unchanged', '', ''],
    ['unreadable leaves the expiry unchanged', 'tomorrow', ''],
  ])('%s', (_name, input, expected) => {
    expect(localInputToUtcText(input)).toBe(expected)
  })

  it.each([
    ['UTC instant shown in local time', '2024-04-30T23:30:00Z', '2024-05-01T07:30'],
    ['instant with an offset', '2024-05-01T12:00:00.5+08:00', '2024-05-01T12:00'],
    ['permanent share has no value', null, ''],
  ])('prefills %s', (_name, stored, expected) => {
    expect(toLocalInputValue(stored)).toBe(expected)
  })

  it('round-trips a prefilled value to the same instant', () => {
    const stored = '2024-06-15T01:02:00Z'
    expect(localInputToUtcText(toLocalInputValue(stored))).toBe('2024-06-15 01:02:00')
  })
})

describe('date texts', () => {
  it('shows an expiry in local time and null for a permanent share', () => {
    expect(formatExpiry('2024-04-30T23:30:05Z')).toBe('2024-05-01 07:30:05')
    expect(formatExpiry(null)).toBeNull()
  })

  it('dates a send record in UTC', () => {
    expect(utcDateText(new Date('2024-05-01T07:30:00+08:00'))).toBe('2024-04-30')
  })

  it('splits the uptime into days and remaining hours', () => {
    const start = Date.UTC(2024, 0, 1)
    expect(uptimeParts(start, start + 3 * 86400000 + 5 * 3600000 + 59 * 60000)).toEqual({ days: 3, hours: 5 })
  })
})
