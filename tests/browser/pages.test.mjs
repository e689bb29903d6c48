// The first visit's weight, and a screenshot of every page in both colour
// modes (written to output/ for a person to look at).
import assert from 'node:assert/strict'
import { after, before, describe, test } from 'node:test'
import {
  adminToken,
  launchBrowser,
  newContext,
  shareFileByApi,
  shareTextByApi,
  screenshot,
  startServer,
  testBytes,
  watchErrors,
} from './support.mjs'

const FIRST_VISIT_BUDGET_KIB = 350
const OTHER_PAGE_CHUNKS = /\/assets\/(SendFileView|AdminLayout|DashboardView|FileManageView|SystemSettingsView|LoginView)-[^/]*\.(js|css)$/

const PAGES = [
  { name: 'retrieve', route: '/', ready: '#pickup-code' },
  { name: 'send', route: '/send', ready: 'input[type=file]', state: 'attached' },
  { name: 'login', route: '/login', ready: '#admin-password' },
  { name: 'dashboard', route: '/admin/dashboard', ready: '.stat-value >> text=/^[1-9]/' },
  { name: 'files', route: '/admin/files', ready: 'tbody tr td.mono' },
  { name: 'settings', route: '/admin/settings', ready: '#set-upload-size' },
]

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

  test('the first visit of "/" loads only the retrieve page and stays within its budget', async (t) => {
    const context = await newContext(browser)
    const errors = watchErrors(context)
    const page = await context.newPage()
    const loaded = []
    page.on('response', (response) => {
      loaded.push(
        response.body().then(
          (body) => ({ url: response.url(), method: response.request().method(), size: body.length }),
          () => ({ url: response.url(), method: response.request().method(), size: 0 }),
        ),
      )
    })
    await page.goto('/', { waitUntil: 'networkidle' })
    await page.locator('#pickup-code').waitFor()
    const responses = await Promise.all(loaded)
    const total = responses.reduce((sum, r) => sum + r.size, 0)
    const kib = total / 1024
    const lines = responses.map((r) => `  ${(r.size / 1024).toFixed(1).padStart(7)} KiB  ${r.method} ${new URL(r.url).pathname}`)
    // "/" appears twice: the page and the public settings (POST "/").
    const summary = `first visit of "/": ${responses.length} responses, ${kib.toFixed(1)} KiB uncompressed\n${lines.join('\n')}`
    console.log(summary)
    t.diagnostic(`first visit of "/": ${kib.toFixed(1)} KiB`)

    const urls = responses.map((r) => new URL(r.url).pathname)
    assert.ok(urls.some((u) => /\/assets\/RetrievewFileView-[^/]*\.js$/.test(u)), 'the retrieve page chunk is loaded')
    assert.deepEqual(urls.filter((u) => OTHER_PAGE_CHUNKS.test(u)), [], 'no other page chunk on the first visit')
    assert.ok(kib < FIRST_VISIT_BUDGET_KIB, `first visit ${kib.toFixed(1)} KiB exceeds ${FIRST_VISIT_BUDGET_KIB} KiB`)
    assert.ok(urls.includes('/'), 'the page itself is counted')

    const left = errors.take()
    await context.close()
    assert.deepEqual(left, [], 'console errors')
  })

  test('every page renders in light and dark mode', async () => {
    await shareTextByApi('a text for the list')
    await shareFileByApi('screenshot-sample.pdf', testBytes(1536 * 1024, 5))
    const token = await adminToken()

    for (const mode of ['light', 'dark']) {
      for (const viewport of [
        { tag: '', width: 1280, height: 800 },
        { tag: '-375', width: 375, height: 740 },
      ]) {
        const context = await newContext(browser, { viewport: { width: viewport.width, height: viewport.height } })
        const errors = watchErrors(context)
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
        for (const p of PAGES) {
          if (viewport.tag && !['retrieve', 'send', 'files'].includes(p.name)) continue
          await page.goto(`/#${p.route}`)
          await page.locator(p.ready).first().waitFor({ state: p.state ?? 'visible' })
          const dark = await page.evaluate(() => document.documentElement.classList.contains('dark'))
          assert.equal(dark, mode === 'dark', `${p.name}: colour mode ${mode} applied`)
          await page.evaluate(() => document.fonts.ready)
          await screenshot(page, `${p.name}-${mode}${viewport.tag}`)
        }
        const left = errors.take()
        await context.close()
        assert.deepEqual(left, [], `console errors (${mode}${viewport.tag})`)
      }
    }
  })
})
