import { describe, expect, it } from 'vitest'
import { allowedStyles, expiryInstant, expiryWithinLimit, maxValue } from './expiry'

const ALL = ['day', 'hour', 'minute', 'forever', 'count', 'fortnight']
const DAY = 86400

describe('styles offered under the longest lifetime', () => {
  it.each([
    ['0 is no limit', 0, ['day', 'hour', 'minute', 'forever', 'count']],
    ['seven days', 7 * DAY, ['day', 'hour', 'minute', 'forever', 'count']],
    ['two hours: no day, and no pickups (they last a day)', 7200, ['hour', 'minute', 'forever']],
    ['thirty seconds: only forever', 30, ['forever']],
  ])('%s', (_name, max, expected) => {
    expect(allowedStyles(ALL, max)).toEqual(expected)
  })
})

describe('values accepted', () => {
  it.each([
    ['no limit, a year of days', 'day', 365, 0, true],
    ['at the limit', 'day', 7, 7 * DAY, true],
    ['one over', 'day', 8, 7 * DAY, false],
    ['hours under a day-and-a-half limit', 'hour', 36, 1.5 * DAY, true],
    ['hours over it', 'hour', 37, 1.5 * DAY, false],
    ['pickups are not counted against the limit', 'count', 500, DAY, true],
    ['pickups need a day allowed', 'count', 1, 3600, false],
    ['forever ignores the value', 'forever', 0, 60, true],
    ['zero is refused', 'minute', 0, 0, false],
    ['fractions are refused', 'minute', 1.5, 0, false],
    ['unknown style', 'week', 1, 0, false],
  ])('%s', (_name, style, value, max, expected) => {
    expect(expiryWithinLimit(style, value, max)).toBe(expected)
  })

  it('caps each timed style at the limit', () => {
    expect(maxValue('day', 7 * DAY)).toBe(7)
    expect(maxValue('minute', 7200)).toBe(120)
    expect(maxValue('day', 0)).toBeUndefined()
    expect(maxValue('count', 7 * DAY)).toBeUndefined()
  })
})

describe('expiry instants', () => {
  const now = new Date('2026-01-01T00:00:00Z')
  it.each([
    ['day', 2, '2026-01-03T00:00:00.000Z'],
    ['hour', 3, '2026-01-01T03:00:00.000Z'],
    ['minute', 90, '2026-01-01T01:30:00.000Z'],
  ])('%s', (style, value, expected) => {
    expect(expiryInstant(now, style, value)?.toISOString()).toBe(expected)
  })
  it('pickups and forever have none', () => {
    expect(expiryInstant(now, 'count', 3)).toBeNull()
    expect(expiryInstant(now, 'forever', 1)).toBeNull()
  })
})
