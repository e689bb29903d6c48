import { describe, expect, it } from 'vitest'
import { formatSize } from './size'

describe('formatSize', () => {
  it.each([
    ['zero', 0, '0 B'],
    ['garbage', Number.NaN, '0 B'],
    ['a short text', 26, '26 B'],
    ['below 1000 bytes stays in bytes', 999, '999 B'],
    ['1000 bytes moves up', 1000, '0.977 KiB'],
    ['one and a half KiB', 1536, '1.50 KiB'],
    ['three digits in KiB', 300 * 1024 + 7, '300 KiB'],
    ['just under 1000 KiB', 999.6 * 1024, '0.976 MiB'],
    ['12 MiB', 12 * 1048576, '12.0 MiB'],
    ['decimal text from the dashboard', '2097152', '2.00 MiB'],
    ['GiB', 2.5 * 1073741824, '2.50 GiB'],
  ])('%s', (_name, bytes, expected) => {
    expect(formatSize(bytes)).toBe(expected)
  })
})
