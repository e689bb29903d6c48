import { existsSync, readFileSync } from 'node:fs'
import { fileURLToPath } from 'node:url'
import { describe, expect, it } from 'vitest'
import { translate } from '@/i18n'
import { SERVER_MESSAGES, matchServerMessage, normalizePattern, serverText } from './messages'

// The server's client-facing texts, one `inline constexpr std::string_view kName = "…";` a line.
const MESSAGES_HPP = fileURLToPath(new URL('../../../src/common/messages.hpp', import.meta.url))

function serverMessages(source: string): string[] {
  const found: string[] = []
  for (const m of source.matchAll(/inline\s+constexpr\s+std::string_view\s+k\w+\s*=\s*"((?:[^"\\]|\\.)*)"\s*;/g)) {
    found.push(JSON.parse(`"${m[1]}"`) as string)
  }
  return found
}

describe('server messages', () => {
  const known = new Set(Object.keys(SERVER_MESSAGES).map(normalizePattern))

  it('cover every text in src/common/messages.hpp', (ctx) => {
    if (!existsSync(MESSAGES_HPP)) {
      console.warn('skipped: src/common/messages.hpp does not exist yet, so the table cannot be checked against it')
      ctx.skip()
    }
    const texts = serverMessages(readFileSync(MESSAGES_HPP, 'utf8'))
    expect(texts.length).toBeGreaterThan(0)
    const missing = texts.filter((text) => !known.has(normalizePattern(text)))
    expect(missing, `texts of messages.hpp with no entry in SERVER_MESSAGES`).toEqual([])
  })

  it.each([
    ['plain text', '文件不存在', 'en-US', 'No share with this code'],
    ['placeholders become values', '分片大小超过声明值: 最大 5242880, 实际 6000000', 'en-US', 'A chunk is larger than announced: at most 5242880, got 6000000'],
    ['a formatted number', '文件大小超过限制，最大为 10.00 MB', 'en-US', 'The file is larger than the limit of 10.00 MB'],
    ['Chinese page keeps Chinese', '请求次数过多，请稍后再试', 'zh-CN', '请求次数过多，请稍后再试'],
    ['unknown text shown raw', '某个新的错误', 'en-US', '某个新的错误'],
  ] as const)('%s', (_name, text, locale, expected) => {
    expect(serverText(text, (key, params) => translate(locale, key, params))).toBe(expected)
  })

  it('prefers an exact text over a pattern that also matches', () => {
    expect(matchServerMessage('限制最长时间为 7天，可换用其他方式')?.key).toBe('server.lifetimeTooLong')
    expect(matchServerMessage('限制最长时间为 3小时，可换用其他方式')?.key).toBe('server.lifetimeTooLong')
  })

  it('reads the declarations of a header', () => {
    const sample = [
      'inline constexpr std::string_view kA = "文件不存在";',
      'inline constexpr std::string_view kB = "最大 {:.2f} MB \\"x\\"";',
      'constexpr int kNot = 1;',
    ].join('\n')
    expect(serverMessages(sample)).toEqual(['文件不存在', '最大 {:.2f} MB "x"'])
  })
})
