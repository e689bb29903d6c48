import { describe, expect, it } from 'vitest'
import { formatDuration, formatServerTime, localTextToUtc, uptimeParts } from './datetime'

// The tests run in Asia/Shanghai (UTC+8, no daylight saving).
describe('server times in local ISO form', () => {
  it.each([
    ['zone-less text is UTC', '2031-05-06 02:30:15', '2031-05-06 10:30:15'],
    ['ISO with a zone', '2031-05-06T02:30:15Z', '2031-05-06 10:30:15'],
    ['fractions dropped', '2031-05-06 02:30:15.250', '2031-05-06 10:30:15'],
  ])('%s', (_name, input, expected) => {
    expect(formatServerTime(input)).toBe(expected)
  })

  it('reads null and empty as never', () => {
    expect(formatServerTime(null)).toBeNull()
    expect(formatServerTime('')).toBeNull()
  })
})

describe('typed local time to the server UTC text', () => {
  it.each([
    ['seconds kept', '2031-05-06 10:30:15', '2031-05-06 02:30:15'],
    ['minutes only', '2031-05-06 10:30', '2031-05-06 02:30:00'],
    ['crosses midnight back', '2031-05-06 03:00:00', '2031-05-05 19:00:00'],
    ['empty keeps the stored value', '  ', ''],
  ])('%s', (_name, input, expected) => {
    expect(localTextToUtc(input)).toBe(expected)
  })

  it.each([['US order', '05/06/2031 10:30'], ['no such day', '2031-02-30 10:00:00'], ['words', 'tomorrow']])(
    'refuses %s',
    (_name, input) => {
      expect(localTextToUtc(input)).toBeNull()
    },
  )

  it('round-trips with the display form', () => {
    const shown = formatServerTime('2026-12-31 23:59:59')
    expect(localTextToUtc(shown)).toBe('2026-12-31 23:59:59')
  })
})

describe('durations', () => {
  it('uptime in whole days and hours', () => {
    expect(uptimeParts(0, 2 * 86400000 + 5 * 3600000 + 1)).toEqual({ days: 2, hours: 5 })
  })
  it.each([
    [42, '42 s'],
    [125, '2 min 05 s'],
    [3 * 3600 + 7 * 60, '3 h 07 min'],
  ])('%d seconds', (seconds, expected) => {
    expect(formatDuration(seconds)).toBe(expected)
  })
})
