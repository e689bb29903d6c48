import { describe, expect, it } from 'vitest'
import { createI18n } from 'vue-i18n'
import zhCN from './zh-CN'
import enUS from './en-US'

type Tree = { [key: string]: string | Tree }

function leaves(tree: Tree, prefix = ''): Array<[string, string]> {
  return Object.entries(tree).flatMap(([k, v]) =>
    typeof v === 'string' ? [[prefix + k, v] as [string, string]] : leaves(v, `${prefix}${k}.`),
  )
}

const placeholders = (text: string) => [...text.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort()

describe('translation tables', () => {
  const zh = leaves(zhCN)
  const en = new Map(leaves(enUS))

  it('name the same placeholders in both languages', () => {
    const mismatched = zh.filter(([key, text]) => placeholders(text).join() !== placeholders(en.get(key) ?? '').join())
    expect(mismatched).toEqual([])
  })

  it('compile every message and fill its placeholders', () => {
    const i18n = createI18n({ legacy: false, locale: 'zh-CN', messages: { 'zh-CN': zhCN, 'en-US': enUS } })
    const broken: string[] = []
    for (const locale of ['zh-CN', 'en-US'] as const) {
      i18n.global.locale.value = locale
      for (const [key, text] of locale === 'zh-CN' ? zh : [...en]) {
        const params = Object.fromEntries(placeholders(text).map((p) => [p, `<${p}>`]))
        const out = i18n.global.t(key, params)
        if (out === key || /[{}]/.test(out)) broken.push(`${locale} ${key}`)
      }
    }
    expect(broken).toEqual([])
  })

  it('keep the user-facing Chinese texts of the send and retrieve pages verbatim', () => {
    const i18n = createI18n({ legacy: false, locale: 'zh-CN', messages: { 'zh-CN': zhCN } })
    const t = i18n.global.t
    expect(t('send.tooLarge', { size: '10MB' })).toBe('文件大小超过限制 (10MB)')
    expect(t('send.expireTooLong', { days: 7 })).toBe('过期时间不能超过7天')
    expect(t('send.chunkFailed', { index: 1 })).toBe('切片 1 上传失败')
    expect(t('send.success', { code: '12345' })).toBe('文件发送成功！取件码：12345')
    expect(t('retrieve.requestFailed', { error: '未知错误' })).toBe('取件失败，请稍后重试：未知错误')
    expect(t('fileManage.pageInfo', { first: 11, last: 20, total: 23 })).toBe('显示第 11 到 20 条，共 23 条')
  })
})
