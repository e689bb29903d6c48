import { defineStore } from 'pinia'
import { ref } from 'vue'
import type { PublicConfig } from '@/api/types'

const CONFIG_KEY = 'config'
const NOTIFY_KEY = 'notify'

function readStored(): PublicConfig {
  try {
    const parsed = JSON.parse(localStorage.getItem(CONFIG_KEY) ?? '{}') as unknown
    return parsed && typeof parsed === 'object' ? (parsed as PublicConfig) : {}
  } catch {
    return {}
  }
}

/** The public settings, as last stored under "config". */
export const useConfigStore = defineStore('config', () => {
  const config = ref<PublicConfig>(readStored())

  /** Re-reads the stored copy, as the send and retrieve pages do when they open. */
  function reload() {
    config.value = readStored()
  }

  function store(detail: PublicConfig) {
    localStorage.setItem(CONFIG_KEY, JSON.stringify(detail))
    config.value = detail
  }

  /** The notice text when it differs from the last one shown, and marks it shown. */
  function takeNewNotice(detail: PublicConfig): string | null {
    const title = detail.notify_title ?? ''
    const content = detail.notify_content ?? ''
    if (!title || !content) return null
    if (localStorage.getItem(NOTIFY_KEY) === title + content) return null
    localStorage.setItem(NOTIFY_KEY, title + content)
    return `${title}: ${content}`
  }

  return { config, reload, store, takeNewNotice }
})
