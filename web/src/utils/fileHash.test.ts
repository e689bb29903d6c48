import { Blob } from 'node:buffer'
import { createHash, webcrypto } from 'node:crypto'
import { describe, expect, it } from 'vitest'
import { CHUNK_SIZE, type HashableFile, buildSampleBuffer, chunkCount, computeFileHash, fallbackFileHash } from './fileHash'

const subtle = webcrypto.subtle as unknown as SubtleCrypto

function patterned(size: number): Uint8Array {
  const bytes = new Uint8Array(size)
  for (let i = 0; i < size; i++) bytes[i] = (i * 7 + (i >> 13)) & 0xff
  return bytes
}

function fileOf(bytes: Uint8Array, name = 'data.bin', lastModified = 1700000000000): HashableFile {
  const blob = new Blob([bytes])
  return { name, size: bytes.length, lastModified, slice: (start, end) => blob.slice(start, end) as unknown as globalThis.Blob }
}

const sha256 = (data: Uint8Array) => createHash('sha256').update(data).digest('hex')

describe('buildSampleBuffer', () => {
  it('lays out head, tail, size digits and zero padding', () => {
    const head = new Uint8Array([1, 2, 3])
    const tail = new Uint8Array([4, 5])
    const buffer = buildSampleBuffer(head, tail, 12582912)
    expect(buffer.length).toBe(head.length + tail.length + 16)
    expect(Array.from(buffer.subarray(0, 5))).toEqual([1, 2, 3, 4, 5])
    expect(new TextDecoder().decode(buffer.subarray(5, 13))).toBe('12582912')
    expect(Array.from(buffer.subarray(13))).toEqual(new Array(8).fill(0))
  })
})

describe('computeFileHash', () => {
  it('digests a file of at most 10 MiB whole', async () => {
    const bytes = patterned(10485760)
    expect(await computeFileHash(fileOf(bytes), subtle)).toBe(sha256(bytes))
  })

  it('digests a 12 MiB file by its first and last 5 MiB and its size', async () => {
    const size = 12 * 1048576
    const bytes = patterned(size)
    const expected = new Uint8Array(2 * CHUNK_SIZE + 16)
    expected.set(bytes.subarray(0, CHUNK_SIZE), 0)
    expected.set(bytes.subarray(size - CHUNK_SIZE), CHUNK_SIZE)
    expected.set(new TextEncoder().encode(String(size)), 2 * CHUNK_SIZE)
    const hash = await computeFileHash(fileOf(bytes), subtle)
    expect(hash).toBe(sha256(expected))
    expect(hash).not.toBe(sha256(bytes))
  })

  it('uses the fallback code outside a secure context (no digest)', async () => {
    const file = fileOf(new Uint8Array([97, 98, 99]), 'abc.txt', 1700000000000)
    const hash = await computeFileHash(file, null)
    expect(hash).toHaveLength(64)
    expect(hash).toBe(fallbackFileHash('abc.txt', 3, 1700000000000))
    expect(hash.slice(0, 56)).toBe('0'.repeat(56))
  })

  it('uses the fallback code when the digest fails', async () => {
    const failing = { digest: () => Promise.reject(new Error('no')) } as unknown as SubtleCrypto
    const file = fileOf(new Uint8Array([1]), 'x', 5)
    expect(await computeFileHash(file, failing)).toBe(fallbackFileHash('x', 1, 5))
  })
})

describe('fallbackFileHash', () => {
  // Expected values worked out by hand with the 31-multiplier rule on 32-bit integers.
  it.each([
    ['single character', 'a', 0, 0, ((97 * 31 + 45) * 31 + 48) * 31 * 31 + 45 * 31 + 48],
  ])('%s', (_name, name, size, modified, h) => {
    expect(fallbackFileHash(name, size, modified)).toBe(Math.abs(h | 0).toString(16).padStart(64, '0'))
  })

  it('wraps to a signed 32-bit integer and takes its absolute value', () => {
    const text = 'report-final.pdf-3-1700000000000'
    let h = 0
    for (const ch of text) h = Number((BigInt.asIntN(32, BigInt(h) * 31n + BigInt(ch.charCodeAt(0)))))
    expect(fallbackFileHash('report-final.pdf', 3, 1700000000000)).toBe(Math.abs(h).toString(16).padStart(64, '0'))
  })

  it('counts chunks of 5 MiB', () => {
    expect(chunkCount(12 * 1048576)).toBe(3)
    expect(chunkCount(CHUNK_SIZE)).toBe(1)
    expect(chunkCount(1)).toBe(1)
  })
})
