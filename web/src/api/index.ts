import { http, type ProgressHandler } from './http'
import type {
  ChunkInitDetail,
  DashboardDetail,
  FileListDetail,
  FileListQuery,
  PublicConfig,
  SelectDetail,
  Settings,
  ShareResult,
  ShareUpdate,
} from './types'

export * from './types'
export { errorText, hasResponse, TOKEN_KEY, type Envelope } from './http'

export const api = {
  publicConfig: () => http.post<PublicConfig>('/'),

  selectShare: (code: string) => http.post<SelectDetail>('/share/select/', { code }),

  shareText(text: string, expireValue: string, expireStyle: string) {
    const form = new FormData()
    form.append('text', text)
    form.append('expire_value', expireValue)
    form.append('expire_style', expireStyle)
    return http.post<ShareResult>('/share/text/', form)
  },

  shareFile(file: File, expireValue: string, expireStyle: string, onProgress?: ProgressHandler) {
    // The server streams the file part, so the fields have to come first.
    const form = new FormData()
    form.append('expire_value', expireValue)
    form.append('expire_style', expireStyle)
    form.append('file', file)
    return http.post<ShareResult>('/share/file/', form, onProgress)
  },

  chunkInit: (body: { file_name: string; file_size: number; chunk_size: number; file_hash: string }) =>
    http.post<ChunkInitDetail>('chunk/upload/init/', body),

  chunkUpload(uploadId: string, index: number, chunk: Blob, fileName: string, onProgress?: ProgressHandler) {
    const form = new FormData()
    form.append('chunk', chunk, fileName)
    return http.post<unknown>(`chunk/upload/chunk/${uploadId}/${index}`, form, onProgress)
  },

  chunkComplete: (uploadId: string, expireValue: number, expireStyle: string) =>
    http.post<ShareResult>(`chunk/upload/complete/${uploadId}`, {
      expire_value: expireValue,
      expire_style: expireStyle,
    }),

  login: (password: string) => http.post<{ token?: string; token_type?: string }>('/admin/login', { password }),

  dashboard: () => http.get<DashboardDetail>('/admin/dashboard'),

  fileList: (query: FileListQuery) => http.get<FileListDetail>('/admin/file/list', { ...query }),

  fileUpdate: (body: ShareUpdate) => http.patch<string>('/admin/file/update', body),

  fileDelete: (id: number) => http.delete<string>('/admin/file/delete', { id }),

  getSettings: () => http.get<Settings>('/admin/config/get'),

  updateSettings: (settings: Settings) => http.patch<string>('/admin/config/update', settings),
}
