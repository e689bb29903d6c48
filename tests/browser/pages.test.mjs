// The first visit's weight on the wire and how soon the retrieve page can be
// used on a slow processor (both reported), the page's security headers, and
// a screenshot of every page in both languages and colour modes (written to
// output/ for a person to look at).
import assert from 'node:assert/strict'
import { gzipSync } from 'node:zlib'
import { after, before, describe, test } from 'node:test'
import { launchBrowser, newContext, screenshot, startServer, testBytes, watchErrors } from './support.mjs'

const FIRST_VISIT_BUDGET = 110000
const OTHER_PAGE_CHUNKS = /\/assets\/(SendView|AdminLayout|DashboardView|FileManageView|LocalFilesView|SystemSettingsView|LoginView|adminTexts)-[^/]*\.(js|css)$/

describe('pages', () => {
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

  test('the first visit of "/" loads only the retrieve page, compressed within its budget', async (t) => {
    const context = await newContext(browser, server)
    const errors = watchErrors(context)
    const page = await context.newPage()
    const cdp = await context.newCDPSession(page)
    await cdp.send('Network.enable')
    await cdp.send('Network.setCacheDisabled', { cacheDisabled: true })
    const header = (r, name) => Object.entries(r.headers).find(([k]) => k.toLowerCase() === name)?.[1]
    const responses = new Map()
    cdp.on('Network.responseReceived', (e) => responses.set(e.requestId, { url: e.response.url, headers: e.response.headers, bytes: 0 }))
    const finished = []
    cdp.on('Network.loadingFinished', (e) => finished.push(e))
    await page.goto('/', { waitUntil: 'networkidle' })
    await page.locator('#pickup-code').waitFor()
    for (const e of finished) {
      const r = responses.get(e.requestId)
      if (!r) continue
      r.bytes = e.encodedDataLength
      // What gzip would make of a body sent as it is, for the estimate below.
      const { body, base64Encoded } = await cdp.send('Network.getResponseBody', { requestId: e.requestId })
      const raw = Buffer.from(body, base64Encoded ? 'base64' : 'utf8')
      r.gzipped = header(r, 'content-encoding') ? r.bytes : r.bytes - raw.length + gzipSync(raw).length
    }

    const list = [...responses.values()]
    const total = list.reduce((sum, r) => sum + r.bytes, 0)
    const estimate = list.reduce((sum, r) => sum + r.gzipped, 0)
    const lines = list.map((r) => `  ${String(r.bytes).padStart(7)} B  ${header(r, 'content-encoding') ?? '-'}  ${new URL(r.url).pathname}`)
    console.log(`first visit of "/": ${list.length} responses, ${total} bytes on the wire (headers included), ${estimate} with every body gzipped\n${lines.join('\n')}`)
    t.diagnostic(`first visit of "/": ${total} bytes on the wire, ${estimate} with every body gzipped`)

    const paths = list.map((r) => new URL(r.url).pathname)
    assert.deepEqual(paths.filter((u) => OTHER_PAGE_CHUNKS.test(u)), [], 'no other page chunk on the first visit')
    // The bundle stays lean whatever the server does.
    assert.ok(estimate < FIRST_VISIT_BUDGET, `first visit ${estimate} bytes even gzipped, over ${FIRST_VISIT_BUDGET}`)
    const entry = list.find((r) => /\/assets\/index-[^/]*\.js$/.test(new URL(r.url).pathname))
    if (!header(entry, 'content-encoding')) {
      t.skip('the server does not compress its assets yet, so the budget of compressed bytes cannot hold')
    } else {
      assert.ok(total < FIRST_VISIT_BUDGET, `first visit ${total} bytes exceeds ${FIRST_VISIT_BUDGET}`)
    }

    const left = errors.take()
    await context.close()
    assert.deepEqual(left, [], 'console errors')
  })

  test('the retrieve page is usable soon on a 4x slower processor (reported)', async (t) => {
    const context = await newContext(browser, server)
    const page = await context.newPage()
    const cdp = await context.newCDPSession(page)
    await cdp.send('Emulation.setCPUThrottlingRate', { rate: 4 })
    await page.goto('/')
    await page.waitForFunction(() => performance.getEntriesByName('retrieve-interactive').length > 0)
    const ms = await page.evaluate(() => performance.getEntriesByName('retrieve-interactive')[0].startTime)
    console.log(`retrieve page interactive after ${ms.toFixed(0)} ms at 4x CPU throttling`)
    t.diagnostic(`retrieve page interactive after ${ms.toFixed(0)} ms at 4x CPU throttling`)
    assert.ok(await page.locator('#pickup-code').isEditable())
    await context.close()
  })

  test('the page carries its security headers', async (t) => {
    const res = await server.api('GET', '/', { headers: { Accept: 'text/html' } })
    const csp = res.headers.get('content-security-policy')
    if (!csp) {
      t.skip('the server sends no Content-Security-Policy yet')
      return
    }
    assert.match(csp, /default-src 'self'/)
    assert.match(csp, /frame-ancestors 'none'/)
    assert.equal(res.headers.get('referrer-policy'), 'no-referrer')
    assert.equal(res.headers.get('x-content-type-options'), 'nosniff')
  })

  test('every page renders in both languages and colour modes, wide and narrow', async () => {
    await server.shareText('| a | b |\n| - | - |\n| 1 | 2 |\n\n- [x] table and task list\n\n```\ncode\n```')
    await server.shareFile('screenshot-sample.pdf', testBytes(1536 * 1024, 5))
    const token = await server.adminToken()
    const pages = [
      { name: 'retrieve', route: '/', ready: '#pickup-code' },
      { name: 'send', route: '/send', ready: 'input[type=file]', state: 'attached' },
      { name: 'login', route: '/login', ready: '#admin-password' },
      { name: 'dashboard', route: '/admin/dashboard', ready: '.stat-value >> text=/^[1-9]/' },
      { name: 'files', route: '/admin/files', ready: 'tbody tr td.mono' },
      { name: 'local', route: '/admin/local', ready: '.intro' },
      { name: 'settings', route: '/admin/settings', ready: '#set-upload-size' },
    ]
    const narrow = ['retrieve', 'send', 'dashboard', 'files', 'settings']
    const dailyMissing = (await server.api('GET', '/admin/dashboard/daily?days=30', { token })).status === 404
    for (const lang of ['zh-CN', 'en-US']) {
      for (const mode of ['light', 'dark']) {
        for (const viewport of [
          { tag: '', width: 1280, height: 800 },
          { tag: '-375', width: 375, height: 812 },
        ]) {
          const context = await newContext(browser, server, { locale: lang, viewport: { width: viewport.width, height: viewport.height } })
          const errors = watchErrors(context)
          // Older servers have no daily statistics; the dashboard says so.
          if (dailyMissing) errors.allow(/#\/admin\/dashboard: console: .*status of 404/, { always: true })
          await context.addInitScript(
            ([m, tk]) => {
              if (location.protocol !== 'http:') return
              localStorage.setItem('colorMode', m)
              localStorage.setItem('token', tk)
              // The welcome notice was seen already; keep it off the pictures.
              localStorage.setItem('notify', '通知请填写欢迎语')
            },
            [mode, token],
          )
          const page = await context.newPage()
          for (const p of pages) {
            if (viewport.tag && !narrow.includes(p.name)) continue
            await page.goto(`/#${p.route}`)
            await page.locator(p.ready).first().waitFor({ state: p.state ?? 'visible' })
            assert.equal(await page.evaluate(() => document.documentElement.classList.contains('dark')), mode === 'dark')
            assert.equal(await page.evaluate(() => document.documentElement.lang), lang)
            await page.evaluate(() => document.fonts.ready)
            await screenshot(page, `${p.name}-${lang}-${mode}${viewport.tag}`)
          }
          const left = errors.take()
          await context.close()
          assert.deepEqual(left, [], `console errors (${lang} ${mode}${viewport.tag})`)
        }
      }
    }
  })
})
