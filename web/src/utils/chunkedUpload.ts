import { ApiError } from '@/api/http'
import { CHUNK_SIZE, chunkCount } from './fileHash'

export interface InitAnswer {
  existed?: boolean
  upload_id?: string
  uploaded_chunks?: number[] | null
}

export interface ChunkedUploadDeps<R> {
  hash(file: File): Promise<string>
  /** Each step throws when the server refuses it. */
  init(body: { file_name: string; file_size: number; chunk_size: number; file_hash: string }): Promise<InitAnswer & Partial<R>>
  upload(uploadId: string, index: number, chunk: Blob, onSent: (bytes: number) => void, signal: AbortSignal): Promise<unknown>
  complete(uploadId: string): Promise<R>
  /** The session the server opened, so that a cancel can remove it. */
  onSession?(uploadId: string): void
  /** Chunks the server already had from an earlier attempt. */
  onResume?(done: number, total: number): void
  /** Bytes the server has or is receiving. */
  onProgress?(sent: number, total: number): void
  concurrency?: number
  signal?: AbortSignal
  /** Whether a failed chunk is worth sending again (a dropped connection, not a refusal). */
  retryable?(error: unknown): boolean
  /**
   * Whether a later attempt can use the session after this chunk failure
   * (a wait, the server's own trouble); when not, `discard` removes it, so
   * that it does not count against the sender's unfinished uploads.
   */
  resumable?(error: unknown): boolean
  discard?(uploadId: string): Promise<unknown>
}

/** Tries of one chunk before the upload gives up. */
export const CHUNK_TRIES = 3

/** Chunks in flight at once; the server takes different chunks of one upload concurrently. */
export const CHUNK_CONCURRENCY = 3

function chunkLength(size: number, index: number): number {
  return Math.min(CHUNK_SIZE, size - index * CHUNK_SIZE)
}

/**
 * Announces the file, sends the chunks the server does not have yet (a few at
 * a time), then completes. The first failure stops the rest; a later attempt
 * with the same file resumes from what the server reports, unless the
 * failure said the session is of no further use.
 */
export async function uploadInChunks<R>(file: File, deps: ChunkedUploadDeps<R>): Promise<R> {
  const fileHash = await deps.hash(file)
  deps.signal?.throwIfAborted()
  const init = await deps.init({ file_name: file.name, file_size: file.size, chunk_size: CHUNK_SIZE, file_hash: fileHash })
  if (init.existed) return init as unknown as R

  const uploadId = init.upload_id ?? ''
  deps.onSession?.(uploadId)
  const total = chunkCount(file.size)
  const done = new Set((init.uploaded_chunks ?? []).filter((i) => Number.isInteger(i) && i >= 0 && i < total))
  if (done.size) deps.onResume?.(done.size, total)

  let settled = 0
  for (const index of done) settled += chunkLength(file.size, index)
  const inFlight = new Map<number, number>()
  const report = () => {
    let sending = 0
    for (const bytes of inFlight.values()) sending += bytes
    deps.onProgress?.(Math.min(file.size, settled + sending), file.size)
  }
  report()

  const queue = Array.from({ length: total }, (_, i) => i).filter((i) => !done.has(i))
  // One failure stops the siblings too.
  const stop = new AbortController()
  const onOuterAbort = () => stop.abort()
  deps.signal?.addEventListener('abort', onOuterAbort, { once: true })
  let failure: unknown = null

  async function worker() {
    while (queue.length && !stop.signal.aborted) {
      const index = queue.shift() as number
      const start = index * CHUNK_SIZE
      const length = chunkLength(file.size, index)
      for (let attempt = 1; ; attempt++) {
        inFlight.set(index, 0)
        try {
          await deps.upload(
            uploadId,
            index,
            file.slice(start, start + length, file.type),
            (bytes) => {
              inFlight.set(index, Math.min(bytes, length))
              report()
            },
            stop.signal,
          )
          break
        } catch (error) {
          if (!stop.signal.aborted && attempt < CHUNK_TRIES && deps.retryable?.(error)) continue
          if (failure === null) failure = error
          stop.abort()
          return
        } finally {
          inFlight.delete(index)
        }
      }
      settled += length
      report()
    }
  }

  try {
    const workers = Math.max(1, Math.min(deps.concurrency ?? CHUNK_CONCURRENCY, queue.length))
    await Promise.all(Array.from({ length: workers }, worker))
  } finally {
    deps.signal?.removeEventListener('abort', onOuterAbort)
  }
  if (failure !== null) {
    if (!deps.signal?.aborted && deps.discard && !(deps.resumable?.(failure) ?? true)) await deps.discard(uploadId).catch(() => undefined)
    throw failure
  }
  deps.signal?.throwIfAborted()
  return deps.complete(uploadId)
}

/**
 * A chunk refusal after which the session is still worth keeping: no answer,
 * a wait the server asked for, or its own trouble (storage full, today's
 * allowance used up). Any other refusal (too large, a session gone, uploads
 * closed) would refuse the same chunk again.
 */
export function sessionResumable(error: unknown): boolean {
  if (!(error instanceof ApiError)) return true
  const s = error.status
  return s === 0 || s === 408 || s === 423 || s === 429 || s >= 500 || !!error.retryAfter
}
