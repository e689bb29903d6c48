import { describe, expect, it } from 'vitest'
import { joinLifetime, joinUploadSize, splitLifetime, splitUploadSize } from './settingsUnits'

describe('upload size units', () => {
  it.each([
    ['default ten MiB', 10485760, 10, 'MB'],
    ['one GiB', 1073741824, 1, 'GB'],
    ['two and a half GiB stays exact', 2684354560, 2560, 'MB'],
    ['odd bytes stay bytes', 1000001, 1000001, 'B'],
    ['zero', 0, 0, 'MB'],
  ] as const)('%s', (_name, bytes, value, unit) => {
    const shown = splitUploadSize(bytes)
    expect(shown).toEqual({ value, unit })
    expect(joinUploadSize(shown.value, shown.unit)).toBe(bytes)
  })
})

describe('longest lifetime units', () => {
  it.each([
    ['0 is the seven-day limit, shown so and saved back as 0', 0, 7, 'day'],
    ['a week', 604800, 7, 'day'],
    ['2 hours', 7200, 2, 'hour'],
    ['90 minutes', 5400, 90, 'minute'],
    ['61 seconds', 61, 61, 'second'],
  ] as const)('%s', (_name, seconds, value, unit) => {
    const shown = splitLifetime(seconds)
    expect(shown).toEqual({ value, unit })
    expect(joinLifetime(shown.value, shown.unit, seconds)).toBe(seconds)
  })

  it.each([
    ['an edit saves the new seconds', 3, 'hour', 0, 10800],
    ['seven days typed over a stored 0 keep the 0', 168, 'hour', 0, 0],
    ['an emptied field means the seven-day limit', Number(''), 'day', 604800, 604800],
    ['an emptied field with nothing stored', Number(''), 'day', undefined, 0],
  ] as const)('%s', (_name, value, unit, stored, expected) => {
    expect(joinLifetime(value, unit, stored)).toBe(expected)
  })
})
