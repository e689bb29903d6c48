import { describe, expect, it } from 'vitest'
import { parseRetryAfter } from './http'

describe('Retry-After', () => {
  it.each([
    ['absent', null, undefined],
    ['seconds', '42', 42],
    ['seconds with spaces', ' 7 ', 7],
    ['fractions round up', '1.2', 2],
    ['garbage', 'soon', undefined],
    ['a date in the past waits no longer', 'Wed, 21 Oct 2015 07:28:00 GMT', 0],
  ])('%s', (_name, header, expected) => {
    expect(parseRetryAfter(header)).toBe(expected)
  })

  it('a date in the future counts the seconds to it', () => {
    const at = new Date(Date.now() + 30_000).toUTCString()
    const seconds = parseRetryAfter(at) ?? 0
    expect(seconds).toBeGreaterThanOrEqual(28)
    expect(seconds).toBeLessThanOrEqual(30)
  })
})
