const UNITS = ['B', 'KiB', 'MiB', 'GiB', 'TiB', 'PiB'] as const

/**
 * The one size format of the client: binary units, three significant digits
 * (452 B, 1.50 KiB, 12.0 MiB, 300 KiB). A value reaching 1000 moves to the next
 * unit, so no figure has four digits.
 */
export function formatSize(bytes: number | string | null | undefined): string {
  const n = typeof bytes === 'string' ? Number(bytes) : (bytes ?? 0)
  if (!Number.isFinite(n) || n <= 0) return '0 B'
  if (n < 1000) return `${Math.round(n)} B`
  let value = n
  let unit = 0
  while (value >= 1000 && unit < UNITS.length - 1) {
    value /= 1024
    unit++
  }
  let text = value.toPrecision(3)
  // 999.5 KiB rounds to "1.00e+3": carry it into the next unit.
  if (text.includes('e') && unit < UNITS.length - 1) {
    value /= 1024
    unit++
    text = value.toPrecision(3)
  }
  return `${text} ${UNITS[unit]}`
}
