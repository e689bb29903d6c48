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

function lifetimeForm(lifetime: Lifetime): FormData {
  const form = new FormData()
  form.append('expire_value', String(lifetime.expire_value))
  form.append('expire_style', lifetime.expire_style)
  return form
}

export const api = {
  publicConfig: () => request<PublicConfig>('/', { method: 'POST' }),

  selectShare: (code: string) => request<SelectDetail>('/share/select/', { method: 'POST', json: { code } }),

  shareText(text: string, lifetime: Lifetime, signal?: AbortSignal) {
    const form = lifetimeForm(lifetime)
    form.append('text', text)
    return request<ShareResult>('/share/text/', { method: 'POST', form, signal })
  },

  shareFile(file: File, lifetime: Lifetime, onProgress?: ProgressHandler, signal?: AbortSignal) {
    // The server streams the file part, so the fields have to come first.
    const form = lifetimeForm(lifetime)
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

  chunkComplete: (uploadId: string, lifetime: Lifetime, signal?: AbortSignal) =>
    request<ShareResult>(`/chunk/upload/complete/${encodeURIComponent(uploadId)}`, { method: 'POST', json: lifetime, signal }),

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
