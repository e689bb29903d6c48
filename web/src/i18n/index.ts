// A small typed translator: the two tables share one shape, so a key missing
// from either, or a key that does not exist, fails type checking. The
// administrator's texts are a table of their own that loads with those pages
// (./adminTexts).
import { ref, shallowRef } from 'vue'
import zhCN, { type MessageSchema } from './zh-CN'
import enUS from './en-US'
import type { AdminSchema } from './admin/zh-CN'

export type Locale = 'zh-CN' | 'en-US'
export const LOCALES: ReadonlyArray<{ value: Locale; label: string }> = [
  { value: 'zh-CN', label: '中文' },
  { value: 'en-US', label: 'English' },
]
const STORAGE_KEY = 'locale'

type Leaves<T, P extends string = ''> = {
  [K in keyof T & string]: T[K] extends string ? `${P}${K}` : Leaves<T[K], `${P}${K}.`>
}[keyof T & string]

export type MessageKey = Leaves<MessageSchema & AdminSchema>
export type Params = Record<string, string | number>

const TABLES: Record<Locale, MessageSchema> = { 'zh-CN': zhCN, 'en-US': enUS }
// Tables added by modules loaded later; a ref, so that text shown before one
// arrived follows it.
const added = shallowRef<ReadonlyArray<Record<Locale, object>>>([])

/** Adds the tables of pages that load later (see ./adminTexts). */
export function addTables(tables: Record<Locale, object>): void {
  added.value = [...added.value, tables]
}

/** The stored choice, else the browser's language (Chinese for any zh-*, English otherwise). */
export function initialLocale(stored: string | null, languages: readonly string[]): Locale {
  if (stored === 'zh-CN' || stored === 'en-US') return stored
  for (const lang of languages) {
    const l = lang.toLowerCase()
    if (l.startsWith('zh')) return 'zh-CN'
    if (l.startsWith('en')) return 'en-US'
  }
  return 'en-US'
}

function browserLanguages(): readonly string[] {
  if (typeof navigator === 'undefined') return []
  return navigator.languages?.length ? navigator.languages : [navigator.language || '']
}

function readStored(): string | null {
  try {
    return localStorage.getItem(STORAGE_KEY)
  } catch {
    return null
  }
}

export const locale = ref<Locale>(initialLocale(readStored(), browserLanguages()))
if (typeof document !== 'undefined') {
  document.documentElement.lang = locale.value
  // The first visit's language is kept like a choice.
  try {
    if (!readStored()) localStorage.setItem(STORAGE_KEY, locale.value)
  } catch {
    // Storage refused: the browser's language decides again next time.
  }
}

export function lookup(table: object, key: string): string | undefined {
  let node: unknown = table
  for (const part of key.split('.')) {
    if (!node || typeof node !== 'object') return undefined
    node = (node as Record<string, unknown>)[part]
  }
  return typeof node === 'string' ? node : undefined
}

export function interpolate(text: string, params?: Params): string {
  if (!params) return text
  return text.replace(/\{(\w+)\}/g, (whole, name: string) => (name in params ? String(params[name]) : whole))
}

export function translate(loc: Locale, key: MessageKey, params?: Params): string {
  let text = lookup(TABLES[loc], key)
  for (const tables of added.value) text ??= lookup(tables[loc], key)
  return interpolate(text ?? key, params)
}

/** Translates in the current language; reading `locale` makes templates follow a switch. */
export function t(key: MessageKey, params?: Params): string {
  return translate(locale.value, key, params)
}

export function setLocale(next: Locale): void {
  locale.value = next
  try {
    localStorage.setItem(STORAGE_KEY, next)
  } catch {
    // Private modes may refuse storage; the choice then lasts for this page.
  }
  document.documentElement.lang = next
}

export function useI18n() {
  return { t, locale }
}
