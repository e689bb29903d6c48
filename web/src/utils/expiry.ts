import { formatLocalMinute } from './datetime'

export type ExpireStyle = 'day' | 'hour' | 'minute' | 'forever' | 'count'

export const KNOWN_STYLES: readonly ExpireStyle[] = ['day', 'hour', 'minute', 'forever', 'count']

const SECONDS: Record<string, number> = { minute: 60, hour: 3600, day: 86400 }

/**
 * Whether a lifetime is allowed by the longest lifetime setting (0: no limit).
 * Pickup counts and "forever" are never limited; unknown styles are refused.
 */
export function expiryWithinLimit(style: string, value: number, maxSaveSeconds: number): boolean {
  if (style === 'forever' || style === 'count') return true
  const factor = SECONDS[style]
  if (factor === undefined) return false
  if (!maxSaveSeconds) return true
  return value * factor <= maxSaveSeconds
}

/** Days named in the "too long" alert. */
export function maxDays(maxSaveSeconds: number): number {
  return Math.floor(maxSaveSeconds / 86400)
}

/** Local "YYYY-MM-DD HH:MM" when a timed share made at `now` ends; null for other styles. */
export function expiryDate(now: Date, style: string, value: number): string | null {
  const factor = SECONDS[style]
  if (factor === undefined) return null
  return formatLocalMinute(new Date(now.getTime() + value * factor * 1000))
}
