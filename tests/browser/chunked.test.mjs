// A 12 MiB file sent in chunks by the web client, checked on the wire and by
// downloading it again.
import assert from 'node:assert/strict'
import { createHash } from 'node:crypto'
import { writeFile } from 'node:fs/promises'
import path from 'node:path'
import { after, before, describe, test } from 'node:test'
import {
  BASE,
  launchBrowser,
  newContext,
  openRoute,
  nextDownload,
  readDownload,
  startServer,
  testBytes,
  updateSettings,
  watchErrors,
} from './support.mjs'

const MiB = 1024 * 1024
const CHUNK = 5 * MiB

/** The announced hash of a file above 10 MiB: first 5 MiB, last 5 MiB, the size in digits, zero-padded to 16 bytes. */
function largeFileHash(bytes) {
  const buffer = Buffer.alloc(2 * CHUNK + 16)
  bytes.copy(buffer, 0, 0, CHUNK)
  bytes.copy(buffer, CHUNK, bytes.length - CHUNK)
  buffer.write(String(bytes.length), 2 * CHUNK, 'latin1')
  return createHash('sha256').update(buffer).digest('hex')
}

/**
 * Length of the single file part "chunk" of a multipart body, from the
 * request's Content-Length less the framing the browser writes around it (the
 * body itself, a file slice, is not visible through the protocol).
 */
function chunkPartLength(headers, fileName, fileType) {
  const boundary = /boundary=(\S+)/.exec(headers['content-type'] ?? '')
  assert.ok(boundary, `multipart boundary in ${headers['content-type']}`)
  const framing =
    `--${boundary[1]}\r\n` +
    `Content-Disposition: form-data; name="chunk"; filename="${fileName}"\r\n` +
    `Content-Type: ${fileType}\r\n\r\n` +
    `\r\n--${boundary[1]}--\r\n`
  return Number(headers['content-length']) - Buffer.byteLength(framing)
}

describe('chunked upload through the web client', () => {
  let server
  let browser

  before(async () => {
    server = await startServer()
    browser = await launchBrowser()
    await updateSettings({ enableChunk: 1, uploadSize: 20 * MiB })
  })
  after(async () => {
    await browser?.close()
    await server?.stop()
  })

  test('a 12 MiB file goes as chunks 0, 1, 2 of 5, 5 and 2 MiB and downloads unchanged', async () => {
    const context = await newContext(browser)
    const errors = watchErrors(context)
    const page = await context.newPage()
    const bytes = testBytes(12 * MiB, 7)
    const filePath = path.join(server.workDir, 'big-upload.bin')
    await writeFile(filePath, bytes)

    const seen = []
    page.on('request', (request) => {
      const url = new URL(request.url())
      if (!url.pathname.startsWith('/chunk/upload/')) return
      seen.push({ path: url.pathname, method: request.method(), request })
    })
    const initAnswer = page.waitForResponse((r) => r.url().endsWith('/chunk/upload/init/'))

    await openRoute(page, '/send')
    await page.locator('input[type=file]').setInputFiles(filePath)
    await page.getByText('已选择：big-upload.bin').waitFor()
    // Each chunk is typed with the file's media type.
    const fileType = await page.locator('input[type=file]').evaluate((input) => input.files[0].type)
    assert.ok(fileType, 'the browser gave the file a media type')
    await page.getByRole('button', { name: '发送', exact: true }).click()
    // Progress is shown while the upload runs.
    await page.getByRole('progressbar').waitFor()
    const success = page.locator('.alert-text', { hasText: /文件发送成功！取件码：(\S{5})/ })
    await success.first().waitFor({ timeout: 60000 })
    const code = /取件码：(\S{5})/.exec(await success.first().innerText())[1]

    const init = (await (await initAnswer).json()).detail
    const uploadId = init.upload_id
    assert.ok(uploadId, 'init answered an upload id')

    assert.deepEqual(
      seen.map((r) => `${r.method} ${r.path}`),
      [
        'POST /chunk/upload/init/',
        `POST /chunk/upload/chunk/${uploadId}/0`,
        `POST /chunk/upload/chunk/${uploadId}/1`,
        `POST /chunk/upload/chunk/${uploadId}/2`,
        `POST /chunk/upload/complete/${uploadId}`,
      ],
    )
    const announced = seen[0].request.postDataJSON()
    assert.deepEqual(announced, {
      file_name: 'big-upload.bin',
      file_size: 12 * MiB,
      chunk_size: CHUNK,
      file_hash: largeFileHash(bytes),
    })
    const sizes = []
    for (const r of seen.slice(1, 4)) sizes.push(chunkPartLength(await r.request.allHeaders(), 'big-upload.bin', fileType))
    assert.deepEqual(sizes, [5 * MiB, 5 * MiB, 2 * MiB])
    assert.deepEqual(seen[4].request.postDataJSON(), { expire_value: 1, expire_style: 'day' })

    // Retrieve it and download it again.
    const reader = await context.newPage()
    await reader.goto(`/#/?code=${code}`)
    const detail = reader.getByRole('dialog', { name: '文件详情' })
    await detail.waitFor()
    assert.match(await detail.innerText(), /12 MB/)
    const downloaded = nextDownload(context)
    await detail.getByRole('button', { name: '下载文件' }).click()
    const download = await downloaded
    assert.match(download.url(), new RegExp(`^${BASE}/share/download\\?`))
    assert.equal(download.suggestedFilename(), 'big-upload.bin')
    const got = await readDownload(download)
    assert.equal(got.length, bytes.length)
    assert.ok(got.equals(bytes), 'downloaded bytes differ from the sent file')

    const left = errors.take()
    await context.close()
    assert.deepEqual(left, [], 'console errors')
  })
})
