export type SizeUnit = 'KB' | 'MB' | 'GB'
export type LifetimeUnit = 'second' | 'minute' | 'hour' | 'day'

export const SIZE_FACTORS: Record<SizeUnit, number> = { KB: 1024, MB: 1048576, GB: 1073741824 }
export const LIFETIME_FACTORS: Record<LifetimeUnit, number> = { second: 1, minute: 60, hour: 3600, day: 86400 }

/** Seconds stored when the administrator enters 0: seven days. */
export const DEFAULT_LIFETIME = 604800

export function splitUploadSize(bytes: number): { value: number; unit: SizeUnit } {
  const n = Number(bytes) || 0
  if (n >= SIZE_FACTORS.GB) return { value: Math.round(n / SIZE_FACTORS.GB), unit: 'GB' }
  if (n >= SIZE_FACTORS.MB) return { value: Math.round(n / SIZE_FACTORS.MB), unit: 'MB' }
  return { value: Math.round(n / SIZE_FACTORS.KB), unit: 'KB' }
}

export function joinUploadSize(value: number, unit: SizeUnit): number {
  return Math.round((Number(value) || 0) * SIZE_FACTORS[unit])
}

export function splitLifetime(seconds: number): { value: number; unit: LifetimeUnit } {
  const n = Number(seconds) || 0
  if (n === 0) return { value: 7, unit: 'day' }
  if (n > 0 && n % 86400 === 0) return { value: n / 86400, unit: 'day' }
  if (n % 3600 === 0) return { value: n / 3600, unit: 'hour' }
  if (n % 60 === 0) return { value: n / 60, unit: 'minute' }
  return { value: n, unit: 'second' }
}

export function joinLifetime(value: number, unit: LifetimeUnit): number {
  const n = Number(value) || 0
  if (n === 0) return DEFAULT_LIFETIME
  return Math.round(n * LIFETIME_FACTORS[unit])
}
