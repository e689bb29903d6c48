// The sender's side: several files in one go, each its own share; the
// recipient sees name and size first; the history outlives a reload; chunked
// uploads run three at a time, show speed and time left, cancel on the
// server, and resume from what the server already has; a pickup passphrase
// travels in the body only; the lifetimes offered are the ones the server
// accepts.
import assert from 'node:assert/strict'
import { createHash } from 'node:crypto'
import { writeFile } from 'node:fs/promises'
import path from 'node:path'
import { after, before, describe, test } from 'node:test'
import {
  alertWithText,
  launchBrowser,
  newContext,
  nextDownload,
  openRoute,
  readDownload,
  recordRequests,
  screenshot,
  startServer,
  testBytes,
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

describe('sending', () => {
  let server
  let browser

  before(async () => {
    server = await startServer()
    browser = await launchBrowser()
  })
  after(async () => {
    await browser?.close()
    await server?.stop()
  })

  test('two files become two shares in one list; the recipient sees name and size; the history survives a reload', async () => {
    const context = await newContext(browser, server)
    const errors = watchErrors(context)
    const page = await context.newPage()
    const first = { name: '报告 1.bin', mimeType: 'application/octet-stream', buffer: testBytes(300 * 1024 + 7, 42) }
    const second = { name: 'notes.txt', mimeType: 'text/plain', buffer: Buffer.from('hello there\n') }
    await openRoute(page, '/send')
    await page.locator('input[type=file]').setInputFiles([first, second])
    await page.getByText('已选择 2 个文件').waitFor()
    await page.getByRole('button', { name: '发送', exact: true }).click()
    await alertWithText(page, '2 个文件已发送').waitFor({ timeout: 30000 })

    const results = page.getByRole('region', { name: '本次发送' }).locator('li')
    assert.equal(await results.count(), 2)
    const codes = []
    for (const i of [0, 1]) codes.push((await results.nth(i).locator('.result-code').innerText()).trim())
    assert.match(await results.nth(0).innerText(), /报告 1\.bin/)
    assert.notEqual(codes[0], codes[1], 'each file has its own code')
    await screenshot(page, 'send-results-zh-CN')

    // The recipient sees the name and size before downloading anything.
    const reader = await context.newPage()
    let downloads = 0
    reader.on('request', (r) => r.url().includes('/share/download') && downloads++)
    await reader.goto(`/#/?code=${codes[0]}`)
    const detail = reader.getByRole('dialog', { name: '分享详情' })
    await detail.waitFor()
    assert.match(await detail.innerText(), /报告_1\.bin/)
    assert.match(await detail.innerText(), /300 KiB/)
    assert.equal(downloads, 0, 'nothing downloaded before the button')
    const downloaded = nextDownload(context)
    await detail.getByRole('button', { name: '下载文件' }).click()
    const got = await readDownload(await downloaded)
    assert.ok(got.equals(first.buffer), 'downloaded bytes differ from the sent file')
    await reader.close()

    // The history, newest first, with when each share ends, after a reload.
    await page.reload()
    await page.getByRole('button', { name: '发件记录' }).click()
    const drawer = page.getByRole('dialog', { name: '发件记录' })
    const items = drawer.locator('li')
    await items.first().waitFor()
    assert.equal(await items.count(), 2)
    assert.match(await items.nth(0).innerText(), new RegExp(`notes\\.txt[\\s\\S]*${codes[1]}`))
    assert.match(await items.nth(1).innerText(), /\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} 失效/)
    await drawer.getByRole('button', { name: '清空记录' }).click()
    await drawer.getByText('暂无记录').waitFor()
    await page.reload()
    assert.equal(await page.evaluate(() => JSON.parse(localStorage.getItem('sentHistory') ?? '[]').length), 0)

    const left = errors.take()
    await context.close()
    assert.deepEqual(left, [], 'console errors')
  })

  test('a chunked upload: three at once with speed and time left, cancel, then resume after a reload', async () => {
    await server.updateSettings({ enableChunk: 1, uploadSize: 40 * MiB })
    const context = await newContext(browser, server)
    const errors = watchErrors(context)
    const page = await context.newPage()
    const bytes = testBytes(22 * MiB, 7)
    const filePath = path.join(server.workDir, 'big-upload.bin')
    await writeFile(filePath, bytes)

    // Slow the upload so that progress can be watched and a reload lands
    // while some chunks are still on the way (five chunks: 5, 5, 5, 5 and 2 MiB).
    const cdp = await context.newCDPSession(page)
    await cdp.send('Network.enable')
    await cdp.send('Network.emulateNetworkConditions', { offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: 2 * MiB })

    let inFlight = 0
    let peak = 0
    const chunkPosts = []
    const deletes = []
    const inits = []
    const isChunk = (r) => r.method() === 'POST' && /\/chunk\/upload\/chunk\//.test(r.url())
    page.on('request', (r) => {
      if (isChunk(r)) {
        inFlight++
        peak = Math.max(peak, inFlight)
      }
      if (r.method() === 'DELETE' && /\/chunk\/upload\//.test(r.url())) deletes.push(new URL(r.url()).pathname)
      if (r.url().endsWith('/chunk/upload/init/')) inits.push(r)
    })
    const settle = (r) => isChunk(r) && inFlight--
    page.on('requestfinished', (r) => {
      settle(r)
      if (isChunk(r)) chunkPosts.push(new URL(r.url()).pathname)
    })
    page.on('requestfailed', settle)

    await openRoute(page, '/send')
    const choose = async () => {
      await page.locator('input[type=file]').setInputFiles(filePath)
      await page.getByText('已选择 1 个文件').waitFor()
    }

    // First try: cancelled while the chunks go.
    await choose()
    await page.getByRole('button', { name: '发送', exact: true }).click()
    await page.locator('.progress-speed', { hasText: /\/s$/ }).waitFor()
    await page.locator('.progress-eta', { hasText: /^剩余 / }).waitFor()
    assert.equal(peak, 3, 'three chunks in flight at once')
    await screenshot(page, 'send-progress-zh-CN')
    const announced = inits[0].postDataJSON()
    assert.deepEqual(announced, { file_name: 'big-upload.bin', file_size: 22 * MiB, chunk_size: CHUNK, file_hash: largeFileHash(bytes) })
    await page.getByRole('button', { name: '取消上传' }).click()
    await alertWithText(page, '已取消上传').waitFor()
    await page.waitForFunction(() => !document.querySelector('progress'))
    assert.equal(deletes.length, 1, 'the session is cancelled on the server')
    assert.match(deletes[0], /^\/chunk\/upload\/[^/]+$/)

    // Second try: interrupted by a reload once a chunk has arrived.
    chunkPosts.length = 0
    await choose()
    await page.getByRole('button', { name: '发送', exact: true }).click()
    await page.waitForEvent('requestfinished', { predicate: isChunk, timeout: 30000 })
    await page.reload()
    const kept = chunkPosts.length
    assert.ok(kept >= 1 && kept < 5, `${kept} chunks arrived before the reload`)

    // Third try: the server's chunks are not sent again, and the page says so.
    inFlight = 0
    chunkPosts.length = 0
    // Still slowed a little: the note shows only while the upload runs, and
    // unthrottled the last chunks can be through before it is looked for.
    await cdp.send('Network.emulateNetworkConditions', { offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: 8 * MiB })
    await choose()
    const resumedNote = page.getByText(new RegExp(`继续上次的上传：服务器已有 \\d/5 个分片`)).waitFor()
    await page.getByRole('button', { name: '发送', exact: true }).click()
    await resumedNote
    const success = page.locator('.alert-text', { hasText: /发送成功，取件码：(\S{5})/ })
    await success.first().waitFor({ timeout: 60000 })
    const code = /取件码：(\S{5})/.exec(await success.first().innerText())[1]
    assert.ok(chunkPosts.length <= 5 - kept, `${chunkPosts.length} chunks sent again after ${kept} were kept`)

    const select = await server.api('POST', '/share/select/', { json: { code } })
    const file = await fetch(server.base + select.data.detail.text)
    const got = Buffer.from(await file.arrayBuffer())
    assert.equal(got.length, bytes.length)
    assert.ok(got.equals(bytes), 'the resumed upload differs from the file')

    errors.allow(/ERR_ABORTED|net::ERR/)
    const left = errors.take()
    await context.close()
    assert.deepEqual(left, [], 'console errors')
  })
})

describe('what a share is sent with', () => {
  let server
  let browser

  before(async () => {
    server = await startServer()
    browser = await launchBrowser()
  })
  after(async () => {
    await browser?.close()
    await server?.stop()
  })

  test('a passphrase goes in the body of a text, a file and a chunked file, never in an address or local storage', async (t) => {
    const context = await newContext(browser, server)
    const errors = watchErrors(context)
    // The browser does not report a body holding a file: the forms the page
    // sends are noted as they leave, fields with their values, files by name.
    await context.addInitScript(() => {
      const send = XMLHttpRequest.prototype.send
      XMLHttpRequest.prototype.send = function (body) {
        if (body instanceof FormData) {
          ;(window.__forms ??= []).push([...body.entries()].map(([k, v]) => [k, typeof v === 'string' ? v : `file ${v.name}`]))
        }
        return send.call(this, body)
      }
    })
    const page = await context.newPage()
    const sent = recordRequests(page)
    const passField = () => page.getByLabel('提取口令（可选）')
    const send = async (success) => {
      await page.getByRole('button', { name: '发送', exact: true }).click()
      await alertWithText(page, success).waitFor({ timeout: 30000 })
      await page.getByRole('button', { name: '发送', exact: true }).waitFor()
    }
    const codeOf = async () => (await page.getByRole('dialog', { name: '分享详情' }).locator('.code').innerText()).trim()
    const closeDetail = () => page.getByRole('dialog', { name: '分享详情' }).getByRole('button', { name: '关闭' }).click()

    await openRoute(page, '/send')
    await page.getByText('它不是加密').waitFor()
    const codes = {}

    // A text: a form field beside the text.
    await page.getByText('文本', { exact: true }).click()
    await page.locator('#send-text').fill('a protected note')
    await passField().fill('pass-text-1')
    await send('发送成功')
    const textBody = sent.to('/share/text/')[0].postData()
    assert.match(textBody, /name="passphrase"\r\n\r\npass-text-1\r\n/)
    assert.equal(await passField().inputValue(), '', 'the field empties once sent')
    codes.text = await codeOf()
    await closeDetail()

    // A file in one request: the field comes before the file part.
    await page.getByText('文件', { exact: true }).click()
    await page.locator('input[type=file]').setInputFiles({ name: 'one.txt', mimeType: 'text/plain', buffer: Buffer.from('one file\n') })
    await passField().fill('pass-file-2')
    await send('发送成功')
    assert.equal(sent.to('/share/file/').length, 1)
    assert.deepEqual(
      await page.evaluate(() => window.__forms),
      [
        [
          ['expire_value', '1'],
          ['expire_style', 'day'],
          ['passphrase', 'pass-file-2'],
          ['file', 'file one.txt'],
        ],
      ],
      'the passphrase goes before the file',
    )
    codes.file = await codeOf()
    await closeDetail()

    // A chunked file: a member of the completing request.
    await server.updateSettings({ enableChunk: 1 })
    await openRoute(page, '/send')
    await page.locator('input[type=file]').setInputFiles({ name: 'two.bin', mimeType: 'application/octet-stream', buffer: testBytes(70000, 9) })
    await passField().fill('pass-chunk-3')
    await send('发送成功')
    const [complete] = sent.to(/^\/chunk\/upload\/complete\//)
    assert.equal(complete.postDataJSON().passphrase, 'pass-chunk-3')
    codes.chunked = await codeOf()
    await closeDetail()
    await server.updateSettings({ enableChunk: 0 })

    const everything = await page.evaluate(() => JSON.stringify(localStorage))
    for (const secret of ['pass-text-1', 'pass-file-2', 'pass-chunk-3']) {
      assert.ok(!everything.includes(secret), `${secret} in local storage`)
    }
    await sent.settle()
    const addresses = sent.to(/^\/(share|chunk)\//).map((r) => r.url())
    assert.ok(addresses.every((u) => !u.includes('pass-')), `a passphrase in an address: ${addresses}`)
    await screenshot(page, 'send-passphrase-zh-CN')

    // The shares ask for it, once the server keeps passphrases.
    const probe = await server.api('POST', '/share/select/', { json: { code: codes.text } })
    if (probe.status === 200) {
      t.diagnostic('the server does not keep passphrases yet: the shares were not checked for them')
    } else {
      for (const [kind, secret] of [['text', 'pass-text-1'], ['file', 'pass-file-2'], ['chunked', 'pass-chunk-3']]) {
        const asked = await server.api('POST', '/share/select/', { json: { code: codes[kind] } })
        assert.equal(asked.status, 403, `${kind} share without its passphrase`)
        const opened = await server.api('POST', '/share/select/', { json: { code: codes[kind], passphrase: secret } })
        assert.equal(opened.status, 200, `${kind} share with its passphrase`)
      }
    }

    const left = errors.take()
    await context.close()
    assert.deepEqual(left, [], 'console errors')
  })

  // [longest lifetime, the choices offered, the cap of the first, too long, the message, accepted]
  for (const [max, offered, cap, tooLong, message, accepted] of [
    [0, ['天', '小时', '分钟', '永久', '次取件'], '最多 7 天', ['day', '8'], '有效期最长为 7 天', ['hour', '168']],
    [3600, ['小时', '分钟', '永久'], '最多 1 小时', ['hour', '2'], '有效期最长为 1 小时', ['minute', '60']],
  ]) {
    test(`max_save_seconds ${max}: only lifetimes the server accepts are offered, and a longer one is refused before sending`, async () => {
      await server.updateSettings({ max_save_seconds: max })
      const context = await newContext(browser, server)
      const errors = watchErrors(context)
      const page = await context.newPage()
      const sent = recordRequests(page)
      await openRoute(page, '/send')
      await page.getByText('文本', { exact: true }).click()
      await page.locator('#send-text').fill(`lifetime under ${max}`)

      const style = page.getByLabel('方式')
      assert.deepEqual(await style.locator('option').allInnerTexts(), offered)
      await page.getByText(cap).waitFor()

      const value = page.getByLabel('数值')
      await style.selectOption(tooLong[0])
      await value.fill(tooLong[1])
      await page.getByRole('button', { name: '发送', exact: true }).click()
      await alertWithText(page, message).waitFor()
      await sent.settle()
      assert.equal(sent.to('/share/text/').length, 0, 'nothing sent that the server would refuse')

      await style.selectOption(accepted[0])
      await value.fill(accepted[1])
      await page.getByRole('button', { name: '发送', exact: true }).click()
      await alertWithText(page, '发送成功').waitFor()
      const form = sent.to('/share/text/')[0].postData()
      assert.match(form, new RegExp(`name="expire_value"\\r\\n\\r\\n${accepted[1]}\\r\\n`))
      assert.match(form, new RegExp(`name="expire_style"\\r\\n\\r\\n${accepted[0]}\\r\\n`))

      const left = errors.take()
      await context.close()
      assert.deepEqual(left, [], 'console errors')
    })
  }
})
