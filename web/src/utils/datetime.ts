// One date format across the client: ISO order, local time, to the second.
const pad = (n: number) => String(n).padStart(2, '0')

/** Local "YYYY-MM-DD HH:MM:SS". */
export function formatLocalDateTime(date: Date): string {
  return (
    `${date.getFullYear()}-${pad(date.getMonth() + 1)}-${pad(date.getDate())} ` +
    `${pad(date.getHours())}:${pad(date.getMinutes())}:${pad(date.getSeconds())}`
  )
}

/**
 * An instant from the server shown in local time. Texts without a zone are
 * the server's UTC; null or empty means "never".
 */
export function parseServerTime(value: string | null | undefined): Date | null {
  if (!value) return null
  const plain = /^(\d{4})-(\d{2})-(\d{2})[T ](\d{2}):(\d{2}):(\d{2})(\.\d+)?$/.exec(value.trim())
  const date = plain
    ? new Date(Date.UTC(+plain[1], +plain[2] - 1, +plain[3], +plain[4], +plain[5], +plain[6]))
    : new Date(value)
  return Number.isNaN(date.getTime()) ? null : date
}

export function formatServerTime(value: string | null | undefined): string | null {
  const date = parseServerTime(value)
  return date ? formatLocalDateTime(date) : null
}

/**
 * A local "YYYY-MM-DD HH:MM[:SS]" typed by a person, as the UTC text
 * "YYYY-MM-DD HH:MM:SS" that the server reads. Empty input gives "" (keeps the
 * stored value); unreadable input gives null.
 */
export function localTextToUtc(value: string | null | undefined): string | null {
  const text = (value ?? '').trim()
  if (!text) return ''
  const m = /^(\d{4})-(\d{2})-(\d{2})[T ](\d{2}):(\d{2})(?::(\d{2}))?$/.exec(text)
  if (!m) return null
  const [, y, mo, d, h, mi, s] = m.map(Number)
  const date = new Date(y, mo - 1, d, h, mi, Number.isNaN(s) ? 0 : s)
  if (Number.isNaN(date.getTime()) || date.getMonth() !== mo - 1 || date.getDate() !== d) return null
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

/** "1 h 05 min" style durations for time left; seconds below a minute. */
export function formatDuration(seconds: number): string {
  const s = Math.max(0, Math.round(seconds))
  if (s < 60) return `${s} s`
  const m = Math.floor(s / 60)
  if (m < 60) return `${m} min ${pad(s % 60)} s`
  return `${Math.floor(m / 60)} h ${pad(m % 60)} min`
}
