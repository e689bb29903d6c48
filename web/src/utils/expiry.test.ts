import { describe, expect, it } from 'vitest'
import { allowedStyles, expiryInstant, expiryWithinLimit, maxValue } from './expiry'

const ALL = ['day', 'hour', 'minute', 'forever', 'count', 'fortnight']
const DAY = 86400

describe('styles offered under the longest lifetime', () => {
  it.each([
    ['0 is the seven-day limit: everything', 0, ['day', 'hour', 'minute', 'forever', 'count']],
    ['thirty days', 30 * DAY, ['day', 'hour', 'minute', 'forever', 'count']],
    ['one day exactly still allows pickups', DAY, ['day', 'hour', 'minute', 'forever', 'count']],
    ['one hour: no day, and no pickups (they last a day)', 3600, ['hour', 'minute', 'forever']],
    ['thirty seconds: only forever', 30, ['forever']],
  ])('%s', (_name, max, expected) => {
    expect(allowedStyles(ALL, max)).toEqual(expected)
  })
})

describe('lifetimes the server accepts', () => {
  // [case, max_save_seconds, style, value, accepted]
  it.each([
    ['0: seven days', 0, 'day', 7, true],
    ['0: eight days are too many', 0, 'day', 8, false],
    ['0: 168 hours', 0, 'hour', 168, true],
    ['0: 169 hours', 0, 'hour', 169, false],
    ['0: 10080 minutes', 0, 'minute', 10080, true],
    ['0: 10081 minutes', 0, 'minute', 10081, false],
    ['0: pickups', 0, 'count', 500, true],
    ['0: forever', 0, 'forever', 1, true],
    ['3600: one hour', 3600, 'hour', 1, true],
    ['3600: two hours', 3600, 'hour', 2, false],
    ['3600: sixty minutes', 3600, 'minute', 60, true],
    ['3600: sixty-one minutes', 3600, 'minute', 61, false],
    ['3600: a day is too long', 3600, 'day', 1, false],
    ['3600: pickups need a day', 3600, 'count', 1, false],
    ['3600: forever ignores the limit', 3600, 'forever', 0, true],
    ['30 days: thirty days', 30 * DAY, 'day', 30, true],
    ['30 days: thirty-one days', 30 * DAY, 'day', 31, false],
    ['30 days: 720 hours', 30 * DAY, 'hour', 720, true],
    ['30 days: pickups are not counted against it', 30 * DAY, 'count', 1000, true],
    ['zero is refused', 0, 'minute', 0, false],
    ['fractions are refused', 0, 'minute', 1.5, false],
    ['unknown style', 0, 'week', 1, false],
  ])('%s', (_name, max, style, value, expected) => {
    expect(expiryWithinLimit(style, value, max)).toBe(expected)
  })

  it.each([
    ['days under 0', 'day', 0, 7],
    ['minutes under one hour', 'minute', 3600, 60],
    ['days under one hour: none', 'day', 3600, 0],
    ['days under thirty days', 'day', 30 * DAY, 30],
    ['pickups have no cap', 'count', 0, undefined],
    ['forever has no value', 'forever', 3600, undefined],
  ] as const)('the field caps %s', (_name, style, max, expected) => {
    expect(maxValue(style, max)).toBe(expected)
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
