// Lifetime rules shared with the server: `max_save_seconds` 0 means the
// seven-day limit. A share timed in days, hours or minutes may not outlast the
// limit, a share limited by pickups lives one day, so it needs a day allowed,
// and "forever" is accepted whenever the site lists it.
export type ExpireStyle = 'day' | 'hour' | 'minute' | 'forever' | 'count'

export const KNOWN_STYLES: readonly ExpireStyle[] = ['day', 'hour', 'minute', 'forever', 'count']

/** The limit the server applies when `max_save_seconds` is 0. */
export const DEFAULT_MAX_SECONDS = 7 * 86400

const SECONDS: Partial<Record<string, number>> = { minute: 60, hour: 3600, day: 86400, count: 86400 }

export function isKnownStyle(style: string): style is ExpireStyle {
  return (KNOWN_STYLES as readonly string[]).includes(style)
}

/** The longest lifetime in seconds that the setting stands for. */
export function effectiveLimit(maxSaveSeconds: number): number {
  const n = Math.trunc(Number(maxSaveSeconds) || 0)
  return n > 0 ? n : DEFAULT_MAX_SECONDS
}

/** The largest value of a timed style under the limit; undefined for pickups and forever. */
export function maxValue(style: string, maxSaveSeconds: number): number | undefined {
  if (style === 'count' || style === 'forever') return undefined
  const factor = SECONDS[style]
  return factor ? Math.floor(effectiveLimit(maxSaveSeconds) / factor) : undefined
}

/** The styles of the site's list that the server accepts at all under the limit. */
export function allowedStyles(styles: readonly string[], maxSaveSeconds: number): ExpireStyle[] {
  const limit = effectiveLimit(maxSaveSeconds)
  return styles.filter(isKnownStyle).filter((style) => style === 'forever' || limit >= (SECONDS[style] ?? Infinity))
}

/** Whether the server accepts this lifetime. */
export function expiryWithinLimit(style: string, value: number, maxSaveSeconds: number): boolean {
  if (!isKnownStyle(style)) return false
  if (style === 'forever') return true
  if (!Number.isInteger(value) || value < 1) return false
  if (!allowedStyles([style], maxSaveSeconds).length) return false
  const max = maxValue(style, maxSaveSeconds)
  return max === undefined || value <= max
}

/** When a timed share made at `now` ends; null for pickups and forever. */
export function expiryInstant(now: Date, style: string, value: number): Date | null {
  if (style === 'count' || style === 'forever') return null
  const factor = SECONDS[style]
  return factor ? new Date(now.getTime() + value * factor * 1000) : null
}

/** A number of seconds in its largest whole unit, for messages. */
export function splitSeconds(seconds: number): { value: number; unit: 'day' | 'hour' | 'minute' | 'second' } {
  if (seconds > 0 && seconds % 86400 === 0) return { value: seconds / 86400, unit: 'day' }
  if (seconds > 0 && seconds % 3600 === 0) return { value: seconds / 3600, unit: 'hour' }
  if (seconds > 0 && seconds % 60 === 0) return { value: seconds / 60, unit: 'minute' }
  return { value: seconds, unit: 'second' }
}
