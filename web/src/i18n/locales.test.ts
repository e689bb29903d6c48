import { describe, expect, it } from 'vitest'
import zhCN from './zh-CN'
import enUS from './en-US'
import adminZhCN from './admin/zh-CN'
import adminEnUS from './admin/en-US'
import { initialLocale, interpolate, translate } from '.'
import './adminTexts'

type Tree = { [key: string]: string | Tree }

function leaves(tree: Tree, prefix = ''): Array<[string, string]> {
  return Object.entries(tree).flatMap(([k, v]) =>
    typeof v === 'string' ? [[prefix + k, v] as [string, string]] : leaves(v, `${prefix}${k}.`),
  )
}

const placeholders = (text: string) => [...text.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort()

describe('translation tables', () => {
  const zh = [...leaves(zhCN), ...leaves(adminZhCN)]
  const en = new Map([...leaves(enUS), ...leaves(adminEnUS)])

  it('name the same placeholders in both languages, and English has no Chinese left', () => {
    const mismatched = zh.filter(([key, text]) => placeholders(text).join() !== placeholders(en.get(key) ?? '').join())
    expect(mismatched).toEqual([])
    const untranslated = [...en].filter(([, text]) => /[\u4e00-\u9fff]/.test(text) && text !== '中文')
    expect(untranslated).toEqual([])
  })

  it('fill placeholders and leave unknown ones visible', () => {
    expect(translate('en-US', 'retrieve.lockedFor', { seconds: 42 })).toBe('Too many tries. Try again in 42 s')
    expect(translate('zh-CN', 'retrieve.lockedFor', { seconds: 42 })).toBe('尝试次数过多，42 秒后可再试')
    expect(interpolate('{a} and {b}', { a: 1 })).toBe('1 and {b}')
  })

  it("find the administrator's texts once their table has loaded", () => {
    expect(translate('en-US', 'settings.withReason', { message: 'Refused', reason: 'timeout' })).toBe('Refused (timeout)')
    expect(translate('zh-CN', 'files.pickupsLeft')).toBe('剩余次数')
  })
})

describe('first language', () => {
  it.each([
    ['a stored choice wins', 'en-US', ['zh-CN'], 'en-US'],
    ['Chinese browser', null, ['zh-TW', 'en'], 'zh-CN'],
    ['English before Chinese', null, ['en-GB', 'zh-CN'], 'en-US'],
    ['first known language counts', null, ['de-DE', 'zh-CN'], 'zh-CN'],
    ['nothing known: English', null, ['fr'], 'en-US'],
    ['garbage stored is ignored', 'xx', ['zh'], 'zh-CN'],
  ] as const)('%s', (_name, stored, languages, expected) => {
    expect(initialLocale(stored, languages)).toBe(expected)
  })
})
