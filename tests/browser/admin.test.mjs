// The administrator's pages: login, statistics with the daily chart, the share
// list (search by code, exact edit dialog, confirmed delete, cards on a phone),
// settings that save nothing unasked, storage settings that are checked before
// they are saved, the local folder, and logout.
import assert from 'node:assert/strict'
import { existsSync } from 'node:fs'
import { writeFile } from 'node:fs/promises'
import path from 'node:path'
import { after, afterEach, before, describe, test } from 'node:test'
import {
  ADMIN_PASSWORD,
  alertWithText,
  launchBrowser,
  newContext,
  screenshot,
  startServer,
  testBytes,
  watchErrors,
} from './support.mjs'

const ISO = /^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}$/

describe('administrator pages', () => {
  let server
  let browser
  let context
  let errors
  let page
  const codes = {}

  before(async () => {
    server = await startServer()
    browser = await launchBrowser()
    codes.first = await server.shareText('first text')
    codes.counted = await server.shareText('counted text', '3', 'count')
    codes.forever = await server.shareText('kept for ever', '1', 'forever')
    codes.file = await server.shareFile('data.bin', testBytes(2 * 1024 * 1024, 3))
    // One context for the whole flow: the token from the login carries over.
    context = await newContext(browser, server)
    errors = watchErrors(context)
    page = await context.newPage()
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

  test('login leads to the statistics with the last 30 days', async (t) => {
    await page.goto('/#/login')
    await page.getByLabel('管理员密码').fill(ADMIN_PASSWORD)
    await page.getByRole('button', { name: '登录', exact: true }).click()
    await page.waitForURL(/#\/admin\/dashboard$/)
    await page.waitForFunction(() => document.title.startsWith('仪表盘 - '))
    const cards = page.locator('.stat')
    await cards.filter({ hasText: '分享总数' }).locator('.stat-value', { hasText: '4' }).waitFor()
    assert.match(await cards.filter({ hasText: '已用存储' }).innerText(), /2\.00 MiB/)

    const daily = await server.api('GET', '/admin/dashboard/daily?days=30', { token: await server.adminToken() })
    if (daily.status === 404) {
      errors.allow(/#\/admin\/dashboard: console: .*status of 404/, { always: true })
      await page.getByText('服务器暂不提供每日统计').waitFor()
      t.skip('the server has no /admin/dashboard/daily yet')
      return
    }
    const bars = page.locator('.series-count rect.bar')
    await bars.first().waitFor()
    assert.equal(await bars.count(), 30)
    const heights = await bars.evaluateAll((rs) => rs.map((r) => Number(r.getAttribute('height'))))
    assert.ok(heights.at(-1) > 1, "today's bar shows the shares made")
  })

  test('the share list finds a share by its code', async (t) => {
    await page.getByRole('link', { name: '分享管理' }).click()
    const rows = page.locator('tbody tr.share-row')
    await rows.filter({ hasText: codes.file }).waitFor()
    assert.equal(await rows.count(), 4)
    if (!(await server.listShares(undefined, codes.counted)).length) {
      t.skip('the server search does not match codes yet')
      return
    }
    await page.getByLabel('按取件码或名称搜索').fill(codes.counted)
    await page.getByRole('button', { name: '搜索' }).click()
    await page.waitForFunction(() => document.querySelectorAll('tbody tr.share-row').length === 1)
    assert.match(await rows.first().innerText(), /counted text/)
    await page.getByLabel('按取件码或名称搜索').fill('')
    await page.getByRole('button', { name: '搜索' }).click()
    await page.waitForFunction(() => document.querySelectorAll('tbody tr.share-row').length === 4)
  })

  test('the share list shows unlimited and never as such, and an unchanged edit keeps the seconds', async () => {
    const rows = page.locator('tbody tr.share-row')

    const cells = async (code) => rows.filter({ hasText: code }).locator('td').allInnerTexts()
    const first = await cells(codes.first)
    assert.match(first[3], ISO, `one date format: ${first[3]}`)
    assert.equal(first[4], '不限')
    assert.equal((await cells(codes.counted))[4], '3')
    assert.equal((await cells(codes.forever))[3], '永不过期')
    assert.match((await cells(codes.file))[2], /^2\.00 MiB$/)

    const stored = async (code) => (await server.listShares()).find((s) => s.code === code)
    const before = await stored(codes.first)
    await page.getByRole('button', { name: `编辑 ${codes.first}` }).click()
    const dialog = page.getByRole('dialog', { name: '编辑分享' })
    await dialog.waitFor()
    assert.match(await dialog.getByLabel('过期时间').inputValue(), ISO)
    assert.match(await dialog.innerText(), /当前：不限/)
    assert.ok(await dialog.getByLabel('不限次数').isChecked())
    await screenshot(page, 'dialog-edit-share-zh-CN')
    await dialog.getByRole('button', { name: '保存', exact: true }).click()
    await alertWithText(page, '更新成功').waitFor()
    const unchanged = await stored(codes.first)
    assert.equal(unchanged.expired_at, before.expired_at, 'an unchanged save keeps the stored instant')
    assert.equal(unchanged.expired_count, before.expired_count)

    // A typed local time lands on that instant, seconds included (Asia/Shanghai is UTC+8).
    await page.getByRole('button', { name: `编辑 ${codes.first}` }).click()
    await dialog.getByLabel('过期时间').fill('2031-05-06 10:30:15')
    await dialog.getByRole('button', { name: '保存', exact: true }).click()
    await alertWithText(page, '更新成功').waitFor()
    const edited = await stored(codes.first)
    assert.equal(new Date(edited.expired_at.replace(' ', 'T') + (/[Z+]/.test(edited.expired_at) ? '' : 'Z')).toISOString(), '2031-05-06T02:30:15.000Z')
    await rows.filter({ hasText: codes.first }).filter({ hasText: '2031-05-06 10:30:15' }).waitFor()
  })

  test('delete asks first and reports; on a phone the shares are cards with their buttons on screen', async () => {
    const rows = page.locator('tbody tr.share-row')
    await page.getByRole('button', { name: `删除 ${codes.counted}` }).click()
    const confirm = page.getByRole('dialog', { name: '删除分享' })
    await confirm.waitFor()
    assert.match(await confirm.innerText(), new RegExp(codes.counted))
    await screenshot(page, 'dialog-confirm-delete-zh-CN')
    await confirm.getByRole('button', { name: '取消' }).click()
    assert.equal(await rows.filter({ hasText: codes.counted }).count(), 1, 'nothing deleted without confirmation')

    await page.getByRole('button', { name: `删除 ${codes.counted}` }).click()
    await confirm.getByRole('button', { name: '删除', exact: true }).click()
    await alertWithText(page, '删除成功').waitFor()
    await rows.filter({ hasText: codes.counted }).waitFor({ state: 'detached' })
    assert.ok(!(await server.listShares()).some((s) => s.code === codes.counted))

    // The narrow layout follows a media-query event, so wait for it before
    // measuring: until then the side menu's margin is still there.
    await page.setViewportSize({ width: 375, height: 812 })
    await page.locator('.admin:not(.wide)').waitFor()
    for (const row of await rows.all()) {
      for (const button of await row.getByRole('button').all()) {
        const box = await button.boundingBox()
        assert.ok(box.x >= 0 && box.x + box.width <= 375, `a button off screen: ${JSON.stringify(box)}`)
      }
    }
    assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= 375), 'no sideways scrolling')
    await screenshot(page, 'admin-files-cards-375')
    await page.setViewportSize({ width: 1280, height: 800 })
    await page.locator('.admin.wide').waitFor()
  })

  test('settings: an untouched save stores nothing new; no password shown; local storage by default; the send page follows the lifetime limit', async () => {
    const token = await server.adminToken()
    const before = await server.getSettings(token)
    await page.getByRole('link', { name: '系统设置' }).click()
    const password = page.getByLabel('新管理员密码')
    await password.waitFor()
    assert.equal(await password.inputValue(), '')
    assert.match(await page.locator('#set-admin-token-hint').innerText(), /留空则保持当前密码/)
    assert.equal(await page.getByLabel('存储方式').inputValue(), 'local')
    await page.getByText('更改存储设置只影响之后的上传').waitFor()
    assert.equal(await page.locator('#set-s3_access_key_id, #set-webdav_url').count(), 0)
    assert.equal(await page.getByRole('button', { name: '测试连接' }).count(), 0, 'nothing to test on the local disk')
    // 0 stands for the seven-day limit, and shows so.
    assert.equal(await page.getByLabel('最长有效期').inputValue(), '7')
    assert.equal(await page.locator('.field', { has: page.getByLabel('最长有效期') }).getByLabel('单位').inputValue(), 'day')

    await page.getByRole('button', { name: '保存设置' }).click()
    await alertWithText(page, '更新成功').waitFor()
    const after = await server.getSettings(token)
    const { themesChoices: _a, ...was } = before
    const { themesChoices: _b, ...now } = after
    assert.deepEqual(now, was, 'an untouched save changes no stored value')
    assert.equal(after.max_save_seconds, 0)
    await server.adminToken()

    // The limits of a public site, each explained, saved as typed.
    for (const [label, hint] of [
      ['每个地址每天的上传量', /0 即单个文件上限的 20 倍/],
      ['每个地址未完成的分片上传数', /同时开着的分片上传/],
      ['全站未完成的分片上传数', /所有地址合计/],
      ['全站错误取件次数', /0 表示关闭/],
      ['全站错误计数时段（分钟）', /分钟内累计/],
      ['取件码隔离天数', /文件已过期/],
      ['取件码长度', /5–12/],
      ['取件码字符', /更难猜/],
    ]) {
      const input = page.getByLabel(label, { exact: true })
      const described = await input.getAttribute('aria-describedby')
      assert.match(await page.locator(`[id="${described}"]`).innerText(), hint, `the explanation of ${label}`)
    }
    await page.getByLabel('每个地址每天的上传量', { exact: true }).fill('3')
    await page.locator('.field', { has: page.getByLabel('每个地址每天的上传量', { exact: true }) }).getByLabel('单位').selectOption('GB')
    await page.getByLabel('取件码长度', { exact: true }).fill('8')
    await page.getByLabel('取件码字符', { exact: true }).selectOption({ label: '字母和数字' })
    await page.getByLabel('全站错误取件次数', { exact: true }).fill('0')
    const limitsSaved = page.waitForResponse((r) => r.url().endsWith('/admin/config/update'))
    await page.getByRole('button', { name: '保存设置' }).click()
    assert.equal((await limitsSaved).status(), 200)
    const limits = await server.getSettings(token)
    assert.deepEqual(
      [limits.uploadDailyBytes, limits.codeLength, limits.codeAlphabet, limits.errorSiteCount],
      [3 * 1024 * 1024 * 1024, 8, 'alnum', 0],
    )
    await server.updateSettings({ uploadDailyBytes: 0, codeLength: 5, codeAlphabet: 'digits', errorSiteCount: 100 })
    await page.reload()
    await page.getByLabel('最长有效期').waitFor()

    // Two hours at most: the send page offers hours, minutes and for ever, up to 2 hours.
    await page.getByLabel('最长有效期').fill('2')
    await page.locator('.field', { has: page.getByLabel('最长有效期') }).getByLabel('单位').selectOption('hour')
    // The first save's alert may still show: wait for this save's answer.
    const saved = page.waitForResponse((r) => r.url().endsWith('/admin/config/update'))
    await page.getByRole('button', { name: '保存设置' }).click()
    assert.equal((await saved).status(), 200)
    await alertWithText(page, '更新成功').waitFor()
    assert.equal((await server.getSettings(token)).max_save_seconds, 7200)
    const sender = await context.newPage()
    await sender.goto('/#/send')
    const style = sender.getByLabel('方式')
    await style.waitFor()
    await sender.waitForFunction(() => JSON.parse(localStorage.getItem('config') ?? '{}').max_save_seconds === 7200)
    await sender.reload()
    assert.deepEqual(await style.locator('option').allInnerTexts(), ['小时', '分钟', '永久'])
    await sender.getByText('最多 2 小时').waitFor()
    await sender.close()
    await server.updateSettings({ max_save_seconds: 0 })
  })

  test('settings: an unreachable S3 store fails the test and the save with its reason and nothing is stored; WebDAV pickups go through the service', async () => {
    const token = await server.adminToken()
    const { themesChoices: _t, ...before } = await server.getSettings(token)
    // The form afresh: the last test changed the lifetime through the API.
    await page.reload()
    const kind = page.getByLabel('存储方式')
    await kind.selectOption('s3')
    await page.getByLabel('服务地址（Endpoint URL）').fill('http://127.0.0.1:1')
    await page.getByLabel('存储桶（Bucket）').fill('stowly-browser')
    await page.getByLabel('Access Key ID').fill('test-key')
    await page.getByLabel('Secret Access Key').fill('test-secret')
    assert.equal(await page.getByLabel('区域（Region）').inputValue(), 'auto')
    assert.match(await page.locator('#set-s3_region_name-hint').innerText(), /us-east-1/)
    assert.match(await page.locator('#set-s3_bucket_name-hint').innerText(), /路径方式/)
    const proxy = page.getByRole('radiogroup', { name: '下载方式' })
    assert.deepEqual(
      await proxy.locator('.choice-title').allInnerTexts(),
      ['经由本服务中转', '直接从存储下载'],
      'both download routes are offered and explained',
    )
    await proxy.getByLabel('经由本服务中转').check()

    // The browser logs the refusals (400) it is about to get.
    errors.allow(/status of 400/)
    const result = page.getByRole('status', { name: '连接测试结果' })
    await page.getByRole('button', { name: '测试连接' }).click()
    await result.locator('.check-text').waitFor()
    // The store's reason names the endpoint that refused.
    const failure = /^存储连接测试失败，设置未保存（.*127\.0\.0\.1:1.*）$/
    assert.match(await result.innerText(), failure)
    assert.match(await result.getAttribute('class'), /\bfailed\b/)
    // An edit makes the result stale, so the one after the save is the save's own.
    await page.getByLabel('存储桶（Bucket）').fill('stowly-browser-2')
    await result.locator('.check-text').waitFor({ state: 'detached' })

    const refused = page.waitForResponse((r) => r.url().endsWith('/admin/config/update'))
    await page.getByRole('button', { name: '保存设置' }).click()
    assert.equal((await refused).status(), 400)
    const alert = alertWithText(page, '保存失败：存储连接测试失败，设置未保存（')
    assert.match(await alert.locator('.alert-text').innerText(), /^保存失败：存储连接测试失败，设置未保存（.*127\.0\.0\.1:1.*）$/)
    assert.match(await result.innerText(), failure, 'the refused save shows its reason beside the fields too')
    const { themesChoices: _n, ...now } = await server.getSettings(token)
    assert.deepEqual(now, before, 'a refused save stores nothing')
    assert.equal(await kind.inputValue(), 's3', 'the form keeps what was typed')

    // WebDAV: the page says pickups go through the service and offers no other way.
    await kind.selectOption('webdav')
    await page.getByText('从 WebDAV 取件时文件总是经由本服务中转').waitFor()
    assert.equal(await page.getByRole('radiogroup').count(), 0, 'no download route to choose for WebDAV')
    await result.locator('.check-text').waitFor({ state: 'detached' })
    await page.getByLabel('WebDAV 地址').waitFor()
    await page.getByRole('button', { name: '测试连接' }).waitFor()
    await page.reload()
    await kind.waitFor()

    // On a phone, in English and dark: the fields fit and the failure reads in English.
    const phone = await newContext(browser, server, { locale: 'en-US', viewport: { width: 375, height: 812 } })
    const phoneErrors = watchErrors(phone)
    phoneErrors.allow(/status of 400/)
    try {
      await phone.addInitScript((tk) => {
        if (location.protocol !== 'http:') return
        localStorage.setItem('token', tk)
        localStorage.setItem('colorMode', 'dark')
        localStorage.setItem('notify', '通知请填写欢迎语')
      }, token)
      const small = await phone.newPage()
      await small.goto('/#/admin/settings')
      await small.getByLabel('Store files in').selectOption('s3')
      await small.getByLabel('Endpoint URL').fill('http://127.0.0.1:1')
      await small.getByLabel('Bucket').fill('stowly-browser')
      await small.getByRole('button', { name: 'Test connection' }).click()
      const english = small.getByRole('status', { name: 'Connection test result' })
      await english.locator('.check-text').waitFor()
      assert.match(await english.innerText(), /^The storage connection test failed; the settings were not saved \(.+\)$/)
      assert.ok(await small.evaluate(() => document.documentElement.classList.contains('dark')))
      assert.ok(await small.evaluate(() => document.documentElement.scrollWidth <= 375), 'no sideways scrolling')
      const boxes = await small
        .locator('fieldset.storage :is(.input, .select, .btn, .choice)')
        .evaluateAll((els) => els.map((e) => e.getBoundingClientRect().toJSON()))
      for (const box of boxes) assert.ok(box.x >= 0 && box.x + box.width <= 375, `a storage control off screen: ${JSON.stringify(box)}`)
      await screenshot(small, 'settings-storage-s3-en-US-dark-375')
      await small.getByLabel('Store files in').selectOption('webdav')
      await small.getByText('Pickups from WebDAV always go through this service').waitFor()
      await screenshot(small, 'settings-storage-webdav-en-US-dark-375')
      const left = phoneErrors.take()
      assert.deepEqual(left, [], `console errors on the phone: ${left.join('\n')}`)
    } finally {
      await phone.close()
    }
    const { themesChoices: _e, ...end } = await server.getSettings(token)
    assert.deepEqual(end, before, 'nothing was stored along the way')
  })

  test('the local folder: list, share with a lifetime, delete after asking', async () => {
    await writeFile(path.join(server.dataDir, 'local', 'hello.txt'), 'hello there\n')
    await page.getByRole('link', { name: '本地文件' }).click()
    const item = page.locator('.local-item', { hasText: 'hello.txt' })
    await item.waitFor()
    assert.match(await item.innerText(), /12 B/)

    await item.getByRole('button', { name: '分享 hello.txt' }).click()
    const share = page.getByRole('dialog', { name: '分享本地文件' })
    await share.locator('#local-life-value').fill('2')
    await share.locator('#local-life-style').selectOption('hour')
    await share.getByRole('button', { name: '分享', exact: true }).click()
    const detail = page.getByRole('dialog', { name: '分享详情' })
    await detail.waitFor()
    const code = (await detail.locator('.code').innerText()).trim()
    assert.ok((await server.listShares()).some((s) => s.code === code), 'the share exists')
    await detail.getByRole('button', { name: '关闭' }).click()

    await writeFile(path.join(server.dataDir, 'local', 'other.bin'), testBytes(1500, 2))
    await page.getByRole('button', { name: '刷新' }).click()
    const other = page.locator('.local-item', { hasText: 'other.bin' })
    await other.getByRole('button', { name: '删除 other.bin' }).click()
    await page.getByRole('dialog', { name: '删除本地文件' }).getByRole('button', { name: '删除', exact: true }).click()
    await alertWithText(page, '删除成功').waitFor()
    await other.waitFor({ state: 'detached' })
    assert.equal(existsSync(path.join(server.dataDir, 'local', 'other.bin')), false)
  })

  test('a share with a passphrase carries a lock in the list', async (t) => {
    const code = await server.shareText('locked text', '1', 'day', 'a passphrase')
    const listed = (await server.listShares()).find((s) => s.code === code)
    if (!listed?.has_passphrase) {
      t.skip('the server does not mark shares with a passphrase yet')
      return
    }
    await page.getByRole('link', { name: '分享管理' }).click()
    const row = page.locator('tbody tr.share-row', { hasText: code })
    await row.waitFor()
    await row.getByRole('img', { name: '设有提取口令' }).waitFor()
    assert.equal(await page.getByRole('img', { name: '设有提取口令' }).count(), 1, 'only the share with a passphrase')
  })

  test('logout forgets the token and a bad token leads back to the login', async () => {
    await page.getByRole('button', { name: '退出登录' }).click()
    await page.waitForURL(/#\/login$/)
    assert.equal(await page.evaluate(() => localStorage.getItem('token')), null)
    await alertWithText(page, '已退出登录').waitFor()

    await page.evaluate(() => localStorage.setItem('token', 'bogus.token.value'))
    errors.allow(/401 \(Unauthorized\)/)
    await page.goto('/#/admin/dashboard')
    await page.waitForURL(/#\/login$/)
    assert.equal(await page.evaluate(() => localStorage.getItem('token')), null)
  })
})
