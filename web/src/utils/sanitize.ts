import DOMPurify from 'dompurify'

export const ALLOWED_TAGS = [
  'p', 'br', 'hr', 'strong', 'em', 'u', 'del', 's', 'sub', 'sup',
  'h1', 'h2', 'h3', 'h4', 'h5', 'h6',
  'ul', 'ol', 'li', 'blockquote', 'code', 'pre', 'a', 'img',
  'table', 'thead', 'tbody', 'tfoot', 'tr', 'th', 'td',
  // Task list boxes; they are forced read-only below.
  'input',
]
export const ALLOWED_ATTR = ['href', 'src', 'alt', 'title', 'class', 'align', 'type', 'checked', 'disabled', 'start']
// Web, mail, telephone and the like; relative addresses stay allowed.
export const ALLOWED_URI_REGEXP =
  /^(?:(?:https?|ftps?|mailto|tel|callto|sms|cid|xmpp|matrix):|[^a-z]|[a-z+.-]+(?:[^a-z+.\-:]|$))/i

/** Whether the page may show this image: same origin or inline data (the page's CSP allows nothing else). */
export function imageAllowed(src: string, origin: string): boolean {
  if (/^data:image\/(png|gif|jpe?g|webp);/i.test(src)) return true
  try {
    return new URL(src, origin + '/').origin === origin
  } catch {
    return false
  }
}

/**
 * Sanitises rendered Markdown. Images the page could not load become their
 * description, or a link for other sites, so no broken-image icon shows.
 */
export function sanitizeHtml(html: string, origin = window.location.origin): string {
  const clean = DOMPurify.sanitize(html, {
    ALLOWED_TAGS,
    ALLOWED_ATTR,
    ALLOWED_URI_REGEXP,
    ALLOW_DATA_ATTR: false,
    ALLOW_ARIA_ATTR: false,
  })
  const tpl = document.createElement('template')
  tpl.innerHTML = clean
  const root = tpl.content
  for (const input of Array.from(root.querySelectorAll('input'))) {
    if (input.getAttribute('type') !== 'checkbox') input.remove()
    else input.setAttribute('disabled', '')
  }
  for (const img of Array.from(root.querySelectorAll('img'))) {
    const src = img.getAttribute('src') ?? ''
    if (src && imageAllowed(src, origin)) continue
    const alt = img.getAttribute('alt') ?? ''
    let replacement: Node
    if (src && /^https?:/i.test(src)) {
      const a = document.createElement('a')
      a.setAttribute('href', src)
      a.textContent = alt || src
      replacement = a
    } else {
      replacement = document.createTextNode(alt)
    }
    img.replaceWith(replacement)
  }
  for (const a of Array.from(root.querySelectorAll('a[href]'))) {
    a.setAttribute('rel', 'noopener noreferrer')
    a.setAttribute('target', '_blank')
  }
  return tpl.innerHTML
}
