const pad = (n: number) => String(n).padStart(2, '0')

/** Local "YYYY-MM-DD HH:MM:SS". */
export function formatLocalDateTime(date: Date): string {
  return (
    `${date.getFullYear()}-${pad(date.getMonth() + 1)}-${pad(date.getDate())} ` +
    `${pad(date.getHours())}:${pad(date.getMinutes())}:${pad(date.getSeconds())}`
  )
}

/** Local "YYYY-MM-DD HH:MM". */
export function formatLocalMinute(date: Date): string {
  return formatLocalDateTime(date).slice(0, 16)
}

/** UTC "YYYY-MM-DD", the date of a send record. */
export function utcDateText(date: Date): string {
  return `${date.getUTCFullYear()}-${pad(date.getUTCMonth() + 1)}-${pad(date.getUTCDate())}`
}

/** An expiry from the share list, shown in local time; null means the share never expires. */
export function formatExpiry(value: string | null | undefined): string | null {
  if (!value) return null
  const date = new Date(value)
  if (Number.isNaN(date.getTime())) return value
  return formatLocalDateTime(date)
}

/** Prefill of a datetime-local field ("YYYY-MM-DDTHH:MM", local time) from a stored instant. */
export function toLocalInputValue(value: string | null | undefined): string {
  if (!value) return ''
  const date = new Date(value)
  if (Number.isNaN(date.getTime())) return value.slice(0, 16)
  const local = formatLocalDateTime(date)
  return `${local.slice(0, 10)}T${local.slice(11, 16)}`
}

/**
 * Converts a datetime-local value (local wall time) to the UTC text
 * "YYYY-MM-DD HH:MM:SS" that the server reads. Empty or unreadable input gives
 * the empty text, which leaves the stored expiry unchanged.
 */
export function localInputToUtcText(value: string | null | undefined): string {
  const m = /^(\d{4})-(\d{2})-(\d{2})[T ](\d{2}):(\d{2})(?::(\d{2}))?/.exec((value ?? '').trim())
  if (!m) return ''
  const [, y, mo, d, h, mi, s] = m
  const date = new Date(Number(y), Number(mo) - 1, Number(d), Number(h), Number(mi), Number(s ?? 0))
  if (Number.isNaN(date.getTime())) return ''
  return (
    `${date.getUTCFullYear()}-${pad(date.getUTCMonth() + 1)}-${pad(date.getUTCDate())} ` +
    `${pad(date.getUTCHours())}:${pad(date.getUTCMinutes())}:${pad(date.getUTCSeconds())}`
  )
}

/** Whole days and remaining whole hours between a start (ms since 1970) and now. */
export function uptimeParts(startMs: number, nowMs: number): { days: number; hours: number } {
  const elapsed = Math.max(0, nowMs - (Number.isFinite(startMs) ? startMs : nowMs))
  return {
    days: Math.floor(elapsed / 86400000),
    hours: Math.floor((elapsed % 86400000) / 3600000),
  }
}
