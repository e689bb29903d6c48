import { existsSync, readFileSync } from 'node:fs'
import { fileURLToPath } from 'node:url'
import { describe, expect, it } from 'vitest'
import { ApiError, type Envelope } from '@/api/http'
import { translate, type Locale } from '@/i18n'
import { checkResult, settingsPayload, STORAGE_KEYS } from './storageSettings'

const MASK = '••••••••'
const speaking = (locale: Locale) => (key: Parameters<typeof translate>[1], params?: Parameters<typeof translate>[2]) =>
  translate(locale, key, params)

describe('the body of a save or a connection test', () => {
  const stored = {
    file_storage: 's3',
    s3_endpoint_url: 'http://127.0.0.1:1',
    s3_secret_access_key: MASK,
    aws_session_token: '',
    webdav_password: MASK,
    uploadSize: 1,
    uploadDailyBytes: 1,
    max_save_seconds: 1,
    admin_token: '',
    themesChoices: [{ name: '2024', key: 'themes/2024', author: 'x', version: '1' }],
  }

  it('sends the form as it stands: masks kept, the theme list left out, the units joined', () => {
    const body = settingsPayload(stored, {
      newPassword: '',
      storedToken: '',
      uploadSize: 10485760,
      uploadDailyBytes: 209715200,
      maxSaveSeconds: 7200,
    })
    expect(body).toEqual({
      file_storage: 's3',
      s3_endpoint_url: 'http://127.0.0.1:1',
      s3_secret_access_key: MASK,
      aws_session_token: '',
      webdav_password: MASK,
      uploadSize: 10485760,
      uploadDailyBytes: 209715200,
      max_save_seconds: 7200,
      admin_token: '',
    })
    expect(stored.themesChoices).toHaveLength(1)
    expect(stored.uploadSize).toBe(1)
  })

  it.each([
    ['a typed password is sent', 'new-secret', 'old-hash', 'new-secret'],
    ["an older server's hash goes back untouched", '', 'old-hash', 'old-hash'],
    ['nothing typed, nothing stored: empty', '', '', ''],
  ])('%s', (_name, newPassword, storedToken, expected) => {
    expect(settingsPayload(stored, { newPassword, storedToken, uploadSize: 0, uploadDailyBytes: 0, maxSaveSeconds: 0 }).admin_token).toBe(expected)
  })
})

describe('what a connection test or a refused save says', () => {
  const refused = (message: string, detail?: unknown) => new ApiError(400, 400, message, detail)
  const passed = (answer: Partial<Envelope>): Envelope => ({ code: 200, message: 'ok', ...answer })

  it.each([
    [
      "the store's reason follows the message",
      { error: refused('存储连接测试失败，设置未保存', 'connection refused') },
      'en-US',
      { ok: false, text: 'The storage connection test failed; the settings were not saved (connection refused)' },
    ],
    [
      'in Chinese',
      { error: refused('存储连接测试失败，设置未保存', 'HTTP 403 AccessDenied') },
      'zh-CN',
      { ok: false, text: '存储连接测试失败，设置未保存（HTTP 403 AccessDenied）' },
    ],
    [
      'a reason the client knows is translated too',
      { error: refused('存储连接测试失败，设置未保存', '存储配置不完整或不受支持') },
      'en-US',
      { ok: false, text: 'The storage connection test failed; the settings were not saved (The storage settings are incomplete or not supported)' },
    ],
    [
      'a refusal without a reason is the message alone',
      { error: refused('管理员密码至少需要6位') },
      'en-US',
      { ok: false, text: 'The administrator password needs at least 6 characters' },
    ],
    ['a detail that is no text is no reason', { error: refused('参数错误', { field: 'x' }) }, 'en-US', { ok: false, text: 'Invalid request' }],
    ['a server without the check', { error: new ApiError(404, 404, '') }, 'en-US', { ok: false, text: 'HTTP 404' }],
    ['passed, said in the detail', { answer: passed({ detail: '存储连接测试成功' }) }, 'en-US', { ok: true, text: 'The storage connection test succeeded' }],
    ['passed, said in the message', { answer: passed({ message: '存储连接测试成功' }) }, 'zh-CN', { ok: true, text: '存储连接测试成功' }],
    ['passed, said nothing', { answer: passed({}) }, 'en-US', { ok: true, text: 'The storage connection test succeeded' }],
  ] as const)('%s', (_name, outcome, locale, expected) => {
    expect(checkResult(outcome, speaking(locale))).toEqual(expected)
  })
})

// The keys the server builds a store from, as its fingerprint lists them.
const BACKENDS_CPP = fileURLToPath(new URL('../../../src/storage/backends.cpp', import.meta.url))

describe('storage fields', () => {
  it('cover every key the server builds a store from', (ctx) => {
    if (!existsSync(BACKENDS_CPP)) {
      console.warn('skipped: src/storage/backends.cpp does not exist, so the fields cannot be checked against it')
      ctx.skip()
    }
    const source = readFileSync(BACKENDS_CPP, 'utf8')
    const used = [...new Set([...source.matchAll(/"((?:s3|aws|webdav)_\w+)"/g)].map((m) => m[1]))]
    expect(used.length).toBeGreaterThan(0)
    expect(used.filter((key) => !STORAGE_KEYS.includes(key))).toEqual([])
  })
})
