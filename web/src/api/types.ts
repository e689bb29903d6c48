export interface PublicConfig {
  name?: string
  description?: string
  explain?: string
  uploadSize?: number
  expireStyle?: string[]
  enableChunk?: number
  openUpload?: number
  notify_title?: string
  notify_content?: string
  show_admin_address?: number
  max_save_seconds?: number
  /** Sent only when they differ from 5 and "digits". */
  codeLength?: number
  codeAlphabet?: string
}

/** The detail of the refusal that asks for a share's passphrase. */
export interface PassphraseDetail {
  passphrase_required?: boolean
}

export interface SelectDetail {
  code: string
  name: string
  size: number
  text: string
}

export interface ShareResult {
  code: string
  name?: string
}

export interface ChunkInitDetail {
  existed?: boolean
  upload_id?: string
  chunk_size?: number
  total_chunks?: number
  uploaded_chunks?: number[] | null
  code?: string
  name?: string
}

export interface DailyEntry {
  date: string
  count: number
  bytes: number
}

export interface DailyDetail {
  days: DailyEntry[]
}

export interface LocalFile {
  file: string
  ctime: string
  size: number
}

export interface DashboardDetail {
  totalFiles: number
  storageUsed: string
  sysUptime: string
  yesterdayCount: number
  yesterdaySize: string
  todayCount: number
  todaySize: string
}

export interface ShareRecord {
  id: number
  code: string
  prefix: string
  suffix: string
  size: number
  text: string
  expired_at: string | null
  expired_count: number
  used_count?: number
  created_at?: string
  /** A recipient must type a passphrase before a pickup counts. */
  has_passphrase?: boolean
}

export interface FileListDetail {
  page: number
  size: number
  total: number
  data: ShareRecord[] | null
}

export interface FileListQuery {
  page: number
  size: number
  keyword: string
}

export interface ShareUpdate {
  id: number
  code: string
  prefix: string
  suffix: string
  expired_at: string
  expired_count: number
}

export interface ThemeChoice {
  name: string
  key: string
  author: string
  version: string
}

export type Settings = Record<string, unknown> & {
  themesChoices?: ThemeChoice[]
  expireStyle?: string[]
}
