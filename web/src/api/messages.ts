// Every text the server can put in an answer's "message" (or a plain detail),
// mapped to a translation key. Placeholders ("{}", "{:.2f}") match any text
// and are handed to the translation as {0}, {1}, ...
import type { MessageKey } from '@/i18n'

export const SERVER_MESSAGES: Readonly<Record<string, MessageKey>> = {
  'code已存在': 'server.codeExists',
  '上传会话不存在': 'server.uploadSessionMissing',
  '上传已取消': 'server.uploadCancelled',
  '下载鉴权失败': 'server.downloadAuthFailed',
  '保存分享记录失败': 'server.saveShareFailed',
  '内容过多,建议采用文件形式': 'server.textTooLong',
  '内容过多，建议采用文件形式': 'server.textTooLong',
  '分片不完整': 'server.chunksIncomplete',
  '分片保存失败: {}': 'server.chunkSaveFailed',
  '分片大小超过声明值: 最大 {}, 实际 {}': 'server.chunkTooLarge',
  '分片大小不符: 应为 {}, 实际 {}': 'server.chunkWrongSize',
  '创建上传会话失败': 'server.createSessionFailed',
  '删除成功': 'server.deleted',
  '参数错误': 'server.badParams',
  '大小超过限制,最大为{:.2f} MB': 'server.sizeOverLimit',
  '实际上传大小超过限制，最大为 {:.2f} MB': 'server.actualSizeOverLimit',
  '密码错误': 'server.wrongPassword',
  '文件不存在': 'server.fileNotFound',
  '文件合并失败: {}': 'server.mergeFailed',
  '文件大小超过限制，最大为 {:.2f} MB': 'server.fileSizeOverLimit',
  '无效的分片索引': 'server.badChunkIndex',
  '更新分享记录失败': 'server.updateShareFailed',
  '更新成功': 'server.updated',
  '未找到分片文件': 'server.chunkFileMissing',
  '未找到文件': 'server.noFile',
  '未授权或授权校验失败': 'server.unauthorized',
  '本站未开启游客上传，如需上传请先登录后台': 'server.guestUploadClosed',
  '管理员密码不能为空': 'server.adminPasswordEmpty',
  '累计上传大小超过限制，最大为 {:.2f} MB': 'server.totalSizeOverLimit',
  '请求次数过多，请稍后再试': 'server.tooManyRequests',
  '过期时间类型错误': 'server.badExpireStyle',
  '限制最长时间为 7天，可换用其他方式': 'server.lifetimeTooLong',
  '限制最长时间为 {}，可换用其他方式': 'server.lifetimeTooLong',
  'token已过期': 'server.tokenExpired',
  '无效的token格式': 'server.badTokenFormat',
  '无效的签名': 'server.badSignature',
  '上传已结束': 'server.uploadFinished',
  '文件名无效': 'server.badFileName',
  '上传会话不存在: record not found': 'server.uploadSessionMissing',
  '分片上传已结束': 'server.uploadFinished',
  '分片保存失败': 'server.chunkSaveFailedPlain',
  '写入分片数据库记录失败': 'server.chunkRecordFailed',
  '文件合并失败': 'server.mergeFailedPlain',
  '解码payload失败: illegal base64url data': 'server.badTokenFormat',
  '解析payload失败: {}': 'server.badTokenFormat',
  '管理员密码至少需要6位': 'server.passwordTooShort',
  '存储路径无效：必须位于数据目录之内': 'server.badStoragePath',
  '主题不存在': 'server.badTheme',
  '页面加载失败': 'server.pageLoadFailed',
  '服务器内部错误': 'server.internal',
  '服务器存储空间不足': 'server.storageFull',
  '存储服务暂时不可用': 'server.storageUnavailable',
  '文件已过期': 'server.codeExpired',
  '需要提取口令': 'server.passphraseRequired',
  '提取口令错误': 'server.passphraseWrong',
  '文件摘要格式错误': 'server.badFileHash',
  '请求体过大': 'server.bodyTooLarge',
  '表单含有多余的文件': 'server.unexpectedPart',
  '同时进行的上传过多，请稍后再试': 'server.tooManyBodies',
  '今日上传额度已用完，请明天再试': 'server.dailyQuotaUsed',
  '未完成的分片上传过多，请先完成或取消': 'server.tooManySessions',
  '服务器未完成的分片上传过多，请稍后再试': 'server.sessionsFull',
  '存储配置不完整或不受支持': 'server.storageNotConfigured',
  '存储连接测试失败，设置未保存': 'server.storageCheckFailed',
  '存储连接测试成功': 'server.storageCheckPassed',
  '服务器繁忙，请稍后再试': 'server.busy',
}

const PLACEHOLDER = /\{[^{}]*\}/g

/** A pattern's placeholders, whatever their format, written as "{}". */
export function normalizePattern(pattern: string): string {
  return pattern.replace(PLACEHOLDER, '{}')
}

interface Matcher {
  exact: boolean
  pattern: string
  regex: RegExp
  key: MessageKey
}

function escapeRegex(text: string): string {
  return text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')
}

// Exact texts first, then patterns with the longest fixed text first, so that
// the most specific entry wins.
const MATCHERS: Matcher[] = Object.entries(SERVER_MESSAGES)
  .map(([pattern, key]) => {
    const parts = normalizePattern(pattern).split('{}')
    return {
      exact: parts.length === 1,
      pattern,
      regex: new RegExp('^' + parts.map(escapeRegex).join('([\\s\\S]*?)') + '$'),
      key,
    }
  })
  .sort((a, b) => Number(b.exact) - Number(a.exact) || b.pattern.length - a.pattern.length)

/** The translation key and placeholder values of a server text; null when the text is unknown. */
export function matchServerMessage(text: string): { key: MessageKey; params: Record<string, string> } | null {
  for (const m of MATCHERS) {
    const found = m.regex.exec(text)
    if (found) {
      const params: Record<string, string> = {}
      found.slice(1).forEach((value, i) => (params[String(i)] = value))
      return { key: m.key, params }
    }
  }
  return null
}

/** The server text in the page language; unknown texts are shown as they came. */
export function serverText(text: string, translate: (key: MessageKey, params?: Record<string, string>) => string): string {
  const match = matchServerMessage(text)
  return match ? translate(match.key, match.params) : text
}
