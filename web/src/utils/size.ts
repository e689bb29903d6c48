const KiB = 1024
const MiB = 1048576
const GiB = 1073741824
const TiB = 1099511627776

const UNITS = ['Bytes', 'KB', 'MB', 'GB', 'TB'] as const

/** Size of a retrieved share: 1024-based, two decimals at most, trailing zeros dropped. */
export function formatFileSize(bytes: number): string {
  if (!Number.isFinite(bytes) || bytes <= 0) return '0 Bytes'
  let i = Math.floor(Math.log(bytes) / Math.log(KiB))
  i = Math.max(0, Math.min(i, UNITS.length - 1))
  const value = parseFloat((bytes / Math.pow(KiB, i)).toFixed(2))
  return `${value} ${UNITS[i]}`
}

/** The upload limit as whole GB, MB or KB, as the send page prints it. */
export function formatSizeLimit(bytes: number): string {
  if (bytes >= GiB) return `${Math.round(bytes / GiB)}GB`
  if (bytes >= MiB) return `${Math.round(bytes / MiB)}MB`
  return `${Math.round(bytes / KiB)}KB`
}

/** A dashboard size (decimal text) in the largest unit whose value is above 1. */
export function formatStorage(text: string | number | null | undefined): string {
  const n = parseInt(String(text ?? '0'), 10)
  const bytes = Number.isFinite(n) ? n : 0
  const steps: Array<[number, string]> = [
    [TiB, 'TB'],
    [GiB, 'GB'],
    [MiB, 'MB'],
    [KiB, 'KB'],
  ]
  for (const [factor, unit] of steps) {
    if (bytes / factor > 1) return `${(bytes / factor).toFixed(2)} ${unit}`
  }
  return `${bytes} B`
}

/** Send record size of a text: characters / 1024, two decimals, in KB. */
export function textRecordSize(text: string): string {
  return `${(text.length / KiB).toFixed(2)} KB`
}

/** Send record size of a file: bytes / 1048576, one decimal, in MB. */
export function fileRecordSize(bytes: number): string {
  return `${(bytes / MiB).toFixed(1)} MB`
}

/** Share list size column: MB with two decimals. */
export function formatMegabytes(bytes: number): string {
  return `${(Number(bytes || 0) / MiB).toFixed(2)} MB`
}
