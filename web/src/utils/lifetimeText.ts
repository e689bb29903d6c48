import { t, type MessageKey } from '@/i18n'
import type { SendRecord } from '@/stores/records'
import { formatLocalDateTime } from './datetime'
import { effectiveLimit, splitSeconds } from './expiry'

/** When a sent share ends, in words: a local ISO time, a number of pickups, or never. */
export function lifetimeText(record: Pick<SendRecord, 'expiresAt' | 'pickups'>): string {
  if (record.pickups !== null && record.pickups > 0) return t('send.expireAfterCount', { count: record.pickups })
  if (record.expiresAt) return t('send.expireAt', { date: formatLocalDateTime(new Date(record.expiresAt)) })
  return t('common.never')
}

export function hasExpired(record: Pick<SendRecord, 'expiresAt'>, now = Date.now()): boolean {
  return !!record.expiresAt && new Date(record.expiresAt).getTime() <= now
}

/** The longest lifetime the site allows, in words ("7 days"; 0 is seven days). */
export function limitText(maxSaveSeconds: number): string {
  const { value, unit } = splitSeconds(effectiveLimit(maxSaveSeconds))
  return unit === 'second' ? t('common.seconds', { n: value }) : `${value} ${t(`send.styles.${unit}` as MessageKey)}`
}
