// Shared helpers of the browser tests: the real server in a fresh folder (on
// loopback, or on a LAN-like address in a network namespace), Debian's
// Chromium through playwright-core, and the service's API.
import { execFile, spawn } from 'node:child_process'
import { cp, mkdir, mkdtemp, readFile, rm } from 'node:fs/promises'
import http from 'node:http'
import net from 'node:net'
import os from 'node:os'
import path from 'node:path'
import { fileURLToPath } from 'node:url'
import { promisify } from 'node:util'
import { chromium } from 'playwright-core'

const run = promisify(execFile)
const here = path.dirname(fileURLToPath(import.meta.url))

export const ADMIN_PASSWORD = 'admin-pass-1'
export const OUTPUT_DIR = path.join(here, 'output')
export const BINARY = path.resolve(here, process.env.STOWLY_BINARY || '../../build/stowly')
export const JSQR = path.join(here, 'node_modules', 'jsqr', 'dist', 'jsQR.js')

function portOpen(host, port) {
  return new Promise((resolve) => {
    const socket = net.connect({ host, port })
    socket.once('connect', () => {
      socket.destroy()
      resolve(true)
    })
    socket.once('error', () => resolve(false))
  })
}

const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms))

/** Polls a condition that no event reports (a port opening in another process). */
async function waitFor(check, timeoutMs, what) {
  const deadline = Date.now() + timeoutMs
  while (Date.now() < deadline) {
    if (await check()) return
    await pause(50)
  }
  throw new Error(`timed out waiting for ${what}`)
}

// --- Network namespace -------------------------------------------------------

/**
 * A network namespace joined to this one by a veth pair, so that the server
 * has an address that is not loopback: pages from it are no secure context,
 * as on a plain-HTTP LAN. Throws with the reason when it cannot be made.
 */
export async function makeNamespace() {
  const id = process.pid % 60000
  const name = `stw${id}`
  const octet = 16 + (id % 200)
  const hostAddr = `10.213.${octet}.1`
  const nsAddr = `10.213.${octet}.2`
  const steps = [
    ['netns', 'add', name],
    ['link', 'add', `stwh${id}`, 'type', 'veth', 'peer', 'name', `stwn${id}`],
    ['link', 'set', `stwn${id}`, 'netns', name],
    ['addr', 'add', `${hostAddr}/30`, 'dev', `stwh${id}`],
    ['link', 'set', `stwh${id}`, 'up'],
    ['netns', 'exec', name, 'ip', 'addr', 'add', `${nsAddr}/30`, 'dev', `stwn${id}`],
    ['netns', 'exec', name, 'ip', 'link', 'set', `stwn${id}`, 'up'],
    ['netns', 'exec', name, 'ip', 'link', 'set', 'lo', 'up'],
  ]
  const remove = async () => {
    await run('ip', ['netns', 'del', name]).catch(() => undefined)
    await run('ip', ['link', 'del', `stwh${id}`]).catch(() => undefined)
  }
  await remove()
  try {
    for (const args of steps) await run('ip', args)
  } catch (error) {
    await remove()
    throw new Error(`cannot make a network namespace: ${(error.stderr || error.message || '').trim()}`)
  }
  return { name, hostAddr, nsAddr, remove }
}

// --- The server ---------------------------------------------------------------

/**
 * Starts the service with its own data folder: `--listen HOST:0 --data DIR`,
 * the port read from its "服务监听地址：HOST:PORT" line. With `namespace`, it runs
 * inside it on the namespace's address. STOWLY_THEME_DIR, when set, is copied
 * to DIR/themes/2024 first, so a client build not yet embedded can be tried.
 */
export async function startServer({ namespace = null, env = {} } = {}) {
  const host = namespace ? namespace.nsAddr : '127.0.0.1'
  const workDir = await mkdtemp(path.join(os.tmpdir(), 'stowly-browser-'))
  const dataDir = path.join(workDir, 'data')
  await mkdir(path.join(dataDir, 'local'), { recursive: true })
  if (process.env.STOWLY_THEME_DIR) {
    await cp(path.resolve(process.env.STOWLY_THEME_DIR), path.join(dataDir, 'themes', '2024'), { recursive: true })
  }
  const args = ['--listen', `${host}:0`, '--data', dataDir]
  const [command, argv] = namespace ? ['ip', ['netns', 'exec', namespace.name, BINARY, ...args]] : [BINARY, args]

  let stderr = ''
  const child = spawn(command, argv, {
    cwd: workDir,
    env: { ...process.env, STOWLY_ADMIN_PASSWORD: ADMIN_PASSWORD, ...env },
    stdio: ['ignore', 'ignore', 'pipe'],
  })
  let exited = false
  const exit = new Promise((resolve) => child.once('exit', resolve))
  child.once('exit', () => (exited = true))
  const killOnExit = () => child.kill('SIGKILL')
  process.once('exit', killOnExit)

  const announced = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`stowly did not announce its address:\n${stderr}`)), 15000)
    child.stderr.on('data', (d) => {
      stderr += d
      const m = /服务监听地址：\[?([^\s\]]+?)\]?:(\d+)/.exec(stderr)
      if (m) {
        clearTimeout(timer)
        resolve(Number(m[2]))
      }
    })
    exit.then(() => {
      clearTimeout(timer)
      reject(new Error(`stowly exited early:\n${stderr}`))
    })
  })

  let port
  try {
    port = await announced
    await waitFor(async () => {
      if (exited) throw new Error(`stowly exited early:\n${stderr}`)
      return portOpen(host, port)
    }, 15000, `stowly on ${host}:${port}`)
  } catch (error) {
    child.kill('SIGKILL')
    process.removeListener('exit', killOnExit)
    await exit
    await rm(workDir, { recursive: true, force: true })
    throw error
  }

  const base = `http://${host}:${port}`
  return {
    base,
    host,
    port,
    workDir,
    dataDir,
    log: () => stderr,
    ...apiFor(base),
    async stop() {
      process.removeListener('exit', killOnExit)
      if (!exited) {
        child.kill('SIGTERM')
        const timer = setTimeout(() => child.kill('SIGKILL'), 5000)
        await exit
        clearTimeout(timer)
      }
      await rm(workDir, { recursive: true, force: true })
    },
  }
}

// --- Chromium -----------------------------------------------------------------

// Flags for Debian's Chromium. playwright-core adds "--headless" itself for
// headless: true, and gives every launch a fresh temporary --user-data-dir.
export const CHROMIUM_ARGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
]

export function launchBrowser() {
  return chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: CHROMIUM_ARGS })
}

/**
 * A new browser context for a server: a time zone east of UTC (so local time
 * and UTC differ), Chinese unless told otherwise.
 */
export async function newContext(browser, server, options = {}) {
  const context = await browser.newContext({
    baseURL: server.base,
    locale: 'zh-CN',
    timezoneId: 'Asia/Shanghai',
    viewport: { width: 1280, height: 800 },
    acceptDownloads: true,
    ...options,
  })
  // Only a secure context (loopback here) can be granted clipboard access.
  if (new URL(server.base).hostname === '127.0.0.1') {
    await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: server.base })
  }
  return context
}

/**
 * Collects the console errors and uncaught exceptions of every page of a
 * context (a CSP violation is one). `allow` takes patterns of errors a test
 * provokes on purpose.
 */
export function watchErrors(context) {
  const errors = []
  const allowed = []
  const allowedAlways = []
  const watch = (page) => {
    page.on('console', (msg) => {
      if (msg.type() === 'error') errors.push(`${page.url()}: console: ${msg.text()}`)
    })
    page.on('pageerror', (err) => errors.push(`${page.url()}: exception: ${err.message}`))
  }
  context.pages().forEach(watch)
  context.on('page', watch)
  return {
    /** Allows errors like this until the next take(), or for good with `always`. */
    allow(pattern, { always = false } = {}) {
      ;(always ? allowedAlways : allowed).push(pattern)
    },
    /** The errors not allowed, emptied after each call. */
    take() {
      const left = errors.filter((e) => ![...allowed, ...allowedAlways].some((p) => p.test(e)))
      errors.length = 0
      allowed.length = 0
      return left
    },
  }
}

/** Visits "/" first so that the client stores the public settings, then the route. */
export async function openRoute(page, route) {
  await page.goto('/')
  await page.waitForFunction(() => localStorage.getItem('config') !== null)
  if (route !== '/') await page.goto(`/#${route}`)
}

/** The newest alert of the page holding this text (an older one may still be fading out). */
export function alertWithText(page, text) {
  return page.locator('.alert-stack .alert').filter({ has: page.locator('.alert-text', { hasText: text }) }).first()
}

/**
 * Decodes the QR image of a page element with jsQR. The decoding runs in a
 * blank page of its own: the site's CSP rightly refuses injected scripts.
 */
export async function decodeQr(page, locator) {
  const src = await locator.getAttribute('src')
  const scratch = await page.context().newPage()
  try {
    await scratch.setContent('<!doctype html><title>qr</title>')
    await scratch.addScriptTag({ path: JSQR })
    return await scratch.evaluate(async (url) => {
      const img = new Image()
      img.src = url
      await img.decode()
      const size = 400
      const canvas = document.createElement('canvas')
      canvas.width = size
      canvas.height = size
      const ctx = canvas.getContext('2d')
      ctx.fillStyle = '#fff'
      ctx.fillRect(0, 0, size, size)
      ctx.imageSmoothingEnabled = false
      ctx.drawImage(img, 20, 20, size - 40, size - 40)
      const data = ctx.getImageData(0, 0, size, size)
      return window.jsQR(data.data, size, size)?.data ?? null
    }, src)
  } finally {
    await scratch.close()
  }
}

/**
 * A loopback page from which the browser's clipboard can be read (a secure
 * context), for checking what a LAN page really copied.
 */
export async function clipboardReader(browserContext) {
  const server = http.createServer((_req, res) => res.end('<!doctype html><title>clipboard</title>'))
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve))
  const origin = `http://127.0.0.1:${server.address().port}`
  await browserContext.grantPermissions(['clipboard-read', 'clipboard-write'], { origin })
  const page = await browserContext.newPage()
  await page.goto(origin)
  return {
    async read() {
      await page.bringToFront()
      return page.evaluate(() => navigator.clipboard.readText())
    },
    async write(text) {
      await page.bringToFront()
      await page.evaluate((t) => navigator.clipboard.writeText(t), text)
    },
    async close() {
      await page.close()
      await new Promise((resolve) => server.close(resolve))
    },
  }
}

// --- The service's API --------------------------------------------------------

function apiFor(base) {
  async function api(method, urlPath, { token, json, form, headers: extra = {} } = {}) {
    const headers = { ...extra }
    if (token) headers.Authorization = `Bearer ${token}`
    let body
    if (json !== undefined) {
      headers['Content-Type'] = 'application/json'
      body = JSON.stringify(json)
    } else if (form) {
      body = form
    }
    const res = await fetch(base + urlPath, { method, headers, body, redirect: 'manual' })
    const text = await res.text()
    let data
    try {
      data = JSON.parse(text)
    } catch {
      data = text
    }
    return { status: res.status, data, headers: res.headers }
  }

  async function adminToken() {
    const { status, data } = await api('POST', '/admin/login', { json: { password: ADMIN_PASSWORD } })
    if (status !== 200 || !data?.detail?.token) throw new Error(`admin login failed: ${status} ${JSON.stringify(data)}`)
    return data.detail.token
  }

  async function getSettings(token) {
    const res = await api('GET', '/admin/config/get', { token: token ?? (await adminToken()) })
    if (res.status !== 200) throw new Error(`config get failed: ${res.status} ${JSON.stringify(res.data)}`)
    return res.data.detail
  }

  return {
    api,
    adminToken,
    getSettings,

    /** Changes settings: the whole current settings object with `changes` applied. */
    async updateSettings(changes) {
      const token = await adminToken()
      const current = await getSettings(token)
      const next = { ...current, ...changes }
      // Newer servers show no password; older ones take their stored hash back unchanged.
      if (!next.admin_token) next.admin_token = ''
      const res = await api('PATCH', '/admin/config/update', { token, json: next })
      if (res.status !== 200 || res.data?.code !== 200) throw new Error(`config update failed: ${res.status} ${JSON.stringify(res.data)}`)
    },

    /** Shares a text over the API (with a pickup passphrase when given); returns its pickup code. */
    async shareText(text, expireValue = '1', expireStyle = 'day', passphrase = '') {
      const form = new FormData()
      form.append('text', text)
      form.append('expire_value', expireValue)
      form.append('expire_style', expireStyle)
      if (passphrase) form.append('passphrase', passphrase)
      const { status, data } = await api('POST', '/share/text/', { form })
      if (status !== 200) throw new Error(`text share failed: ${status} ${JSON.stringify(data)}`)
      return data.detail.code
    },

    /** Shares a file over the API; returns its pickup code. */
    async shareFile(name, bytes, expireValue = '1', expireStyle = 'day') {
      const form = new FormData()
      form.append('expire_value', expireValue)
      form.append('expire_style', expireStyle)
      form.append('file', new Blob([bytes]), name)
      const { status, data } = await api('POST', '/share/file/', { form })
      if (status !== 200) throw new Error(`file share failed: ${status} ${JSON.stringify(data)}`)
      return data.detail.code
    },

    async listShares(token, keyword = '') {
      const q = `/admin/file/list?page=1&size=100&keyword=${encodeURIComponent(keyword)}`
      const { status, data } = await api('GET', q, { token: token ?? (await adminToken()) })
      if (status !== 200) throw new Error(`file list failed: ${status} ${JSON.stringify(data)}`)
      return data.detail.data ?? []
    },
  }
}

// --- Odds and ends ------------------------------------------------------------

/**
 * The requests a page sends, in order. `settle()` sends a marker request from
 * the page and waits for it: whatever the page sent before is recorded by
 * then, so a count read afterwards also says that nothing more went out.
 */
export function recordRequests(page) {
  const seen = []
  let marks = 0
  page.on('request', (r) => seen.push(r))
  return {
    /** The requests so far to this path (no query), or to the paths a RegExp matches. */
    to: (path) => seen.filter((r) => (path instanceof RegExp ? path.test(new URL(r.url()).pathname) : new URL(r.url()).pathname === path)),
    clear: () => (seen.length = 0),
    async settle() {
      const mark = `/robots.txt?mark=${++marks}`
      const arrived = page.waitForRequest((r) => r.url().endsWith(mark))
      await page.evaluate((m) => fetch(m).then((r) => r.text()), mark)
      await arrived
    },
  }
}

/** Deterministic, incompressible test bytes. */
export function testBytes(size, seed = 1) {
  const out = Buffer.alloc(size)
  let x = seed >>> 0 || 1
  for (let i = 0; i < size; i++) {
    // xorshift32
    x ^= x << 13
    x >>>= 0
    x ^= x >>> 17
    x ^= x << 5
    x >>>= 0
    out[i] = x & 0xff
  }
  return out
}

/** The next download of any page of the context (a new tab's download is reported on its opener). */
export function nextDownload(context) {
  return new Promise((resolve) => {
    const hook = (page) => page.once('download', resolve)
    context.pages().forEach(hook)
    context.on('page', hook)
  })
}

export async function readDownload(download) {
  return readFile(await download.path())
}

export async function screenshot(page, name) {
  await mkdir(OUTPUT_DIR, { recursive: true })
  await page.screenshot({ path: path.join(OUTPUT_DIR, `${name}.png`), fullPage: true })
}

/** Whether two boxes overlap. */
export function overlaps(a, b) {
  return !!a && !!b && a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height
}
