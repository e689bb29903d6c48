/** Link that opens the retrieve page with the code filled in. */
export function pickupLink(origin: string, code: string): string {
  return `${origin}/#/?code=${code}`
}

/** Command line that downloads a share with wget. */
export function wgetCommand(origin: string, code: string, fileName: string): string {
  return `wget ${origin}/share/select?code=${code} -O "${fileName}"`
}

/** Absolute download address of a retrieved file. */
export function downloadAddress(origin: string, text: string): string {
  return /^https?:\/\//i.test(text) ? text : `${origin}${text}`
}

/** Address in the QR code of a retrieved text. */
export function textQrAddress(origin: string, code: string): string {
  return `${origin}?code=${code}`
}

/** A retrieved share is a file when its text is a download link or its name is not "Text". */
export function isFileShare(detail: { name?: string; text?: string }): boolean {
  return (detail.text ?? '').startsWith('/share/download') || detail.name !== 'Text'
}
