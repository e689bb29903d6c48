import { CHUNK_SIZE, chunkCount } from './fileHash'

export interface Answer<T> {
  code: number
  detail?: T
}

export interface InitAnswer {
  existed?: boolean
  upload_id?: string
  uploaded_chunks?: number[] | null
}

export interface ChunkedUploadDeps<R> {
  hash(file: File): Promise<string>
  init(body: { file_name: string; file_size: number; chunk_size: number; file_hash: string }): Promise<Answer<InitAnswer & R>>
  upload(uploadId: string, index: number, chunk: Blob, onSent: (bytes: number) => void): Promise<Answer<unknown>>
  complete(uploadId: string): Promise<Answer<R>>
  /** Percentage 0..99 while the upload runs. */
  onProgress?(percent: number): void
}

export type UploadStep = 'init' | 'chunk' | 'complete'

/** A step answered with a code other than 200; no later step was sent. */
export class UploadStepError extends Error {
  constructor(
    readonly step: UploadStep,
    readonly index = -1,
  ) {
    super(`${step}${index >= 0 ? ` ${index}` : ''}`)
  }
}

export function uploadPercent(sent: number, total: number): number {
  if (total <= 0) return 0
  return Math.min(99, Math.floor((sent / total) * 100))
}

/**
 * Announces the file, sends the chunks the server does not have yet one after
 * another, then completes. Any failure ends the whole upload; a later attempt
 * with the same file resumes from what the server reports.
 */
export async function uploadInChunks<R>(file: File, deps: ChunkedUploadDeps<R>): Promise<Answer<R>> {
  const fileHash = await deps.hash(file)
  const init = await deps.init({
    file_name: file.name,
    file_size: file.size,
    chunk_size: CHUNK_SIZE,
    file_hash: fileHash,
  })
  if (init.code !== 200) throw new UploadStepError('init')
  if (init.detail?.existed) return init as Answer<R>

  const uploadId = init.detail?.upload_id ?? ''
  const done = new Set<number>(init.detail?.uploaded_chunks ?? [])
  const total = chunkCount(file.size)
  let sent = 0
  for (const index of done) {
    if (index >= 0 && index < total) sent += Math.min(CHUNK_SIZE, file.size - index * CHUNK_SIZE)
  }
  deps.onProgress?.(uploadPercent(sent, file.size))

  for (let index = 0; index < total; index++) {
    if (done.has(index)) continue
    const start = index * CHUNK_SIZE
    const end = Math.min(start + CHUNK_SIZE, file.size)
    const chunk = file.slice(start, end, file.type)
    const answer = await deps.upload(uploadId, index, chunk, (bytes) => {
      deps.onProgress?.(uploadPercent(sent + Math.min(bytes, end - start), file.size))
    })
    if (answer.code !== 200) throw new UploadStepError('chunk', index)
    sent += end - start
    deps.onProgress?.(uploadPercent(sent, file.size))
  }

  const result = await deps.complete(uploadId)
  if (result.code !== 200) throw new UploadStepError('complete')
  return result
}
