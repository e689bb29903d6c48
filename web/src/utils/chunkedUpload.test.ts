import { Blob } from 'node:buffer'
import { describe, expect, it } from 'vitest'
import { ApiError } from '@/api/http'
import { type ChunkedUploadDeps, type InitAnswer, sessionResumable, uploadInChunks } from './chunkedUpload'

const MiB = 1048576

function fakeFile(size: number): File {
  const blob = new Blob([new Uint8Array(size)], { type: 'application/pdf' })
  return {
    name: 'big.pdf',
    size,
    type: 'application/pdf',
    lastModified: 0,
    slice: (start?: number, end?: number, type?: string) => blob.slice(start, end, type),
  } as unknown as File
}

/** A server stand-in that answers each chunk when the test releases it. */
function harness(init: InitAnswer, failAt = -1) {
  const calls: string[] = []
  const sizes = new Map<number, number>()
  const progress: number[] = []
  const resumed: Array<[number, number]> = []
  const waiting: Array<() => void> = []
  let active = 0
  let peak = 0
  const deps: ChunkedUploadDeps<{ code: string }> = {
    hash: async () => 'h'.repeat(64),
    init: async (body) => {
      calls.push(`init ${body.file_name} ${body.file_size} ${body.chunk_size}`)
      return init
    },
    upload: (id, index, chunk, onSent, signal) =>
      new Promise((resolve, reject) => {
        calls.push(`chunk ${id} ${index}`)
        sizes.set(index, chunk.size)
        active++
        peak = Math.max(peak, active)
        onSent(chunk.size / 2)
        signal.addEventListener('abort', () => {
          active--
          reject(new Error('aborted'))
        })
        waiting.push(() => {
          active--
          if (index === failAt) reject(new Error(`chunk ${index} refused`))
          else resolve(undefined)
        })
      }),
    complete: async (id) => {
      calls.push(`complete ${id}`)
      return { code: '12345' }
    },
    onResume: (done, total) => resumed.push([done, total]),
    onProgress: (sent) => progress.push(sent),
  }
  // Answers the waiting chunks one by one, in the order they were sent.
  async function drain() {
    for (;;) {
      await new Promise((r) => setTimeout(r, 0))
      const next = waiting.shift()
      if (!next) return
      next()
    }
  }
  return { deps, calls, sizes, progress, resumed, drain, peak: () => peak }
}

describe('uploadInChunks', () => {
  it('sends 5, 5, 5 and 2 MiB with three in flight at once, then completes', async () => {
    const h = harness({ upload_id: 'u1', uploaded_chunks: [] })
    const running = uploadInChunks(fakeFile(17 * MiB), h.deps)
    await h.drain()
    await expect(running).resolves.toEqual({ code: '12345' })
    expect(h.calls[0]).toBe(`init big.pdf ${17 * MiB} ${5 * MiB}`)
    expect(h.calls.at(-1)).toBe('complete u1')
    expect([...h.sizes.entries()].sort()).toEqual([
      [0, 5 * MiB],
      [1, 5 * MiB],
      [2, 5 * MiB],
      [3, 2 * MiB],
    ])
    expect(h.peak()).toBe(3)
    expect(h.progress.at(-1)).toBe(17 * MiB)
    expect(h.progress).toEqual([...h.progress].sort((a, b) => a - b))
  })

  it('resumes: only the chunks the server lacks are sent, and it says so', async () => {
    const h = harness({ upload_id: 'u2', uploaded_chunks: [0, 2, 99] })
    const running = uploadInChunks(fakeFile(12 * MiB), h.deps)
    await h.drain()
    await running
    expect(h.calls.filter((c) => c.startsWith('chunk'))).toEqual(['chunk u2 1'])
    expect(h.resumed).toEqual([[2, 3]])
    expect(h.progress[0]).toBe(7 * MiB)
  })

  it('a known file completes at once without chunks', async () => {
    const h = harness({ existed: true, code: 'ABCDE' } as InitAnswer)
    await expect(uploadInChunks(fakeFile(12 * MiB), h.deps)).resolves.toMatchObject({ code: 'ABCDE' })
    expect(h.calls).toEqual([`init big.pdf ${12 * MiB} ${5 * MiB}`])
  })

  it('a refused chunk stops the others and skips completion', async () => {
    const h = harness({ upload_id: 'u3', uploaded_chunks: null }, 0)
    const outcome = expect(uploadInChunks(fakeFile(22 * MiB), h.deps)).rejects.toThrow('chunk 0 refused')
    await h.drain()
    await outcome
    expect(h.calls.some((c) => c.startsWith('complete'))).toBe(false)
    // Chunks 3 and 4 were never started.
    expect(h.calls.filter((c) => c.startsWith('chunk'))).toEqual(['chunk u3 0', 'chunk u3 1', 'chunk u3 2'])
  })

  it('a dropped chunk is sent again, a refused one is not', async () => {
    const h = harness({ upload_id: 'u5', uploaded_chunks: [] })
    let drops = 1
    const flaky = {
      ...h.deps,
      upload: async (...args: Parameters<typeof h.deps.upload>) => {
        if (args[1] === 1 && drops-- > 0) throw new Error('connection dropped')
        return h.deps.upload(...args)
      },
      retryable: (error: unknown) => (error as Error).message === 'connection dropped',
    }
    const running = uploadInChunks(fakeFile(12 * MiB), flaky)
    await h.drain()
    await expect(running).resolves.toEqual({ code: '12345' })
    expect(h.calls.filter((c) => c.startsWith('chunk')).sort()).toEqual(['chunk u5 0', 'chunk u5 1', 'chunk u5 2'])
  })

  // [case, the refusal of chunk 0, the session is kept]
  it.each([
    ['a body too large: dropped', new ApiError(413, 413, '请求体过大'), true],
    ['the session gone: dropped', new ApiError(404, 404, '上传会话不存在: record not found'), true],
    ['too many uploads at once: kept for later', new ApiError(429, 429, '同时进行的上传过多，请稍后再试', undefined, 3), false],
    ["today's allowance used up: kept for tomorrow", new ApiError(507, 507, '今日上传额度已用完，请明天再试'), false],
    ['storage full: kept', new ApiError(507, 507, '服务器存储空间不足', undefined, 60), false],
    ['the connection dropped: kept', new ApiError(0, 0, ''), false],
  ])('a refused chunk, %s', async (_name, refusal, dropped) => {
    const h = harness({ upload_id: 'u6', uploaded_chunks: [] })
    const discarded: string[] = []
    const deps: ChunkedUploadDeps<{ code: string }> = {
      ...h.deps,
      upload: async (...args) => {
        if (args[1] === 0) throw refusal
        return h.deps.upload(...args)
      },
      resumable: sessionResumable,
      discard: async (id) => discarded.push(id),
    }
    const running = uploadInChunks(fakeFile(12 * MiB), deps)
    const outcome = expect(running).rejects.toBe(refusal)
    await h.drain()
    await outcome
    expect(discarded).toEqual(dropped ? ['u6'] : [])
  })

  it('an outer abort ends the upload', async () => {
    const h = harness({ upload_id: 'u4', uploaded_chunks: [] })
    const controller = new AbortController()
    const running = uploadInChunks(fakeFile(12 * MiB), { ...h.deps, signal: controller.signal })
    await new Promise((r) => setTimeout(r, 0))
    controller.abort()
    await expect(running).rejects.toThrow()
    expect(h.calls.some((c) => c.startsWith('complete'))).toBe(false)
  })
})
