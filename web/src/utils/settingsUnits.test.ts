import { describe, expect, it } from 'vitest'
import { joinLifetime, joinUploadSize, splitLifetime, splitUploadSize } from './settingsUnits'

describe('upload size units', () => {
  it.each([
    ['default ten MiB', 10485760, 10, 'MB'],
    ['one GiB', 1073741824, 1, 'GB'],
    ['two and a half GiB rounds', 2684354560, 3, 'GB'],
    ['below one MiB in KB', 512000, 500, 'KB'],
  ])('shows %s', (_name, bytes, value, unit) => {
    expect(splitUploadSize(bytes)).toEqual({ value, unit })
  })

  it.each([
    ['KB', 500, 'KB', 512000],
    ['MB', 10, 'MB', 10485760],
    ['GB', 2, 'GB', 2147483648],
  ] as const)('saves %s as bytes', (_name, value, unit, bytes) => {
    expect(joinUploadSize(value, unit)).toBe(bytes)
  })
})

describe('longest lifetime units', () => {
  it.each([
    ['0 shows as 7 days', 0, 7, 'day'],
    ['whole days', 172800, 2, 'day'],
    ['7200 shows as 2 hours', 7200, 2, 'hour'],
    ['minutes', 5400, 90, 'minute'],
    ['seconds', 61, 61, 'second'],
  ])('%s', (_name, seconds, value, unit) => {
    expect(splitLifetime(seconds)).toEqual({ value, unit })
  })

  it.each([
    ['0 saves the seven-day default', 0, 'second', 604800],
    ['seconds', 45, 'second', 45],
    ['minutes', 3, 'minute', 180],
    ['hours', 2, 'hour', 7200],
    ['days', 7, 'day', 604800],
  ] as const)('%s', (_name, value, unit, seconds) => {
    expect(joinLifetime(value, unit)).toBe(seconds)
  })
})
