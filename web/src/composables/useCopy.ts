import { t, type MessageKey } from '@/i18n'
import { useAlertStore } from '@/stores/alerts'

/**
 * Copies a text: the Clipboard API where the page is a secure context, else a
 * selected read-only field and the copy command (plain-HTTP LAN addresses).
 * Resolves false when neither copied anything.
 */
export async function copyText(text: string): Promise<boolean> {
  if (navigator.clipboard && window.isSecureContext) {
    try {
      await navigator.clipboard.writeText(text)
      return true
    } catch {
      // Refused (no permission, page not focused): try the older way.
    }
  }
  const area = document.createElement('textarea')
  area.value = text
  area.setAttribute('readonly', '')
  area.className = 'copy-buffer'
  // Inside the modal window of the pressed button: everything outside it is inert.
  const host = document.activeElement?.closest('dialog[open]') ?? document.querySelector('dialog[open]') ?? document.body
  host.appendChild(area)
  const previous = document.activeElement as HTMLElement | null
  area.focus()
  area.select()
  area.setSelectionRange(0, text.length)
  let ok = false
  try {
    ok = document.execCommand('copy')
  } catch {
    ok = false
  }
  area.remove()
  previous?.focus?.()
  return ok
}

const DONE: Record<CopyKind, MessageKey> = {
  code: 'copy.code',
  link: 'copy.link',
  command: 'copy.command',
  content: 'copy.content',
}

export type CopyKind = 'code' | 'link' | 'command' | 'content'

/** Copy with a truthful answer: "copied" only when it was, else the text selected for Ctrl+C. */
export function useCopy() {
  const alerts = useAlertStore()
  return async function copy(kind: CopyKind, text: string): Promise<boolean> {
    const ok = await copyText(text)
    if (ok) alerts.success(t(DONE[kind]))
    else alerts.manualCopy = text
    return ok
  }
}
