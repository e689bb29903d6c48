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

export const useAlertStore = defineStore('alerts', () => {
  const alerts = ref<Alert[]>([])
  // Bumped whenever a modal window opens, so the alerts can be raised above it.
  const layer = ref(0)
  let nextId = 1

  function remove(id: number) {
    alerts.value = alerts.value.filter((a) => a.id !== id)
  }

  function show(type: AlertType, text: string) {
    const id = nextId++
    alerts.value.push({ id, type, text })
    layer.value++
    window.setTimeout(() => remove(id), ALERT_DURATION)
  }

  return {
    alerts,
    layer,
    raise: () => layer.value++,
    remove,
    success: (text: string) => show('success', text),
    error: (text: string) => show('error', text),
    warning: (text: string) => show('warning', text),
    info: (text: string) => show('info', text),
  }
})
