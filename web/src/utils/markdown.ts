import { Marked } from 'marked'
import { sanitizeHtml } from './sanitize'

const ESCAPES: Record<string, string> = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' }

// HTML written into the text is shown as text: parsing it, even in a detached
// document, would trip the page's Content-Security-Policy on any handler
// attribute, and a shared text rarely means its tags.
const markdown = new Marked({
  gfm: true,
  breaks: true,
  renderer: {
    html: ({ text }) => text.replace(/[&<>"']/g, (c) => ESCAPES[c]),
  },
})

/** Markdown (GitHub flavour) to safe HTML; null when rendering fails so the caller shows the raw text. */
export function renderMarkdown(text: string): string | null {
  try {
    const html = markdown.parse(text, { async: false })
    if (typeof html !== 'string') return null
    return sanitizeHtml(html)
  } catch {
    return null
  }
}
