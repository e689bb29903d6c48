import { useI18n } from 'vue-i18n'
import { useAlertStore } from '@/stores/alerts'

/** Copies a text; falls back to a hidden text area where the Clipboard API is missing (no secure context). */
export async function copyText(text: string): Promise<boolean> {
  try {
    if (navigator.clipboard && window.isSecureContext) {
      await navigator.clipboard.writeText(text)
      return true
    }
  } catch {
    // fall through to the legacy path
  }
  const area = document.createElement('textarea')
  area.value = text
  area.setAttribute('readonly', '')
  area.style.position = 'fixed'
  area.style.opacity = '0'
  document.body.appendChild(area)
  area.select()
  let ok = false
  try {
    ok = document.execCommand('copy')
  } catch {
    ok = false
  }
  document.body.removeChild(area)
  return ok
}

type CopyKind = 'code' | 'link' | 'command' | 'content'

const MESSAGES: Record<CopyKind, [string, string]> = {
  code: ['fileDetail.codeCopied', 'fileDetail.codeCopyFailed'],
  link: ['fileDetail.linkCopied', 'fileDetail.linkCopyFailed'],
  command: ['fileDetail.commandCopied', 'fileDetail.commandCopyFailed'],
  content: ['fileDetail.contentCopied', 'fileDetail.contentCopyFailed'],
}

/** Copy with the matching success or failure alert. */
export function useCopy() {
  const { t } = useI18n()
  const alerts = useAlertStore()
  return async function copy(kind: CopyKind, text: string): Promise<boolean> {
    const ok = await copyText(text)
    const [done, failed] = MESSAGES[kind]
    if (ok) alerts.success(t(done))
    else alerts.error(t(failed))
    return ok
  }
}
