import { describe, expect, it } from 'vitest'
import { fileRecordSize, formatFileSize, formatMegabytes, formatSizeLimit, formatStorage, textRecordSize } from './size'

describe('formatFileSize', () => {
  it.each([
    ['zero', 0, '0 Bytes'],
    ['below one KB', 1023, '1023 Bytes'],
    ['exactly one KB', 1024, '1 KB'],
    ['trailing zero dropped', 1536, '1.5 KB'],
    ['rounded to two decimals', 1234567, '1.18 MB'],
    ['exact GB', 1073741824, '1 GB'],
    ['TB is the largest unit', 1125899906842624 * 3, '3072 TB'],
  ])('%s', (_name, bytes, expected) => {
    expect(formatFileSize(bytes)).toBe(expected)
  })
})

describe('formatSizeLimit', () => {
  it.each([
    ['default ten MiB', 10485760, '10MB'],
    ['GB from one GiB on', 1073741824, '1GB'],
    ['just under one GiB stays in MB', 1073741823, '1024MB'],
    ['KB below one MiB, rounded', 1000 * 1024 - 300, '1000KB'],
  ])('%s', (_name, bytes, expected) => {
    expect(formatSizeLimit(bytes)).toBe(expected)
  })
})

describe('formatStorage', () => {
  it.each([
    ['empty database', '0', '0 B'],
    ['exactly 1 KB is not above 1 KB', '1024', '1024 B'],
    ['KB', '1536', '1.50 KB'],
    ['MB', String(5 * 1048576 + 524288), '5.50 MB'],
    ['GB', String(2 * 1073741824), '2.00 GB'],
    ['garbage reads as zero', 'abc', '0 B'],
  ])('%s', (_name, text, expected) => {
    expect(formatStorage(text)).toBe(expected)
  })
})

describe('record sizes', () => {
  it('prints a text by characters in KB and a file in MB with one decimal', () => {
    expect(textRecordSize('x'.repeat(512))).toBe('0.50 KB')
    expect(fileRecordSize(12 * 1048576 + 104858)).toBe('12.1 MB')
    expect(formatMegabytes(1572864)).toBe('1.50 MB')
  })
})
