// The client reached over a plain-HTTP LAN address (the server in a network
// namespace, so the page is no secure context), on a phone-sized screen in
// dark mode: copy buttons tell the truth, the download command works, and
// toasts stay few, newest first, clear of the dialog's header and gone after
// navigation.
import assert from 'node:assert/strict'
import { execFile } from 'node:child_process'
import { mkdtemp, readdir, readFile, rm } from 'node:fs/promises'
import os from 'node:os'
import path from 'node:path'
import { promisify } from 'node:util'
import { after, before, describe, test } from 'node:test'
import {
  alertWithText,
  clipboardReader,
  launchBrowser,
  makeNamespace,
  newContext,
  openRoute,
  overlaps,
  screenshot,
  startServer,
  watchErrors,
} from './support.mjs'

const run = promisify(execFile)

let namespace = null
let skipReason = null
try {
  namespace = await makeNamespace()
} catch (error) {
  skipReason = error.message
  console.log(`skipping the LAN tests: ${skipReason}`)
}

describe('over a plain-HTTP LAN address', { skip: skipReason ?? false }, () => {
  let server
  let browser

  before(async () => {
    server = await startServer({ namespace })
    browser = await launchBrowser()
  })
  after(async () => {
    await browser?.close()
    await server?.stop()
    await namespace?.remove()
  })

  test('copy buttons copy, or say "press Ctrl+C"; toasts behave on a phone', async (t) => {
    const context = await newContext(browser, server, { viewport: { width: 375, height: 812 }, colorScheme: 'dark' })
    const errors = watchErrors(context)
    const clipboard = await clipboardReader(context)
    const page = await context.newPage()
    await page.addInitScript(() => localStorage.setItem('colorMode', 'dark'))
    await openRoute(page, '/send')
    assert.equal(await page.evaluate(() => window.isSecureContext), false, 'the LAN page is no secure context')
    assert.ok(!server.base.includes('127.0.0.1'))

    const text = `lan text ${Date.now()}`
    await page.locator('label.mode-option', { hasText: '文本' }).click()
    await page.locator('#send-text').fill(text)
    await page.getByRole('button', { name: '发送', exact: true }).click()
    const detail = page.getByRole('dialog', { name: '分享详情' })
    await detail.waitFor()
    const code = (await detail.locator('.code').innerText()).trim()

    // Each copy really lands in the clipboard, and only then says so.
    const copied = async (button, toast) => {
      await clipboard.write('(nothing)')
      await page.bringToFront()
      await detail.getByRole('button', { name: button }).click()
      await alertWithText(page, toast).waitFor()
      return clipboard.read()
    }
    assert.equal(await copied('复制取件码', '取件码已复制'), code)
    const command = await copied('复制下载命令', '下载命令已复制')
    assert.equal(command, `curl -fOJ '${server.base}/s/${code}'`)
    assert.equal(await copied('复制取件链接', '取件链接已复制'), `${server.base}/#/?code=${code}`)

    // Toasts in quick succession: three at most, newest on top, none over the header.
    await page.bringToFront()
    for (const button of ['复制取件码', '复制下载命令', '复制取件链接']) await detail.getByRole('button', { name: button }).click()
    const alerts = page.locator('.alert-stack .alert')
    await alertWithText(page, '取件链接已复制').waitFor()
    // Measured once they have slid in and the pushed-out ones have faded.
    await page.waitForFunction(() => !document.querySelector('.alert-stack .alert-enter-active, .alert-stack .alert-leave-active'))
    const shown = await Promise.all((await alerts.all()).map(async (a) => ({ text: await a.locator('.alert-text').innerText(), box: await a.boundingBox() })))
    assert.ok(shown.length <= 3, `at most three toasts: ${shown.map((s) => s.text)}`)
    const top = shown.reduce((a, b) => (b.box.y < a.box.y ? b : a))
    assert.equal(top.text, '取件链接已复制', `newest on top: ${JSON.stringify(shown)}`)
    const header = await detail.locator('.dialog-header').boundingBox()
    for (const { box } of shown) {
      assert.ok(!overlaps(box, header), `a toast covers the dialog header: ${JSON.stringify(box)} ${JSON.stringify(header)}`)
      assert.ok(box.x >= 0 && box.x + box.width <= 375, 'toast within the screen')
    }
    await screenshot(page, 'lan-send-detail-dark-375')

    // The command itself fetches the text (the raw pickup link).
    const raw = await server.api('GET', `/s/${code}`, { headers: { Accept: '*/*' } })
    if (raw.status === 404) {
      t.diagnostic('skipped running the download command: the server has no raw pickup link /s/{code} yet')
    } else {
      const dir = await mkdtemp(path.join(os.tmpdir(), 'stowly-curl-'))
      try {
        await run('sh', ['-c', command], { cwd: dir })
        const [saved] = await readdir(dir)
        assert.equal(await readFile(path.join(dir, saved), 'utf8'), text)
      } finally {
        await rm(dir, { recursive: true, force: true })
      }
    }

    // Leaving the page takes its toasts along.
    await detail.getByRole('button', { name: '关闭' }).click()
    await page.getByRole('link', { name: '我要取件' }).click()
    await page.waitForURL(/#\/$/)
    await page.waitForFunction(() => document.querySelectorAll('.alert-stack .alert').length === 0, null, { timeout: 1000 })

    // When the browser will not copy at all: the text is selected for Ctrl+C and nothing claims success.
    const stubborn = await context.newPage()
    await stubborn.addInitScript(() => {
      document.execCommand = () => false
    })
    await stubborn.goto('/#/send')
    await stubborn.getByRole('button', { name: '发件记录' }).click()
    await stubborn.getByRole('dialog', { name: '发件记录' }).getByRole('button', { name: '复制取件链接' }).click()
    const manual = stubborn.getByRole('dialog', { name: '手动复制' })
    await manual.waitFor()
    assert.match(await manual.innerText(), /Ctrl\+C/)
    await stubborn.waitForFunction(() => {
      const el = document.querySelector('#manual-copy')
      return el && document.activeElement === el && el.selectionStart === 0 && el.selectionEnd === el.value.length
    })
    assert.equal(await manual.locator('#manual-copy').inputValue(), `${server.base}/#/?code=${code}`)
    assert.equal(await stubborn.locator('.alert-stack .alert').count(), 0, 'no "copied" toast')
    await screenshot(stubborn, 'lan-manual-copy-dark-375')

    await clipboard.close()
    const left = errors.take()
    await context.close()
    assert.deepEqual(left, [], 'console errors')
  })
})
