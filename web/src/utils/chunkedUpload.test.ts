// @vitest-environment node
import { Blob } from 'node:buffer'
import { describe, expect, it } from 'vitest'
import { type Answer, type ChunkedUploadDeps, type InitAnswer, UploadStepError, uploadInChunks, uploadPercent } from './chunkedUpload'

const MiB = 1048576

interface Sent {
  index: number
  size: number
  type: string
}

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

function deps(init: Answer<InitAnswer>, failAt = -1) {
  const sent: Sent[] = []
  const calls: string[] = []
  const progress: number[] = []
  const d: ChunkedUploadDeps<{ code: string }> = {
    hash: async () => 'h'.repeat(64),
    init: async (body) => {
      calls.push(`init ${body.file_name} ${body.file_size} ${body.chunk_size}`)
      return init as Answer<InitAnswer & { code: string }>
    },
    upload: async (id, index, chunk, onSent) => {
      calls.push(`chunk ${id} ${index}`)
      sent.push({ index, size: chunk.size, type: chunk.type })
      onSent(chunk.size / 2)
      return { code: index === failAt ? 400 : 200 }
    },
    complete: async (id) => {
      calls.push(`complete ${id}`)
      return { code: 200, detail: { code: '12345' } }
    },
    onProgress: (p) => progress.push(p),
  }
  return { d, sent, calls, progress }
}

describe('uploadInChunks', () => {
  it('sends a 12 MiB file as chunks of 5, 5 and 2 MiB typed like the file, then completes', async () => {
    const { d, sent, calls, progress } = deps({ code: 200, detail: { upload_id: 'u1', uploaded_chunks: [] } })
    const result = await uploadInChunks(fakeFile(12 * MiB), d)
    expect(sent).toEqual([
      { index: 0, size: 5 * MiB, type: 'application/pdf' },
      { index: 1, size: 5 * MiB, type: 'application/pdf' },
      { index: 2, size: 2 * MiB, type: 'application/pdf' },
    ])
    expect(calls[0]).toBe(`init big.pdf ${12 * MiB} ${5 * MiB}`)
    expect(calls.at(-1)).toBe('complete u1')
    expect(result.detail?.code).toBe('12345')
    expect(Math.max(...progress)).toBe(99)
    expect(progress).toEqual([...progress].sort((a, b) => a - b))
  })

  it('resumes by skipping the chunks the server already has', async () => {
    const { d, sent } = deps({ code: 200, detail: { upload_id: 'u2', uploaded_chunks: [1] } })
    await uploadInChunks(fakeFile(12 * MiB), d)
    expect(sent.map((s) => s.index)).toEqual([0, 2])
  })

  it('treats absent uploaded_chunks as none', async () => {
    const { d, sent } = deps({ code: 200, detail: { upload_id: 'u3', uploaded_chunks: null } })
    await uploadInChunks(fakeFile(3), d)
    expect(sent).toEqual([{ index: 0, size: 3, type: 'application/pdf' }])
  })

  it('stops at a failed chunk without completing', async () => {
    const { d, calls } = deps({ code: 200, detail: { upload_id: 'u4', uploaded_chunks: [] } }, 1)
    const failure = await uploadInChunks(fakeFile(12 * MiB), d).catch((e: unknown) => e)
    expect(failure).toBeInstanceOf(UploadStepError)
    expect(failure).toMatchObject({ step: 'chunk', index: 1 })
    expect(calls).toEqual([`init big.pdf ${12 * MiB} ${5 * MiB}`, 'chunk u4 0', 'chunk u4 1'])
  })

  it('fails on a refused announcement and sends nothing else', async () => {
    const { d, calls } = deps({ code: 403 })
    await expect(uploadInChunks(fakeFile(10), d)).rejects.toMatchObject({ step: 'init' })
    expect(calls).toHaveLength(1)
  })

  it('takes an announcement with existed true as the final result', async () => {
    const { d, calls } = deps({ code: 200, detail: { existed: true } })
    await uploadInChunks(fakeFile(10), d)
    expect(calls).toHaveLength(1)
  })

  it('caps the progress at 99 percent', () => {
    expect(uploadPercent(100, 100)).toBe(99)
    expect(uploadPercent(50, 100)).toBe(50)
    expect(uploadPercent(0, 0)).toBe(0)
  })
})
