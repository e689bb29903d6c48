/** The one builder of pickup links: the retrieve page with the code filled in. */
export function pickupLink(origin: string, code: string): string {
  return `${origin}/#/?code=${encodeURIComponent(code)}`
}

/** The raw pickup address: the text itself or the file as an attachment. */
export function rawLink(origin: string, code: string): string {
  return `${origin}/s/${encodeURIComponent(code)}`
}

/** Shell command that saves a share, text or file, under the server's name. */
export function curlCommand(origin: string, code: string): string {
  return `curl -fOJ '${rawLink(origin, code)}'`
}

/** Absolute download address of a retrieved file. */
export function downloadAddress(origin: string, text: string): string {
  return /^https?:\/\//i.test(text) ? text : `${origin}${text.startsWith('/') ? '' : '/'}${text}`
}

/** A retrieved share is a file when its text is a download link. */
export function isFileShare(detail: { name?: string; text?: string }): boolean {
  return /^(https?:\/\/[^/]+)?\/share\/download\?/.test(detail.text ?? '')
}
