import { request, upload, type ProgressHandler } from './http'
import type {
  ChunkInitDetail,
  DailyDetail,
  DashboardDetail,
  FileListDetail,
  FileListQuery,
  LocalFile,
  PublicConfig,
  SelectDetail,
  Settings,
  ShareResult,
  ShareUpdate,
} from './types'

export * from './types'
export { ApiError, errorText, errorWithWait, isAbort, TOKEN_KEY, type Envelope, type ProgressHandler } from './http'

export interface Lifetime {
  expire_value: number
  expire_style: string
}

/**
 * How a new share is kept: its lifetime, and the passphrase a recipient must
 * type before a pickup counts (empty: none). The passphrase travels in the
 * body only, never in an address.
 */
export interface ShareOptions extends Lifetime {
  passphrase?: string
}

function shareForm(options: ShareOptions): FormData {
  const form = new FormData()
  form.append('expire_value', String(options.expire_value))
  form.append('expire_style', options.expire_style)
  if (options.passphrase) form.append('passphrase', options.passphrase)
  return form
}

export const api = {
  publicConfig: () => request<PublicConfig>('/', { method: 'POST' }),

  selectShare: (code: string, passphrase = '') =>
    request<SelectDetail>('/share/select/', { method: 'POST', json: passphrase ? { code, passphrase } : { code } }),

  shareText(text: string, options: ShareOptions, signal?: AbortSignal) {
    const form = shareForm(options)
    form.append('text', text)
    return request<ShareResult>('/share/text/', { method: 'POST', form, signal })
  },

  shareFile(file: File, options: ShareOptions, onProgress?: ProgressHandler, signal?: AbortSignal) {
    // The server streams the file part, so the fields have to come first.
    const form = shareForm(options)
    form.append('file', file)
    return upload<ShareResult>('/share/file/', form, onProgress, signal)
  },

  chunkInit: (body: { file_name: string; file_size: number; chunk_size: number; file_hash: string }, signal?: AbortSignal) =>
    request<ChunkInitDetail>('/chunk/upload/init/', { method: 'POST', json: body, signal }),

  chunkUpload(uploadId: string, index: number, chunk: Blob, fileName: string, onProgress?: ProgressHandler, signal?: AbortSignal) {
    const form = new FormData()
    form.append('chunk', chunk, fileName)
    return upload<unknown>(`/chunk/upload/chunk/${encodeURIComponent(uploadId)}/${index}`, form, onProgress, signal)
  },

  chunkComplete(uploadId: string, options: ShareOptions, signal?: AbortSignal) {
    const { passphrase, ...lifetime } = options
    const json = passphrase ? { ...lifetime, passphrase } : lifetime
    return request<ShareResult>(`/chunk/upload/complete/${encodeURIComponent(uploadId)}`, { method: 'POST', json, signal })
  },

  chunkCancel: (uploadId: string) => request<string>(`/chunk/upload/${encodeURIComponent(uploadId)}`, { method: 'DELETE' }),

  login: (password: string) => request<{ token?: string }>('/admin/login', { method: 'POST', json: { password } }),

  dashboard: () => request<DashboardDetail>('/admin/dashboard'),

  dashboardDaily: (days: number) => request<DailyDetail>('/admin/dashboard/daily', { query: { days } }),

  fileList: (query: FileListQuery) => request<FileListDetail>('/admin/file/list', { query: { ...query } }),

  fileUpdate: (body: ShareUpdate) => request<string>('/admin/file/update', { method: 'PATCH', json: body }),

  fileDelete: (id: number) => request<string>('/admin/file/delete', { method: 'DELETE', json: { id } }),

  localList: () => request<LocalFile[] | null>('/admin/local/lists'),

  localShare: (filename: string, lifetime: Lifetime) =>
    request<ShareResult>('/admin/local/share', { method: 'POST', json: { filename, ...lifetime } }),

  localDelete: (filename: string) => request<string>('/admin/local/delete', { method: 'DELETE', json: { filename } }),

  getSettings: () => request<Settings>('/admin/config/get'),

  updateSettings: (settings: Settings) => request<string>('/admin/config/update', { method: 'PATCH', json: settings }),

  /** Checks storage settings (the whole form, masks included) without saving them. */
  testStorage: (settings: Settings) => request<string>('/admin/storage/test', { method: 'POST', json: settings }),
}
