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

/**
 * Shell command that downloads a retrieved file and, run again after a cut,
 * resumes it: the raw link with the download key of this pickup counts no
 * further pickup, so it works also for a share limited to a number of them.
 */
export function resumableCommand(origin: string, code: string, downloadUrl: string, name: string): string | null {
  const key = new URL(downloadUrl, origin).searchParams.get('key')
  if (!key) return null
  const quoted = `'${name.replace(/'/g, `'\\''`)}'`
  return `curl -fC - -o ${quoted} '${rawLink(origin, code)}?key=${encodeURIComponent(key)}'`
}

/** Absolute download address of a retrieved file. */
export function downloadAddress(origin: string, text: string): string {
  return /^https?:\/\//i.test(text) ? text : `${origin}${text.startsWith('/') ? '' : '/'}${text}`
}

/** A retrieved share is a file when its text is a download link. */
export function isFileShare(detail: { name?: string; text?: string }): boolean {
  return /^(https?:\/\/[^/]+)?\/share\/download\?/.test(detail.text ?? '')
}
