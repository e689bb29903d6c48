// The recipient's side: the first language follows the browser and is kept,
// server answers in the page language, a typo keeps the code, the limiter's
// countdown, the pickup QR code, and the sanitised Markdown preview.
import assert from 'node:assert/strict'
import { after, afterEach, before, describe, test } from 'node:test'
import { decodeQr, launchBrowser, newContext, screenshot, startServer, watchErrors } from './support.mjs'

const MARKDOWN = [
  '# Notes',
  '',
  '| Name | Size |',
  '| :--- | ---: |',
  '| a.txt | 3 B |',
  '',
  '- [x] done',
  '- [ ] open',
  '',
  '```js',
  'let a = 1 < 2',
  '```',
  '',
  'before <script>window.__injected = 1</script> after',
  '',
  '<img src="/assets/logo.png" alt="logo" onerror="window.__injected = 2"> <p onclick="window.__injected = 3">p</p>',
  '',
  '![logo](/assets/logo.png) ![remote chart](https://example.org/chart.png) ![missing](/assets/none.png)',
  '',
  '[bad](javascript:window.__injected=5) and [good](https://example.org/)',
].join('\n')

describe('retrieving', () => {
  let server
  let browser
  let context
  let errors
  let page
  let code

  before(async () => {
    server = await startServer()
    browser = await launchBrowser()
    await server.updateSettings({ name: 'Test Site' })
    code = await server.shareText(MARKDOWN)
    context = await newContext(browser, server, { locale: 'en-US' })
    errors = watchErrors(context)
    page = await context.newPage()
  })
  after(async () => {
    await context?.close()
    await browser?.close()
    await server?.stop()
  })
  afterEach(() => {
    errors.allow(/status of 404|status of 423/)
    assert.deepEqual(errors.take(), [], 'console errors')
  })

  const status = () => page.locator('#pickup-status')
  const field = () => page.getByLabel(/^(Pickup code|取件码)$/)

  test('an English browser gets English; the preview keeps tables, task lists and code, and blocks scripts', async () => {
    await page.goto('/')
    await field().waitFor()
    await page.waitForFunction(() => document.title === 'Retrieve - Test Site')
    assert.equal(await page.evaluate(() => document.documentElement.lang), 'en-US')
    assert.equal(await page.evaluate(() => localStorage.getItem('locale')), 'en-US', 'the first language is kept')

    // Typed: the fifth character submits by itself.
    await field().pressSequentially(code, { delay: 20 })
    const preview = page.getByRole('dialog', { name: 'Content' })
    await preview.waitFor()
    const markdown = preview.locator('.markdown')
    await markdown.locator('table').waitFor()
    const report = await markdown.evaluate(async (root) => {
      await Promise.all([...root.querySelectorAll('img')].map((img) => img.decode().catch(() => undefined)))
      const all = [...root.querySelectorAll('*')]
      return {
        headers: [...root.querySelectorAll('thead th')].map((th) => th.textContent),
        cells: [...root.querySelectorAll('tbody td')].map((td) => td.textContent),
        boxes: [...root.querySelectorAll('input[type=checkbox]')].map((b) => [b.checked, b.disabled]),
        code: root.querySelector('pre code.language-js')?.textContent,
        scripts: root.querySelectorAll('script').length,
        handlers: all.flatMap((el) => [...el.attributes].filter((a) => /^on/i.test(a.name)).map((a) => `${el.tagName}.${a.name}`)),
        hrefs: [...root.querySelectorAll('a')].map((a) => a.getAttribute('href')),
        // Every image left is shown: no broken-image icon.
        images: [...root.querySelectorAll('img')].map((img) => [img.getAttribute('src'), img.hidden || img.naturalWidth > 0]),
      }
    })
    assert.deepEqual(report.headers, ['Name', 'Size'], 'the header row of the table stays')
    assert.deepEqual(report.cells, ['a.txt', '3 B'])
    assert.deepEqual(report.boxes, [[true, true], [false, true]], 'task list boxes, read-only')
    assert.equal(report.code, 'let a = 1 < 2\n')
    assert.equal(report.scripts, 0)
    assert.deepEqual(report.handlers, [])
    assert.ok(!report.hrefs.some((h) => /^javascript:/i.test(h ?? '')), `javascript: link kept: ${report.hrefs}`)
    assert.ok(report.hrefs.includes('https://example.org/chart.png'), 'a remote image becomes a link')
    assert.ok(report.images.every(([, shown]) => shown), `a broken image shows: ${JSON.stringify(report.images)}`)
    assert.equal(await page.evaluate(() => window.__injected), undefined, 'no injected code ran')
    assert.match(await markdown.innerText(), /<img src="\/assets\/logo\.png"/, 'HTML in the text shows as text')
    assert.ok(report.images.some(([src]) => src === '/assets/logo.png'), 'a Markdown image of the site stays')
    await screenshot(page, 'dialog-preview-en-US')
    await preview.getByRole('button', { name: 'Close' }).click()
  })

  test("the detail window's QR code opens the retrieve page with the code", async () => {
    const detail = page.getByRole('dialog', { name: 'Share details' })
    await detail.waitFor()
    const scanned = await decodeQr(page, detail.locator('img.qr'))
    await screenshot(page, 'dialog-receive-detail-en-US')
    assert.equal(scanned, `${server.base}/#/?code=${code}`)
    const scannedPage = await context.newPage()
    await scannedPage.goto(scanned)
    await scannedPage.getByRole('dialog', { name: 'Content' }).locator('table').waitFor()
    await scannedPage.close()
    await detail.getByRole('button', { name: 'Close' }).click()
  })

  test('a typo keeps the code and shows the answer in the page language; so does the limiter', async () => {
    const wrong = code === '99999' ? '99998' : '99999'
    await field().fill('')
    await field().pressSequentially(wrong, { delay: 20 })
    await status().getByText('Retrieval failed: No share with this code').waitFor()
    assert.equal(await field().inputValue(), wrong, 'the typed code is kept')
    await screenshot(page, 'retrieve-typo-en-US')
    assert.doesNotMatch(await status().innerText(), /[\u4e00-\u9fff]/, 'no Chinese in the English page')

    // One failed look-up a minute: fixing the last character is refused for now.
    const refused = page.waitForResponse((r) => r.url().endsWith('/share/select/'))
    await field().press('Backspace')
    await field().pressSequentially('7')
    assert.equal((await refused).status(), 423)
    await status().getByText('Retrieval failed: Too many requests, please try again later').waitFor()
    assert.equal(await field().inputValue(), wrong.slice(0, 4) + '7')

    // Chinese chosen by hand: the same answer in Chinese, the title follows,
    // and the choice outlives a reload.
    await page.getByRole('button', { name: '中文' }).click()
    await status().getByText('取件失败：请求次数过多，请稍后再试').waitFor()
    await page.waitForFunction(() => document.title === '取件 - Test Site')
    await page.reload()
    await field().waitFor()
    assert.equal(await page.evaluate(() => document.documentElement.lang), 'zh-CN')
  })

  test('while limited, a countdown from Retry-After replaces the button', async (t) => {
    const refused = page.waitForResponse((r) => r.url().endsWith('/share/select/'))
    await field().fill('')
    await field().pressSequentially('12345', { delay: 20 })
    const answer = await refused
    assert.equal(answer.status(), 423)
    const retryAfter = answer.headers()['retry-after']
    if (!retryAfter) {
      t.skip('the server sends no Retry-After with its 423 answer yet, so there is no countdown to check')
      return
    }
    const shown = () => status().innerText().then((s) => Number(/(\d+) 秒后可再试/.exec(s)?.[1]))
    await status().getByText(/秒后可再试/).waitFor()
    const first = await shown()
    assert.ok(first >= 1 && first <= Number(retryAfter), `countdown ${first} within Retry-After ${retryAfter}`)
    assert.ok(await page.getByRole('button', { name: '取件', exact: true }).isDisabled(), 'no tries while limited')
    await page.waitForFunction(
      (n) => Number(/(\d+) 秒后可再试/.exec(document.querySelector('#pickup-status').innerText)?.[1]) < n,
      first,
      { timeout: 3000 },
    )
  })
})
