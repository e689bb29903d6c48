import { marked } from 'marked'
import { sanitizeHtml } from './sanitize'

/** Markdown (GitHub flavour) to safe HTML; null when rendering fails so the caller shows the raw text. */
export function renderMarkdown(text: string): string | null {
  try {
    const html = marked.parse(text, { async: false, gfm: true, breaks: true })
    if (typeof html !== 'string') return null
    return sanitizeHtml(html)
  } catch {
    return null
  }
}
