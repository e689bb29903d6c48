// The storage part of the settings page: the fields each kind of store needs,
// the body that a save and a connection test send, and what their answers say.
import { ApiError, errorText, type Envelope } from '@/api/http'
import { serverText } from '@/api/messages'
import type { Settings } from '@/api/types'
import type { MessageKey, Params } from '@/i18n'
import '@/i18n/adminTexts'

export type Translate = (key: MessageKey, params?: Params) => string

export const STORAGE_KINDS = ['local', 's3', 'webdav'] as const
export type StorageKind = (typeof STORAGE_KINDS)[number]

export function isStorageKind(value: unknown): value is StorageKind {
  return (STORAGE_KINDS as readonly unknown[]).includes(value)
}

/** A field of a store: a text (secrets come back from the server masked) or a choice. */
export interface StorageField {
  key: string
  label: MessageKey
  hint?: MessageKey
  type: 'text' | 'url' | 'password' | 'select'
  placeholder?: string
  options?: ReadonlyArray<{ value: string; label: MessageKey }>
}

export const S3_FIELDS: readonly StorageField[] = [
  { key: 's3_endpoint_url', label: 'settings.s3.endpoint', hint: 'settings.s3.endpointHint', type: 'url', placeholder: 'https://s3.example.com' },
  { key: 's3_bucket_name', label: 'settings.s3.bucket', hint: 'settings.s3.bucketHint', type: 'text' },
  { key: 's3_access_key_id', label: 'settings.s3.accessKey', type: 'text' },
  { key: 's3_secret_access_key', label: 'settings.s3.secretKey', hint: 'settings.secretHint', type: 'password' },
  { key: 'aws_session_token', label: 'settings.s3.sessionToken', hint: 'settings.s3.sessionTokenHint', type: 'password' },
  {
    key: 's3_signature_version',
    label: 'settings.s3.signature',
    type: 'select',
    options: [
      { value: 's3v4', label: 'settings.s3.signatures.s3v4' },
      { value: 's3v2', label: 'settings.s3.signatures.s3v2' },
    ],
  },
  { key: 's3_region_name', label: 'settings.s3.region', hint: 'settings.s3.regionHint', type: 'text', placeholder: 'auto' },
  { key: 's3_hostname', label: 'settings.s3.hostname', hint: 'settings.s3.hostnameHint', type: 'text' },
]

export const WEBDAV_FIELDS: readonly StorageField[] = [
  {
    key: 'webdav_url',
    label: 'settings.webdav.url',
    hint: 'settings.webdav.urlHint',
    type: 'url',
    placeholder: 'https://dav.example.com/remote.php/dav/files/alice',
  },
  { key: 'webdav_username', label: 'settings.webdav.username', type: 'text' },
  { key: 'webdav_password', label: 'settings.webdav.password', hint: 'settings.secretHint', type: 'password' },
  { key: 'webdav_root_path', label: 'settings.webdav.rootPath', hint: 'settings.webdav.rootPathHint', type: 'text', placeholder: 'stowly_storage' },
]

/** Every stored key that decides where new files go. */
export const STORAGE_KEYS: readonly string[] = [
  'file_storage',
  'storage_path',
  ...S3_FIELDS.map((f) => f.key),
  's3_proxy',
  ...WEBDAV_FIELDS.map((f) => f.key),
]

export interface FormExtras {
  /** The new administrator password typed, or empty. */
  newPassword: string
  /** What the server gave as admin_token: older servers give their hash, which keeps the password. */
  storedToken: string
  uploadSize: number
  uploadDailyBytes: number
  maxSaveSeconds: number
}

/**
 * The body of a save, and of a connection test, which must see the form
 * exactly as a save would send it: masked secrets go back as the mask, which
 * keeps what is stored. The theme list is the server's own.
 */
export function settingsPayload(model: Settings, extras: FormExtras): Settings {
  const { themesChoices: _themes, ...rest } = model
  return {
    ...rest,
    admin_token: extras.newPassword || extras.storedToken,
    uploadSize: extras.uploadSize,
    uploadDailyBytes: extras.uploadDailyBytes,
    max_save_seconds: extras.maxSaveSeconds,
  }
}

/** The store's own reason for a refusal, when the server gave one as a text. */
export function failureReason(error: unknown): string {
  return error instanceof ApiError && typeof error.detail === 'string' ? error.detail.trim() : ''
}

/** A refused request in the page language, followed by the store's reason. */
export function describeFailure(error: unknown, translate: Translate): string {
  const text = error instanceof ApiError && error.message ? serverText(error.message, translate) : errorText(error)
  const reason = failureReason(error)
  return reason ? translate('settings.withReason', { message: text, reason: serverText(reason, translate) }) : text
}

export interface CheckResult {
  ok: boolean
  text: string
}

/**
 * What a connection test's answer says: passed (the server's text, which it
 * puts in the detail or the message), or refused with the reason.
 */
export type CheckOutcome = { answer: Envelope } | { error: unknown }

export function checkResult(outcome: CheckOutcome, translate: Translate): CheckResult {
  if ('error' in outcome) return { ok: false, text: describeFailure(outcome.error, translate) }
  const { message, detail } = outcome.answer
  const said = typeof detail === 'string' && detail ? detail : message && message !== 'ok' ? message : ''
  return { ok: true, text: said ? serverText(said, translate) : translate('server.storageCheckPassed') }
}
