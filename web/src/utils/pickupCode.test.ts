import { describe, expect, it } from 'vitest'
import { ApiError } from '@/api/http'
import { asksForPassphrase, configuredLength, lengthAccepted, sendsByItself, worthRetrying } from './pickupCode'

describe('the site code length', () => {
  it.each([
    ['absent: the default', undefined, 5],
    ['eight', 8, 8],
    ['twelve', 12, 12],
    ['a number in text', '9', 9],
    ['too short', 4, 5],
    ['too long', 13, 5],
    ['a fraction', 6.5, 5],
    ['garbage', 'long', 5],
  ])('%s', (_name, value, expected) => {
    expect(configuredLength(value)).toBe(expected)
  })
})

describe('when a typed code goes', () => {
  // [case, code, site length, sends by itself, accepted on Enter]
  it.each([
    ['default: five sends', '12345', 5, true, true],
    ['default: four waits and is refused', '1234', 5, false, false],
    ['default: a permanent code sends', 'AB3CD', 5, true, true],
    ['default: six is no code of this site', '123456', 5, false, false],
    ['eight: five waits for Enter (a permanent code, or the start of one)', '12345', 8, false, true],
    ['eight: seven is refused', '1234567', 8, false, false],
    ['eight: eight sends', '12345678', 8, true, true],
    ['twelve: twelve letters and digits send', 'K7Q2M9X4B1ZT', 12, true, true],
  ])('%s', (_name, code, length, sends, accepted) => {
    expect(sendsByItself(code, length)).toBe(sends)
    expect(lengthAccepted(code, length)).toBe(accepted)
  })
})

describe('answers to a look-up', () => {
  const refusal = (status: number, message: string, detail?: unknown, retryAfter?: number) =>
    new ApiError(status, status, message, detail, retryAfter)

  // [case, error, asks for the passphrase, may go again unchanged]
  it.each([
    ['no such share', refusal(404, '文件不存在'), false, false],
    ['a share removed lately', refusal(404, '文件已过期'), false, false],
    ['passphrase needed', refusal(403, '需要提取口令', { passphrase_required: true }), true, false],
    ['a wrong passphrase', refusal(403, '提取口令错误'), false, false],
    ['403 without the flag', refusal(403, '需要提取口令', { passphrase_required: 'yes' }), false, false],
    ['limited with a wait', refusal(423, '请求次数过多，请稍后再试', undefined, 60), false, true],
    ['the whole site limited', refusal(429, '请求次数过多，请稍后再试'), false, true],
    ['storage unavailable', refusal(503, '存储服务暂时不可用', undefined, 5), false, true],
    ['no answer at all', new ApiError(0, 0, ''), false, true],
    ['the page failed to load a window', new Error('Failed to fetch dynamically imported module'), false, true],
  ])('%s', (_name, error, asks, again) => {
    expect(asksForPassphrase(error)).toBe(asks)
    expect(worthRetrying(error)).toBe(again)
  })
})
