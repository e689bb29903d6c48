import { defineStore } from 'pinia'
import { ref } from 'vue'

export type ColorMode = 'light' | 'dark' | 'system'
const STORAGE_KEY = 'colorMode'
const ORDER: ColorMode[] = ['light', 'dark', 'system']

export const useColorModeStore = defineStore('colorMode', () => {
  const stored = localStorage.getItem(STORAGE_KEY)
  const mode = ref<ColorMode>(stored === 'light' || stored === 'dark' || stored === 'system' ? stored : 'system')
  const media = window.matchMedia?.('(prefers-color-scheme: dark)')

  function apply() {
    const dark = mode.value === 'dark' || (mode.value === 'system' && !!media?.matches)
    document.documentElement.classList.toggle('dark', dark)
    document.documentElement.style.colorScheme = dark ? 'dark' : 'light'
  }

  media?.addEventListener?.('change', apply)
  apply()

  function cycle() {
    mode.value = ORDER[(ORDER.indexOf(mode.value) + 1) % ORDER.length]
    localStorage.setItem(STORAGE_KEY, mode.value)
    apply()
  }

  return { mode, cycle }
})
