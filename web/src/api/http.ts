import axios, { AxiosError, type AxiosProgressEvent, type AxiosRequestConfig } from 'axios'

/** The envelope of every API answer. */
export interface Envelope<T = unknown> {
  code: number
  message: string
  detail?: T
}

export const TOKEN_KEY = 'token'

const client = axios.create({
  baseURL: window.location.origin,
  // Large uploads must never be cut off by the client.
  timeout: 300000000,
})

client.interceptors.request.use((config) => {
  config.url = '/' + (config.url ?? '').replace(/^\/+/, '')
  const token = localStorage.getItem(TOKEN_KEY)
  if (token) config.headers.set('Authorization', `Bearer ${token}`)
  return config
})

client.interceptors.response.use(
  (response) => response,
  (error: AxiosError) => {
    if (error.response?.status === 401) {
      localStorage.removeItem(TOKEN_KEY)
      if (window.location.hash !== '#/login') window.location.hash = '#/login'
    }
    return Promise.reject(error)
  },
)

/** Text to show for a failed request: the server's message, else the request's own error. */
export function errorText(error: unknown): string | undefined {
  if (axios.isAxiosError(error)) {
    const data = error.response?.data as Partial<Envelope> | undefined
    if (data && typeof data === 'object' && typeof data.message === 'string' && data.message) return data.message
    return error.message || undefined
  }
  if (error instanceof Error) return error.message || undefined
  return undefined
}

/** Whether the server answered at all (an HTTP error status) rather than the request failing. */
export function hasResponse(error: unknown): boolean {
  return axios.isAxiosError(error) && !!error.response
}

export type ProgressHandler = (event: AxiosProgressEvent) => void

export async function request<T>(config: AxiosRequestConfig): Promise<Envelope<T>> {
  const response = await client.request<Envelope<T>>(config)
  return response.data
}

export const http = {
  get: <T>(url: string, params?: Record<string, unknown>) => request<T>({ method: 'GET', url, params }),
  post: <T>(url: string, data?: unknown, onUploadProgress?: ProgressHandler) =>
    request<T>({ method: 'POST', url, data, onUploadProgress }),
  patch: <T>(url: string, data?: unknown) => request<T>({ method: 'PATCH', url, data }),
  delete: <T>(url: string, data?: unknown) => request<T>({ method: 'DELETE', url, data }),
}
