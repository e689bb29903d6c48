// The administrator's pages: login, statistics, share list with edit and
// delete, settings with unit conversion, and the way back to the login on 401.
import assert from 'node:assert/strict'
import { after, afterEach, before, describe, test } from 'node:test'
import {
  ADMIN_PASSWORD,
  adminToken,
  alertWithText,
  api,
  launchBrowser,
  listShares,
  newContext,
  shareFileByApi,
  shareTextByApi,
  startServer,
  testBytes,
  watchErrors,
} from './support.mjs'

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
    codes.first = await shareTextByApi('first text')
    codes.second = await shareTextByApi('second text')
    codes.file = await shareFileByApi('data.bin', testBytes(2 * 1024 * 1024, 3))
    // One context for the whole flow: the token from the login carries over.
    context = await newContext(browser)
    errors = watchErrors(context)
    page = await context.newPage()
  })
  after(async () => {
    await context?.close()
    await browser?.close()
    await server?.stop()
  })
  afterEach(() => {
    assert.deepEqual(errors.take(), [], 'console errors')
  })

  test('login with the password leads to the statistics page', async () => {
    await page.goto('/#/login')
    await page.getByLabel('管理员密码').fill(ADMIN_PASSWORD)
    await page.getByRole('button', { name: '登录', exact: true }).click()
    await page.waitForURL(/#\/admin\/dashboard$/)
    const token = await page.evaluate(() => localStorage.getItem('token'))
    assert.ok(token, 'token stored')
    assert.equal((await api('GET', '/admin/dashboard', { token })).status, 200, 'the stored token works')

    const cards = page.locator('.stat')
    await cards.first().waitFor()
    const total = cards.filter({ hasText: '总文件数' })
    await total.locator('.stat-value', { hasText: '3' }).waitFor()
    assert.match(await total.innerText(), /今天：3/)
    assert.match(await total.innerText(), /昨天：0/)
    assert.match(await cards.filter({ hasText: '存储空间' }).innerText(), /2\.00 MB/)
    assert.match(await cards.filter({ hasText: '系统状态' }).innerText(), /正常[\s\S]*服务器运行时间：0天0小时/)
    // The side menu marks the current page.
    assert.equal(await page.getByRole('link', { name: '仪表盘' }).getAttribute('aria-current'), 'page')
  })

  test('the share list shows the shares; an edited expiry lands on the chosen instant', async () => {
    await page.getByRole('link', { name: '文件管理' }).click()
    await page.waitForURL(/#\/admin\/files$/)
    const rows = page.locator('tbody tr')
    await rows.filter({ hasText: codes.file }).waitFor()
    assert.equal(await rows.count(), 3)
    // Newest first.
    assert.match(await rows.nth(0).innerText(), new RegExp(codes.file))
    assert.match(await rows.nth(0).innerText(), /data[\s\S]*2\.00/)
    assert.match(await page.getByText(/显示第 1 到 3 条，共 3 条/).innerText(), /共 3 条/)

    await page.getByRole('button', { name: `编辑 ${codes.second}` }).click()
    const dialog = page.getByRole('dialog', { name: '编辑分享' })
    await dialog.waitFor()
    // Prefilled with the current expiry, in local time.
    const token = await adminToken()
    const before = (await listShares(token)).find((s) => s.code === codes.second)
    const prefill = await dialog.getByLabel('过期时间').inputValue()
    assert.equal(prefill, localInputValue(new Date(before.expired_at)), 'prefill is the stored expiry in local time')

    // The context runs in Asia/Shanghai: 10:30 local is 02:30 UTC.
    await dialog.getByLabel('过期时间').fill('2031-05-06T10:30')
    await dialog.getByRole('button', { name: '保存', exact: true }).click()
    await alertWithText(page, '更新成功').waitFor()
    await dialog.waitFor({ state: 'hidden' })

    const after = (await listShares(token)).find((s) => s.code === codes.second)
    assert.equal(new Date(after.expired_at).toISOString(), '2031-05-06T02:30:00.000Z', `stored expired_at ${after.expired_at}`)
    await rows.filter({ hasText: codes.second }).filter({ hasText: '2031-05-06 10:30:00' }).waitFor()
  })

  test('delete removes a share from the list at once', async () => {
    const rows = page.locator('tbody tr')
    await page.getByRole('button', { name: `删除 ${codes.first}` }).click()
    await rows.filter({ hasText: codes.first }).waitFor({ state: 'detached' })
    await page.getByText(/显示第 1 到 2 条，共 2 条/).waitFor()
    const left = (await listShares(await adminToken())).map((s) => s.code).sort()
    assert.deepEqual(left, [codes.second, codes.file].sort())
  })

  test('settings are saved with their units converted', async () => {
    await page.getByRole('link', { name: '系统设置' }).click()
    await page.waitForURL(/#\/admin\/settings$/)
    const size = page.getByLabel('上传大小限制')
    await size.waitFor()
    // Defaults: 10 MB and (0 seconds meaning) 7 days.
    assert.equal(await size.inputValue(), '10')
    const lifetime = page.getByLabel('最长保存时间')
    assert.equal(await lifetime.inputValue(), '7')

    await size.fill('20')
    await page.locator('.field', { has: size }).getByLabel('单位').selectOption('MB')
    await lifetime.fill('2')
    await page.locator('.field', { has: lifetime }).getByLabel('单位').selectOption({ label: '时' })
    await page.getByLabel('网站名称').fill('浏览器测试站')
    await page.getByRole('button', { name: '保存设置' }).click()
    await alertWithText(page, '保存成功').waitFor()

    // The password sent back unchanged still logs in.
    const token = await adminToken()
    const { detail } = (await api('GET', '/admin/config/get', { token })).data
    assert.equal(detail.uploadSize, 20971520)
    assert.equal(detail.max_save_seconds, 7200)
    assert.equal(detail.name, '浏览器测试站')

    // Reopened, the stored values show in their units again.
    await page.reload()
    await page.getByLabel('上传大小限制').waitFor()
    assert.equal(await page.getByLabel('上传大小限制').inputValue(), '20')
    assert.equal(await page.getByLabel('最长保存时间').inputValue(), '2')
    const lifeUnit = page.locator('.field', { has: page.getByLabel('最长保存时间') }).getByLabel('单位')
    assert.equal(await lifeUnit.evaluate((s) => s.selectedOptions[0].textContent.trim()), '时')
  })

  test('a 401 answer removes the token and leads to the login page', async () => {
    const fresh = await context.newPage()
    await fresh.goto('/#/login')
    await fresh.evaluate(() => localStorage.setItem('token', 'bogus.token.value'))
    errors.allow(/401 \(Unauthorized\)/)
    await fresh.goto('/#/admin/dashboard')
    await fresh.waitForURL(/#\/login$/)
    assert.equal(await fresh.evaluate(() => localStorage.getItem('token')), null)
    await fresh.getByLabel('管理员密码').waitFor()
    await fresh.close()
  })
})

function localInputValue(date) {
  // The browser's zone (Asia/Shanghai) has no daylight saving: UTC+8 throughout.
  const shifted = new Date(date.getTime() + 8 * 3600 * 1000)
  return shifted.toISOString().slice(0, 16)
}
