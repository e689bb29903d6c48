import { describe, expect, it } from 'vitest'
import { locale } from '@/i18n'
import { ApiError, errorWithWait, parseRetryAfter, settle } from './http'

describe('Retry-After', () => {
  it.each([
    ['absent', null, undefined],
    ['seconds', '42', 42],
    ['seconds with spaces', ' 7 ', 7],
    ['fractions round up', '1.2', 2],
    ['garbage', 'soon', undefined],
    ['a date in the past waits no longer', 'Wed, 21 Oct 2015 07:28:00 GMT', 0],
  ])('%s', (_name, header, expected) => {
    expect(parseRetryAfter(header)).toBe(expected)
  })

  it('a date in the future counts the seconds to it', () => {
    const at = new Date(Date.now() + 30_000).toUTCString()
    const seconds = parseRetryAfter(at) ?? 0
    expect(seconds).toBeGreaterThanOrEqual(28)
    expect(seconds).toBeLessThanOrEqual(30)
  })
})

describe('refusals show what the server said', () => {
  locale.value = 'en-US'
  const envelope = (code: number, message: string) => JSON.stringify({ code, message })

  // [case, status, body, Retry-After, shown]
  it.each([
    ['a body too large', 413, envelope(413, '请求体过大'), null, 'The request is too large'],
    ['too many uploads at once, with the wait', 429, envelope(429, '同时进行的上传过多，请稍后再试'), '3', 'Too many uploads at once; please try again shortly (try again in 3 s)'],
    ['too many unfinished uploads', 429, envelope(429, '未完成的分片上传过多，请先完成或取消'), '60', 'Too many unfinished uploads; finish or cancel one first (try again in 60 s)'],
    ["the day's allowance", 507, envelope(507, '今日上传额度已用完，请明天再试'), null, "Today's upload allowance is used up; please try again tomorrow"],
    ['a bad digest', 400, envelope(400, '文件摘要格式错误'), null, 'The file digest is not valid'],
    ['a plain-text answer of the server', 413, '请求体过大\n', null, 'The request is too large'],
    ['a canned answer by its status', 413, '413 Payload Too Large', null, 'The request is too large'],
    ['an empty 507', 507, '', null, 'The server is out of storage space'],
    ['an empty 429 with its wait', 429, '', '5', 'Too many requests, please try again later (try again in 5 s)'],
    ['an unknown plain text is not shown', 418, '<html>teapot</html>', null, 'HTTP 418'],
  ])('%s', (_name, status, body, retryAfter, shown) => {
    let error: unknown
    try {
      settle(status, body, retryAfter)
    } catch (e) {
      error = e
    }
    expect(error).toBeInstanceOf(ApiError)
    expect(errorWithWait(error)).toBe(shown)
  })

  it('a success envelope passes', () => {
    expect(settle(200, JSON.stringify({ code: 200, message: 'ok', detail: { code: '12345' } }), null).detail).toEqual({ code: '12345' })
  })
})
