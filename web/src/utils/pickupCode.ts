// The pickup field's rules: which lengths a code can have, when the field
// sends by itself, and which failed look-ups may be sent again unchanged.
import { ApiError } from '@/api/http'

export const DEFAULT_CODE_LENGTH = 5
/** Permanent shares keep five characters of A–Z0–9 whatever the setting. */
export const PERMANENT_CODE_LENGTH = 5
export const MAX_CODE_LENGTH = 12

/** The site's code length; anything but a whole 5 to 12 is the default. */
export function configuredLength(value: unknown): number {
  const n = Number(value)
  return Number.isInteger(n) && n >= DEFAULT_CODE_LENGTH && n <= MAX_CODE_LENGTH ? n : DEFAULT_CODE_LENGTH
}

/**
 * The field sends by itself once the code has the site's length. A shorter
 * permanent code waits for Enter: it may be the start of a longer one.
 */
export function sendsByItself(code: string, length: number): boolean {
  return code.length === length
}

/** Lengths a code of this site can have: the site's own and that of permanent shares. */
export function lengthAccepted(code: string, length: number): boolean {
  return code.length === length || code.length === PERMANENT_CODE_LENGTH
}

/** The refusal that asks for the share's passphrase. */
export function asksForPassphrase(error: unknown): boolean {
  if (!(error instanceof ApiError) || error.status !== 403) return false
  const detail = error.detail as { passphrase_required?: unknown } | null | undefined
  return detail?.passphrase_required === true
}

/**
 * Whether the same code may go again after this failure. Only when the server
 * did not look at it: no answer, a wait it asked for, or its own trouble. A
 * look-up it answered (no such share, a wrong passphrase) would only count
 * as one more failure against the recipient.
 */
export function worthRetrying(error: unknown): boolean {
  if (!(error instanceof ApiError) || error.status === 0) return true
  return !!error.retryAfter || error.status === 423 || error.status === 429 || error.status >= 500
}
