import { defineStore } from 'pinia'
import { ref } from 'vue'

export interface SendRecord {
  id: number
  code: string
  /** File name; empty for a text. */
  name: string
  size: number
  /** ISO instants. */
  createdAt: string
  /** When the share ends by time; null when it does not. */
  expiresAt: string | null
  /** Pickups it allows, for shares limited by count. */
  pickups: number | null
}

export interface ReceiveRecord {
  id: number
  code: string
  name: string
  size: number
  downloadUrl?: string
  content?: string
  date: string
}

export const SENT_KEY = 'sentHistory'
const SENT_LIMIT = 200

function readSent(): SendRecord[] {
  try {
    const parsed = JSON.parse(localStorage.getItem(SENT_KEY) ?? '[]') as unknown
    return Array.isArray(parsed) ? (parsed.filter((r) => r && typeof r.code === 'string') as SendRecord[]) : []
  } catch {
    return []
  }
}

/** The sender's history lives in local storage, newest first; received items last for the page. */
export const useRecordsStore = defineStore('records', () => {
  const sent = ref<SendRecord[]>(readSent())
  const received = ref<ReceiveRecord[]>([])

  function saveSent() {
    try {
      localStorage.setItem(SENT_KEY, JSON.stringify(sent.value))
    } catch {
      // Storage full or refused: the history still lasts for this page.
    }
  }

  function addSent(record: SendRecord) {
    sent.value = [record, ...sent.value.filter((r) => r.code !== record.code)].slice(0, SENT_LIMIT)
    saveSent()
  }

  function removeSent(id: number) {
    sent.value = sent.value.filter((r) => r.id !== id)
    saveSent()
  }

  function clearSent() {
    sent.value = []
    saveSent()
  }

  /** Adds a receive record, replacing an older one of the same code. */
  function addReceived(record: ReceiveRecord): ReceiveRecord {
    received.value = [record, ...received.value.filter((r) => r.code !== record.code)]
    return record
  }

  function removeReceived(id: number) {
    received.value = received.value.filter((r) => r.id !== id)
  }

  function clearReceived() {
    received.value = []
  }

  return { sent, received, addSent, removeSent, clearSent, addReceived, removeReceived, clearReceived }
})
