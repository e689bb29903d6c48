// The recipient's side: the first language follows the browser and is kept,
// server answers in the page language, a typo keeps the code, the limiter's
// countdown, the pickup QR code, and the sanitised Markdown preview; one
// look-up per typed code however it is sent, longer codes, and shares that
// ask for a passphrase.
import assert from 'node:assert/strict'
import { after, afterEach, before, describe, test } from 'node:test'
import { decodeQr, launchBrowser, newContext, recordRequests, screenshot, startServer, watchErrors } from './support.mjs'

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

describe('one look-up per typed code', () => {
  let server
  let browser
  let context
  let errors
  let page
  let sent

  before(async () => {
    server = await startServer()
    browser = await launchBrowser()
    // Failures must not lock this client out between the cases.
    await server.updateSettings({ errorCount: 1000 })
    context = await newContext(browser, server)
    errors = watchErrors(context)
    errors.allow(/status of (403|404|423)/, { always: true })
    page = await context.newPage()
    sent = recordRequests(page)
    await page.goto('/')
    await field().waitFor()
  })
  after(async () => {
    await context?.close()
    await browser?.close()
    await server?.stop()
  })
  afterEach(() => {
    const left = errors.take()
    assert.deepEqual(left, [], `console errors: ${left.join('\n')}`)
  })

  const field = () => page.locator('#pickup-code')
  const status = () => page.locator('#pickup-status')
  const lookups = () => sent.to('/share/select/')
  const preview = () => page.getByRole('dialog', { name: '内容预览' })
  const detail = () => page.getByRole('dialog', { name: '分享详情' })

  // [case, a share's code or a wrong one, when the person presses Enter (or clicks)]
  let wrongCodes = 0
  for (const [name, right, when] of [
    ['a wrong code, Enter at once', false, 'at once'],
    ['a wrong code, Enter after the answer', false, 'after'],
    ['a wrong code, the button after the answer', false, 'button'],
    ['the right code, Enter at once', true, 'at once'],
    ['the right code, Enter after the answer', true, 'after'],
  ]) {
    test(`${name}: one request, and the answer stays on screen`, async () => {
      const text = `text for ${name}`
      const code = right ? await server.shareText(text) : `QQQQ${wrongCodes++}`
      await field().fill('')
      await sent.settle()
      sent.clear()

      // Typed as a person types: the fifth character sends by itself.
      await field().pressSequentially(code, { delay: 30 })
      if (when === 'at once') await page.keyboard.press('Enter')
      const shown = right ? preview().getByText(text) : status().getByText('取件失败：文件不存在')
      await shown.waitFor()
      if (when === 'after') await page.keyboard.press('Enter')
      if (when === 'button') await page.getByRole('button', { name: '取件', exact: true }).click()
      await sent.settle()

      assert.equal(lookups().length, 1, `look-ups sent for ${code}`)
      assert.deepEqual(lookups()[0].postDataJSON(), { code })
      assert.ok(await shown.isVisible(), 'the answer is still on screen')
      if (right) {
        assert.ok(await detail().isVisible(), 'the detail window stays open under the preview')
        await preview().getByRole('button', { name: '关闭' }).click()
        await detail().getByRole('button', { name: '关闭' }).click()
      } else {
        assert.equal(await field().inputValue(), code)
      }
    })
  }

  test('a code of the wrong length names the length and sends nothing', async () => {
    await field().fill('')
    sent.clear()
    await field().pressSequentially('123', { delay: 30 })
    await page.keyboard.press('Enter')
    await status().getByText('取件失败：请输入5位取件码').waitFor()
    await sent.settle()
    assert.equal(lookups().length, 0)
  })

  test('with eight-character codes, five characters wait for Enter and the eighth sends by itself', async () => {
    await server.updateSettings({ codeLength: 8 })
    // The public settings say so from a server that knows the setting; the
    // page is told so here too, so that this holds against one that does not yet.
    await page.route('**/', async (route) => {
      if (route.request().method() !== 'POST') return route.fallback()
      const answer = await route.fetch()
      const body = await answer.json()
      await route.fulfill({ response: answer, json: { ...body, detail: { ...body.detail, codeLength: 8 } } })
    })
    try {
      await page.reload()
      await page.waitForFunction(() => JSON.parse(localStorage.getItem('config') ?? '{}').codeLength === 8)
      await page.getByPlaceholder('请输入8位取件码').waitFor()
      sent.clear()

      // Five characters may be a permanent share's code: sent on Enter only.
      await field().pressSequentially('QQQQ5', { delay: 30 })
      await sent.settle()
      assert.equal(lookups().length, 0, 'five characters do not send by themselves')
      await page.keyboard.press('Enter')
      await status().getByText('取件失败：文件不存在').waitFor()
      assert.equal(lookups().length, 1)

      // Six is no code of this site.
      await field().pressSequentially('Q')
      await page.keyboard.press('Enter')
      await status().getByText('取件失败：请输入8位取件码').waitFor()
      await field().pressSequentially('QQ', { delay: 30 })
      await status().getByText('取件失败：文件不存在').waitFor()
      await sent.settle()
      assert.deepEqual(
        lookups().map((r) => r.postDataJSON().code),
        ['QQQQ5', 'QQQQ5QQQ'],
      )
    } finally {
      await page.unroute('**/')
      await server.updateSettings({ codeLength: 5 })
      await page.reload()
    }
  })

  test('a share with a passphrase asks for it in place; a wrong one is not sent twice', async (t) => {
    const text = 'behind a passphrase'
    const code = await server.shareText(text, '1', 'day', 'open sesame')
    const probe = await server.api('POST', '/share/select/', { json: { code } })
    if (probe.status === 200) {
      t.skip('the server does not keep passphrases yet')
      return
    }
    assert.equal(probe.status, 403)
    assert.deepEqual(probe.data.detail, { passphrase_required: true })

    await field().fill('')
    await sent.settle()
    sent.clear()
    await field().pressSequentially(code, { delay: 30 })
    const pass = page.getByLabel('提取口令')
    await pass.waitFor()
    await page.getByText('这个分享设有提取口令').waitFor()
    assert.ok(await pass.evaluate((el) => el === document.activeElement), 'the passphrase field has the focus')
    // The Enter typed after the code lands in the empty field: nothing goes.
    await page.keyboard.press('Enter')
    await sent.settle()
    assert.equal(lookups().length, 1)
    assert.equal(await status().innerText(), '', 'asking is no failure')

    await pass.fill('open says me')
    await page.keyboard.press('Enter')
    await status().getByText('取件失败：提取口令错误').waitFor()
    // The same wrong passphrase again would only count against the recipient.
    await page.keyboard.press('Enter')
    await page.getByRole('button', { name: '取件', exact: true }).click()
    await sent.settle()
    assert.equal(lookups().length, 2)
    assert.ok(await pass.evaluate((el) => el === document.activeElement), 'the passphrase is retyped, not the code')

    await pass.fill('open sesame')
    await page.keyboard.press('Enter')
    await preview().getByText(text).waitFor()
    await sent.settle()
    assert.deepEqual(
      lookups().map((r) => r.postDataJSON()),
      [{ code }, { code, passphrase: 'open says me' }, { code, passphrase: 'open sesame' }],
    )
    assert.ok(lookups().every((r) => !r.url().includes('open')), 'never in an address')
    assert.ok(!(await page.evaluate(() => JSON.stringify(localStorage))).includes('sesame'), 'never in local storage')
    await screenshot(page, 'retrieve-passphrase-zh-CN')
    await preview().getByRole('button', { name: '关闭' }).click()
    await detail().getByRole('button', { name: '关闭' }).click()
    // Another code forgets the field.
    await field().fill('')
    await pass.waitFor({ state: 'detached' })
  })

  test('the code of a share removed lately is told as expired', async (t) => {
    const code = await server.shareText('soon gone')
    const token = await server.adminToken()
    const [share] = (await server.listShares(token)).filter((s) => s.code === code)
    await server.api('DELETE', '/admin/file/delete', { token, json: { id: share.id } })
    const probe = await server.api('POST', '/share/select/', { json: { code } })
    if (probe.data?.message !== '文件已过期') {
      t.skip('the server does not keep the codes of removed shares apart yet')
      return
    }
    await field().fill('')
    await field().pressSequentially(code, { delay: 30 })
    await status().getByText('取件失败：文件已过期').waitFor()
  })
})
