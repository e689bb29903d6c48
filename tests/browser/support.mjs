// Shared helpers of the browser tests: the real server in a fresh working
// folder, Debian's Chromium through playwright-core, and the administrator API.
import { spawn } from 'node:child_process'
import { cp, mkdir, mkdtemp, readFile, rm } from 'node:fs/promises'
import net from 'node:net'
import os from 'node:os'
import path from 'node:path'
import { fileURLToPath } from 'node:url'
import { chromium } from 'playwright-core'

const here = path.dirname(fileURLToPath(import.meta.url))

export const PORT = 29344
export const BASE = `http://127.0.0.1:${PORT}`
export const ADMIN_PASSWORD = 'admin-pass-1'
export const OUTPUT_DIR = path.join(here, 'output')
export const BINARY = path.resolve(here, process.env.STOWLY_BINARY || '../../build/stowly')

// The service's port is fixed; the suite runs its files one after another.
function portOpen(port) {
  return new Promise((resolve) => {
    const socket = net.connect({ host: '127.0.0.1', port })
    socket.once('connect', () => {
      socket.destroy()
      resolve(true)
    })
    socket.once('error', () => resolve(false))
  })
}

const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms))

async function waitFor(check, timeoutMs, what) {
  const deadline = Date.now() + timeoutMs
  while (Date.now() < deadline) {
    if (await check()) return
    await pause(50)
  }
  throw new Error(`timed out waiting for ${what}`)
}

/**
 * Starts the service in a new temporary working folder and waits for its port.
 * STOWLY_THEME_DIR, when set, is copied to themes/2024 first, so that a client
 * build not yet embedded into the binary can be tried.
 */
export async function startServer() {
  if (await portOpen(PORT)) {
    await waitFor(async () => !(await portOpen(PORT)), 20000, `port ${PORT} to be free`)
  }
  const workDir = await mkdtemp(path.join(os.tmpdir(), 'stowly-browser-'))
  if (process.env.STOWLY_THEME_DIR) {
    await mkdir(path.join(workDir, 'themes'), { recursive: true })
    await cp(path.resolve(process.env.STOWLY_THEME_DIR), path.join(workDir, 'themes', '2024'), { recursive: true })
  }
  let stderr = ''
  const child = spawn(BINARY, [], {
    cwd: workDir,
    env: { ...process.env, STOWLY_ADMIN_PASSWORD: ADMIN_PASSWORD },
    stdio: ['ignore', 'ignore', 'pipe'],
  })
  child.stderr.on('data', (d) => (stderr += d))
  let exited = false
  child.once('exit', () => (exited = true))
  const killOnExit = () => child.kill('SIGKILL')
  process.once('exit', killOnExit)

  try {
    await waitFor(async () => {
      if (exited) throw new Error(`stowly exited early:\n${stderr}`)
      return portOpen(PORT)
    }, 15000, `stowly on port ${PORT}`)
  } catch (error) {
    child.kill('SIGKILL')
    throw error
  }

  return {
    workDir,
    log: () => stderr,
    async stop() {
      process.removeListener('exit', killOnExit)
      if (!exited) {
        const done = new Promise((resolve) => child.once('exit', resolve))
        child.kill('SIGTERM')
        const timer = setTimeout(() => child.kill('SIGKILL'), 5000)
        await done
        clearTimeout(timer)
      }
      await rm(workDir, { recursive: true, force: true })
    },
  }
}

// Flags for Debian's Chromium. playwright-core adds "--headless" itself for
// headless: true, and gives every launch a fresh temporary --user-data-dir
// (it refuses one passed in args).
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
 * A new browser context in a time zone east of UTC (so local time and UTC
 * differ), Chinese, with clipboard access for the copy buttons.
 */
export async function newContext(browser, options = {}) {
  const context = await browser.newContext({
    baseURL: BASE,
    locale: 'zh-CN',
    timezoneId: 'Asia/Shanghai',
    viewport: { width: 1280, height: 800 },
    acceptDownloads: true,
    ...options,
  })
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: BASE })
  return context
}

/**
 * Collects the console errors and uncaught exceptions of every page of a
 * context. `allowed` lists patterns of errors a test provokes on purpose.
 */
export function watchErrors(context) {
  const errors = []
  const allowed = []
  const watch = (page) => {
    page.on('console', (msg) => {
      if (msg.type() === 'error') errors.push(`${page.url()}: console: ${msg.text()}`)
    })
    page.on('pageerror', (err) => errors.push(`${page.url()}: exception: ${err.message}`))
  }
  context.pages().forEach(watch)
  context.on('page', watch)
  return {
    allow(pattern) {
      allowed.push(pattern)
    },
    /** The errors not allowed, emptied after each call. */
    take() {
      const left = errors.filter((e) => !allowed.some((p) => p.test(e)))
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
  if (route !== '/') {
    await page.goto(`/#${route}`)
  }
}

/** An alert of the page holding exactly this text. */
export function alertWithText(page, text) {
  return page.locator('.alert-stack .alert').filter({ has: page.locator('.alert-text', { hasText: text }) })
}

// --- Administrator API -----------------------------------------------------

export async function api(method, urlPath, { token, json, form } = {}) {
  const headers = {}
  if (token) headers.Authorization = `Bearer ${token}`
  let body
  if (json !== undefined) {
    headers['Content-Type'] = 'application/json'
    body = JSON.stringify(json)
  } else if (form) {
    body = form
  }
  const res = await fetch(BASE + urlPath, { method, headers, body })
  const text = await res.text()
  let data
  try {
    data = JSON.parse(text)
  } catch {
    data = text
  }
  return { status: res.status, data }
}

export async function adminToken() {
  const { status, data } = await api('POST', '/admin/login', { json: { password: ADMIN_PASSWORD } })
  if (status !== 200 || !data?.detail?.token) throw new Error(`admin login failed: ${status} ${JSON.stringify(data)}`)
  return data.detail.token
}

/** Changes settings: the whole current settings object with `changes` applied. */
export async function updateSettings(changes) {
  const token = await adminToken()
  const current = await api('GET', '/admin/config/get', { token })
  if (current.status !== 200) throw new Error(`config get failed: ${current.status} ${JSON.stringify(current.data)}`)
  const next = { ...current.data.detail, ...changes }
  const res = await api('PATCH', '/admin/config/update', { token, json: next })
  if (res.status !== 200 || res.data?.code !== 200) throw new Error(`config update failed: ${res.status} ${JSON.stringify(res.data)}`)
}

/** Shares a text over the API; returns its pickup code. */
export async function shareTextByApi(text, expireValue = '1', expireStyle = 'day') {
  const form = new FormData()
  form.append('text', text)
  form.append('expire_value', expireValue)
  form.append('expire_style', expireStyle)
  const { status, data } = await api('POST', '/share/text/', { form })
  if (status !== 200) throw new Error(`text share failed: ${status} ${JSON.stringify(data)}`)
  return data.detail.code
}

/** Shares a file over the API; returns its pickup code. */
export async function shareFileByApi(name, bytes, expireValue = '1', expireStyle = 'day') {
  const form = new FormData()
  form.append('expire_value', expireValue)
  form.append('expire_style', expireStyle)
  form.append('file', new Blob([bytes]), name)
  const { status, data } = await api('POST', '/share/file/', { form })
  if (status !== 200) throw new Error(`file share failed: ${status} ${JSON.stringify(data)}`)
  return data.detail.code
}

export async function listShares(token) {
  const { status, data } = await api('GET', '/admin/file/list?page=1&size=100', { token })
  if (status !== 200) throw new Error(`file list failed: ${status} ${JSON.stringify(data)}`)
  return data.detail.data ?? []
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
  const file = await download.path()
  return readFile(file)
}

export async function screenshot(page, name) {
  await mkdir(OUTPUT_DIR, { recursive: true })
  await page.screenshot({ path: path.join(OUTPUT_DIR, `${name}.png`), fullPage: true })
}
