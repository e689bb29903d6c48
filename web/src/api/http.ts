// The one HTTP client of the app: JSON envelopes in, ApiError out.
import { t, type MessageKey } from '@/i18n'
import { matchServerMessage, serverText } from './messages'

/** The envelope of every API answer. */
export interface Envelope<T = unknown> {
  code: number
  message: string
  detail?: T
}

export const TOKEN_KEY = 'token'

/**
 * A request that did not succeed. It mirrors the server's envelope: `code` and
 * `message` as the server sent them (status 0 and no message when the request
 * never got an answer), plus the seconds of a `Retry-After` header.
 */
export class ApiError extends Error {
  constructor(
    readonly status: number,
    readonly code: number,
    message: string,
    readonly detail?: unknown,
    readonly retryAfter?: number,
    readonly aborted = false,
  ) {
    super(message)
    this.name = 'ApiError'
  }
}

export function isAbort(error: unknown): boolean {
  return error instanceof ApiError && error.aborted
}

// What a refusal without a text of its own means (a proxy's, or the server's
// canned answer to a connection it will not read).
const STATUS_TEXTS: Readonly<Record<number, MessageKey>> = {
  413: 'server.bodyTooLarge',
  423: 'server.tooManyRequests',
  429: 'server.tooManyRequests',
  503: 'server.busy',
  507: 'server.storageFull',
}

/** Text for a failed request in the page language. */
export function errorText(error: unknown): string {
  if (error instanceof ApiError) {
    if (error.message) return serverText(error.message, t)
    if (error.status === 0) return t('common.networkError')
    const key = STATUS_TEXTS[error.status]
    return key ? t(key) : `HTTP ${error.status}`
  }
  if (error instanceof Error && error.message) return error.message
  return t('common.unknownError')
}

/** The error text, with the wait the server asked for when it limits the caller. */
export function errorWithWait(error: unknown): string {
  const text = errorText(error)
  return error instanceof ApiError && error.retryAfter ? `${text} (${t('common.retryIn', { seconds: error.retryAfter })})` : text
}

function authHeader(): Record<string, string> {
  const token = localStorage.getItem(TOKEN_KEY)
  return token ? { Authorization: `Bearer ${token}` } : {}
}

function onUnauthorized() {
  localStorage.removeItem(TOKEN_KEY)
  if (!window.location.hash.startsWith('#/login')) window.location.hash = '#/login'
}

export function parseRetryAfter(value: string | null): number | undefined {
  if (!value) return undefined
  const n = Number(value.trim())
  if (Number.isFinite(n) && n >= 0) return Math.ceil(n)
  const at = Date.parse(value)
  return Number.isNaN(at) ? undefined : Math.max(0, Math.ceil((at - Date.now()) / 1000))
}

/** Turns an answer into its envelope, or throws the ApiError it stands for. */
export function settle<T>(status: number, body: string, retryAfter: string | null): Envelope<T> {
  let data: Partial<Envelope<T>> | undefined
  try {
    const parsed = JSON.parse(body) as unknown
    if (parsed && typeof parsed === 'object') data = parsed as Partial<Envelope<T>>
  } catch {
    data = undefined
  }
  if (status === 401) onUnauthorized()
  const code = typeof data?.code === 'number' ? data.code : status
  // A plain-text answer counts as the message when it is one of the server's own texts.
  const plain = data ? '' : body.trim()
  const message = typeof data?.message === 'string' ? data.message : plain && matchServerMessage(plain) ? plain : ''
  if (status < 200 || status >= 300 || code !== 200) {
    throw new ApiError(status, code, message, data?.detail, parseRetryAfter(retryAfter))
  }
  return { code, message, detail: data?.detail }
}

export interface RequestOptions {
  method?: string
  query?: Record<string, string | number | undefined>
  json?: unknown
  form?: FormData
  signal?: AbortSignal
}

function urlOf(path: string, query?: RequestOptions['query']): string {
  const url = new URL('/' + path.replace(/^\/+/, ''), window.location.origin)
  for (const [k, v] of Object.entries(query ?? {})) if (v !== undefined) url.searchParams.set(k, String(v))
  return url.toString()
}

export async function request<T>(path: string, options: RequestOptions = {}): Promise<Envelope<T>> {
  const headers: Record<string, string> = { Accept: 'application/json', ...authHeader() }
  let body: BodyInit | undefined
  if (options.json !== undefined) {
    headers['Content-Type'] = 'application/json'
    body = JSON.stringify(options.json)
  } else if (options.form) {
    body = options.form
  }
  let response: Response
  try {
    response = await fetch(urlOf(path, options.query), {
      method: options.method ?? 'GET',
      headers,
      body,
      signal: options.signal,
    })
  } catch (error) {
    const aborted = options.signal?.aborted ?? false
    throw new ApiError(0, 0, '', undefined, undefined, aborted || (error as Error)?.name === 'AbortError')
  }
  return settle<T>(response.status, await response.text(), response.headers.get('Retry-After'))
}

/** Bytes sent so far and the total, for progress bars. */
export type ProgressHandler = (loaded: number, total: number) => void

/** A form upload with progress; fetch cannot report upload progress. */
export function upload<T>(path: string, form: FormData, onProgress?: ProgressHandler, signal?: AbortSignal): Promise<Envelope<T>> {
  return new Promise((resolve, reject) => {
    const xhr = new XMLHttpRequest()
    xhr.open('POST', urlOf(path))
    xhr.setRequestHeader('Accept', 'application/json')
    for (const [k, v] of Object.entries(authHeader())) xhr.setRequestHeader(k, v)
    if (onProgress) xhr.upload.onprogress = (e) => onProgress(e.loaded, e.lengthComputable ? e.total : 0)
    const abort = () => xhr.abort()
    signal?.addEventListener('abort', abort, { once: true })
    const done = () => signal?.removeEventListener('abort', abort)
    xhr.onload = () => {
      done()
      try {
        resolve(settle<T>(xhr.status, xhr.responseText, xhr.getResponseHeader('Retry-After')))
      } catch (error) {
        reject(error)
      }
    }
    xhr.onerror = () => {
      done()
      reject(new ApiError(0, 0, ''))
    }
    xhr.onabort = () => {
      done()
      reject(new ApiError(0, 0, '', undefined, undefined, true))
    }
    if (signal?.aborted) {
      done()
      reject(new ApiError(0, 0, '', undefined, undefined, true))
      return
    }
    xhr.send(form)
  })
}
