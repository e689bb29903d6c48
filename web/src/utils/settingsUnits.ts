// Settings shown in friendly units. Conversions are exact both ways, so a
// value the administrator did not touch is saved as it was stored.
import { DEFAULT_MAX_SECONDS, effectiveLimit } from './expiry'

export type SizeUnit = 'B' | 'KB' | 'MB' | 'GB'
export type LifetimeUnit = 'second' | 'minute' | 'hour' | 'day'

export const SIZE_FACTORS: Record<SizeUnit, number> = { B: 1, KB: 1024, MB: 1048576, GB: 1073741824 }
export const LIFETIME_FACTORS: Record<LifetimeUnit, number> = { second: 1, minute: 60, hour: 3600, day: 86400 }

function split<U extends string>(amount: number, factors: Record<U, number>, fallback: U): { value: number; unit: U } {
  const n = Math.max(0, Math.trunc(Number(amount) || 0))
  const units = (Object.keys(factors) as U[]).sort((a, b) => factors[b] - factors[a])
  if (n === 0) return { value: 0, unit: fallback }
  for (const unit of units) if (n % factors[unit] === 0) return { value: n / factors[unit], unit }
  return { value: n, unit: units[units.length - 1] }
}

function join<U extends string>(value: number, unit: U, factors: Record<U, number>): number {
  const n = Number(value)
  if (!Number.isFinite(n) || n <= 0) return 0
  return Math.round(n * factors[unit])
}

/** Bytes in the largest unit that holds them exactly. */
export const splitUploadSize = (bytes: number) => split<SizeUnit>(bytes, SIZE_FACTORS, 'MB')
export const joinUploadSize = (value: number, unit: SizeUnit) => join(value, unit, SIZE_FACTORS)

/** Seconds in the largest unit that holds them exactly; 0 stands for seven days and shows so. */
export const splitLifetime = (seconds: number) =>
  split<LifetimeUnit>(Number(seconds) > 0 ? seconds : DEFAULT_MAX_SECONDS, LIFETIME_FACTORS, 'day')

/** The seconds to save; a value that means what `stored` means (0 and seven days) saves `stored`. */
export function joinLifetime(value: number, unit: LifetimeUnit, stored?: number): number {
  const seconds = join(value, unit, LIFETIME_FACTORS)
  return stored !== undefined && effectiveLimit(stored) === effectiveLimit(seconds) ? stored : seconds
}
