// Sending and retrieving through the web client: texts, files in one request,
// the sanitised preview and the closed guest upload.
import assert from 'node:assert/strict'
import { after, afterEach, before, describe, test } from 'node:test'
import {
  BASE,
  alertWithText,
  launchBrowser,
  newContext,
  openRoute,
  nextDownload,
  readDownload,
  shareTextByApi,
  startServer,
  testBytes,
  updateSettings,
  watchErrors,
} from './support.mjs'

const CODE_ALERT = /文件发送成功！取件码：(\S{5})/

describe('sharing through the web client', () => {
  let server
  let browser
  let context
  let errors

  before(async () => {
    server = await startServer()
    browser = await launchBrowser()
  })
  after(async () => {
    await browser?.close()
    await server?.stop()
  })

  async function freshContext() {
    context = await newContext(browser)
    errors = watchErrors(context)
    return context
  }

  afterEach(async () => {
    const left = errors?.take() ?? []
    await context?.close()
    context = undefined
    assert.deepEqual(left, [], 'console errors')
  })

  /** Sends from the send page and returns the pickup code from the success alert. */
  async function sendAndTakeCode(page) {
    await page.getByRole('button', { name: '发送', exact: true }).click()
    const success = page.locator('.alert-text', { hasText: CODE_ALERT })
    await success.first().waitFor({ timeout: 30000 })
    const code = CODE_ALERT.exec(await success.first().innerText())[1]
    // The new record's detail window opens with the code.
    const detail = page.getByRole('dialog', { name: '文件详情' })
    await detail.waitFor()
    assert.equal((await detail.locator('.code').innerText()).trim(), code)
    return code
  }

  test('a text is sent, then retrieved by typing its code and by its pickup link', async () => {
    await freshContext()
    const page = await context.newPage()
    const text = `# 会议纪要\n\nhello **world** ${Date.now()}`
    await openRoute(page, '/send')
    await page.locator('label.mode-option', { hasText: '文本' }).click()
    await page.locator('#send-text').fill(text)
    const code = await sendAndTakeCode(page)

    // The pickup link was copied to the clipboard.
    await alertWithText(page, '取件链接已复制到剪贴板').waitFor()
    const copied = await page.evaluate(() => navigator.clipboard.readText())
    assert.equal(copied, `${BASE}/#/?code=${code}`)

    // Typed: the fifth character submits by itself.
    const reader = await context.newPage()
    await openRoute(reader, '/')
    await reader.locator('#pickup-code').pressSequentially(code, { delay: 30 })
    await alertWithText(reader, '文件获取成功').waitFor()
    const preview = reader.getByRole('dialog', { name: '内容预览' })
    await preview.waitFor()
    assert.equal(await preview.locator('.markdown h1').innerText(), '会议纪要')
    assert.equal(await preview.locator('.markdown strong').innerText(), 'world')
    assert.equal(await reader.locator('#pickup-code').inputValue(), '', 'the field is emptied after the retrieval')

    // Pickup link: the code is taken from the address and retrieved at once.
    const linked = await context.newPage()
    await linked.goto(copied)
    const linkedPreview = linked.getByRole('dialog', { name: '内容预览' })
    await linkedPreview.waitFor()
    assert.match(await linkedPreview.locator('.markdown').innerText(), /hello world \d+/)
    await linked.getByRole('dialog', { name: '内容预览' }).getByRole('button', { name: '关闭' }).click()
    const detail = linked.getByRole('dialog', { name: '文件详情' })
    await detail.waitFor()
    assert.match(await detail.innerText(), new RegExp(code))
  })

  test('a file is sent in one request and downloads with the same bytes', async () => {
    await freshContext()
    const page = await context.newPage()
    const bytes = testBytes(300 * 1024 + 7, 42)
    const name = '报告 1.bin'
    // The server keeps file names free of spaces and similar characters.
    const storedName = '报告_1.bin'
    const uploads = []
    page.on('request', (r) => {
      if (r.url().includes('/share/file/')) uploads.push(r.method())
    })
    await openRoute(page, '/send')
    await page.locator('input[type=file]').setInputFiles({ name, mimeType: 'application/octet-stream', buffer: bytes })
    await page.getByText(`已选择：${name}`).waitFor()
    const code = await sendAndTakeCode(page)
    assert.deepEqual(uploads, ['POST'])

    const reader = await context.newPage()
    await reader.goto(`/#/?code=${code}`)
    const detail = reader.getByRole('dialog', { name: '文件详情' })
    await detail.waitFor()
    assert.match(await detail.innerText(), /报告_1\.bin/)
    assert.match(await detail.innerText(), /300\.01 KB/)

    // The download button opens the download address in a new tab.
    const downloaded = nextDownload(context)
    await detail.getByRole('button', { name: '下载文件' }).click()
    const download = await downloaded
    assert.equal(download.suggestedFilename(), storedName)
    assert.match(download.url(), new RegExp(`^${BASE}/share/download\\?`))
    const got = await readDownload(download)
    assert.equal(got.length, bytes.length)
    assert.ok(got.equals(bytes), 'downloaded bytes differ from the sent file')
  })

  test('a retrieved text with a script and an event attribute is shown sanitised', async () => {
    await freshContext()
    const text = [
      '# 标题',
      '',
      'before <script>window.__injected = 1</script> after',
      '',
      '<img src="/assets/logo.png" alt="logo" onerror="window.__injected = 2" onload="window.__injected = 3">',
      '',
      '<p onclick="window.__injected = 4">para</p>',
      '',
      '[bad](javascript:window.__injected=5) and [good](https://example.org/)',
    ].join('\n')
    const code = await shareTextByApi(text)
    const page = await context.newPage()
    await page.goto(`/#/?code=${code}`)
    const preview = page.getByRole('dialog', { name: '内容预览' })
    await preview.waitFor()
    const markdown = preview.locator('.markdown')
    await markdown.locator('img').waitFor()
    const report = await markdown.evaluate((root) => {
      const all = [...root.querySelectorAll('*')]
      return {
        scripts: root.querySelectorAll('script').length,
        eventAttributes: all.flatMap((el) => [...el.attributes].filter((a) => /^on/i.test(a.name)).map((a) => `${el.tagName}.${a.name}`)),
        hrefs: [...root.querySelectorAll('a')].map((a) => a.getAttribute('href')),
        heading: root.querySelector('h1')?.textContent,
        image: root.querySelector('img')?.getAttribute('src'),
      }
    })
    assert.equal(report.scripts, 0, 'no script element in the preview')
    assert.deepEqual(report.eventAttributes, [], 'no event attribute in the preview')
    assert.ok(!report.hrefs.some((h) => h && /^javascript:/i.test(h)), `javascript: link kept: ${report.hrefs}`)
    assert.ok(report.hrefs.includes('https://example.org/'), `an ordinary link stays: ${report.hrefs}`)
    assert.equal(report.heading, '标题', 'allowed markup stays')
    assert.equal(report.image, '/assets/logo.png')
    assert.equal(await page.evaluate(() => window.__injected), undefined, 'no injected code ran')
  })

  test('with guest upload closed, choosing a file without a token shows its alert', async () => {
    await updateSettings({ openUpload: 0 })
    await freshContext()
    const page = await context.newPage()
    await openRoute(page, '/send')
    assert.equal(await page.evaluate(() => JSON.parse(localStorage.getItem('config')).openUpload), 0)
    assert.equal(await page.evaluate(() => localStorage.getItem('token')), null)
    await page.locator('input[type=file]').setInputFiles({ name: 'a.txt', mimeType: 'text/plain', buffer: Buffer.from('abc') })
    await alertWithText(page, '游客上传功能已关闭').waitFor()
    assert.equal(await alertWithText(page, '游客上传功能已关闭').getAttribute('role'), 'alert')
  })
})
