import { defineStore } from 'pinia'
import { ref } from 'vue'

export interface SendRecord {
  id: number
  filename: string
  date: string
  size: string
  expiration: string
  retrieveCode: string
}

export interface ReceiveRecord {
  id: number
  code: string
  filename: string
  size: string
  downloadUrl?: string
  content?: string
  date: string
}

/** Send and receive records of this page's lifetime; a reload empties them. */
export const useRecordsStore = defineStore('records', () => {
  const sent = ref<SendRecord[]>([])
  const received = ref<ReceiveRecord[]>([])

  function addSent(record: SendRecord) {
    sent.value.unshift(record)
  }

  /** Adds a receive record unless one with the same code exists; returns the record kept. */
  function addReceived(record: ReceiveRecord): ReceiveRecord {
    const existing = received.value.find((r) => r.code === record.code)
    if (existing) {
      // Keep the record but take the fresh download key.
      if (record.downloadUrl) existing.downloadUrl = record.downloadUrl
      return existing
    }
    received.value.unshift(record)
    return record
  }

  function removeSent(id: number) {
    sent.value = sent.value.filter((r) => r.id !== id)
  }

  function removeReceived(id: number) {
    received.value = received.value.filter((r) => r.id !== id)
  }

  return { sent, received, addSent, addReceived, removeSent, removeReceived }
})
