export const CHUNK_SIZE = 5242880
/** Files up to this size are digested whole; larger ones by a sample. */
export const WHOLE_FILE_LIMIT = 10485760

/**
 * Sample digested for a large file: its first and last chunk, then the size in
 * decimal digits. The buffer has 16 bytes of room for the digits; the rest
 * stays zero.
 */
export function buildSampleBuffer(head: Uint8Array, tail: Uint8Array, size: number): Uint8Array {
  const buffer = new Uint8Array(head.length + tail.length + 16)
  buffer.set(head, 0)
  buffer.set(tail, head.length)
  const digits = String(size)
  for (let i = 0; i < digits.length && i < 16; i++) {
    buffer[head.length + tail.length + i] = digits.charCodeAt(i)
  }
  return buffer
}

/** Stand-in hash when no browser digest is available: a 31-multiplier string hash, padded to 64 hex digits. */
export function fallbackFileHash(name: string, size: number, lastModified: number): string {
  const text = `${name}-${size}-${lastModified}`
  let h = 0
  for (let i = 0; i < text.length; i++) {
    h = (Math.imul(h, 31) + text.charCodeAt(i)) | 0
  }
  return Math.abs(h).toString(16).padStart(64, '0')
}

export function toHex(bytes: ArrayBuffer): string {
  return Array.from(new Uint8Array(bytes), (b) => b.toString(16).padStart(2, '0')).join('')
}

export interface HashableFile {
  name: string
  size: number
  lastModified: number
  slice(start?: number, end?: number): Blob
}

async function readBytes(blob: Blob): Promise<Uint8Array> {
  return new Uint8Array(await blob.arrayBuffer())
}

/**
 * Hash announced for a chunked upload. `subtle` is the page's digest
 * facility; outside a secure context it is absent and the fallback is used.
 */
export async function computeFileHash(
  file: HashableFile,
  subtle: SubtleCrypto | null | undefined = globalThis.crypto?.subtle,
): Promise<string> {
  if (!subtle) return fallbackFileHash(file.name, file.size, file.lastModified)
  try {
    let data: Uint8Array
    if (file.size <= WHOLE_FILE_LIMIT) {
      data = await readBytes(file.slice(0, file.size))
    } else {
      const head = await readBytes(file.slice(0, CHUNK_SIZE))
      const tail = await readBytes(file.slice(file.size - CHUNK_SIZE, file.size))
      data = buildSampleBuffer(head, tail, file.size)
    }
    return toHex(await subtle.digest('SHA-256', data))
  } catch {
    return fallbackFileHash(file.name, file.size, file.lastModified)
  }
}

/** Number of 5 MiB chunks of a file. */
export function chunkCount(size: number): number {
  return Math.ceil(size / CHUNK_SIZE)
}
