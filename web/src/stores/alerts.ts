import { defineStore } from 'pinia'
import { ref } from 'vue'

export type AlertType = 'success' | 'error' | 'warning' | 'info'

export interface Alert {
  id: number
  type: AlertType
  text: string
}

/** How long an alert stays, matching its shrinking bar. */
export const ALERT_DURATION = 5000
/** More than this and the oldest go: a pile of toasts helps nobody. */
export const MAX_ALERTS = 3

export const useAlertStore = defineStore('alerts', () => {
  // Newest first.
  const alerts = ref<Alert[]>([])
  // Open modal windows; while one is open the alerts move clear of its header.
  const dialogs = ref(0)
  // Text that could not be copied by script, offered for Ctrl+C.
  const manualCopy = ref<string | null>(null)
  let nextId = 1

  function remove(id: number) {
    alerts.value = alerts.value.filter((a) => a.id !== id)
  }

  function show(type: AlertType, text: string) {
    const id = nextId++
    alerts.value = [{ id, type, text }, ...alerts.value.filter((a) => a.text !== text)].slice(0, MAX_ALERTS)
    window.setTimeout(() => remove(id), ALERT_DURATION)
  }

  return {
    alerts,
    dialogs,
    manualCopy,
    remove,
    clear: () => (alerts.value = []),
    dialogOpened: () => dialogs.value++,
    dialogClosed: () => (dialogs.value = Math.max(0, dialogs.value - 1)),
    success: (text: string) => show('success', text),
    error: (text: string) => show('error', text),
    warning: (text: string) => show('warning', text),
    info: (text: string) => show('info', text),
  }
})
