// Every text the service sends to its clients, in one place: the web client
// translates each of them (its table is checked against this file), so a new
// message goes here, never inline. Placeholders are fmt-style.
#pragma once

#include <string_view>

namespace stowly::msg {

// Shares and pickups.
inline constexpr std::string_view kFileNotFound = "文件不存在";
// Not the same as kFileNotFound: this one says that no file was found, the other that the file
// does not exist.
inline constexpr std::string_view kNoFile = "未找到文件";
inline constexpr std::string_view kDownloadAuthFailed = "下载鉴权失败";
// The comma here is the ASCII one, while many other texts use the full-width "，". Translation goes
// by the text, so even such a change has to be made in the web client's table too.
inline constexpr std::string_view kTextTooLong = "内容过多,建议采用文件形式";
inline constexpr std::string_view kUploadFinished = "上传已结束";
inline constexpr std::string_view kBadExpireStyle = "过期时间类型错误";
// The seven days are written into the text, with no placeholder. A different limit needs a
// different text.
inline constexpr std::string_view kExpireRefusal = "限制最长时间为 7天，可换用其他方式";
inline constexpr std::string_view kSaveShareFailed = "保存分享记录失败";
// Takes one floating-point number, already in MB: 10.0 gives "10.00 MB". fmt does not accept an
// integer for this format, so a byte count has to be converted first.
inline constexpr std::string_view kSizeOverLimit = "大小超过限制,最大为{:.2f} MB";
inline constexpr std::string_view kCodeTaken = "code已存在";
inline constexpr std::string_view kUpdateShareFailed = "更新分享记录失败";
inline constexpr std::string_view kBadFileName = "文件名无效";
// A code whose share was removed lately: never drawn again meanwhile.
inline constexpr std::string_view kCodeExpired = "文件已过期";
// Says that a passphrase is needed; the next one says that the passphrase given is wrong. Keeping
// them apart lets a client tell asking from asking again.
inline constexpr std::string_view kPassphraseRequired = "需要提取口令";
inline constexpr std::string_view kPassphraseWrong = "提取口令错误";

// Chunked uploads.
inline constexpr std::string_view kBadParams = "参数错误";
inline constexpr std::string_view kNoSession = "上传会话不存在";
// The text of kNoSession with a fixed English tail. The two are separate entries for the
// translation, so a change to one does not reach the other.
inline constexpr std::string_view kNoSessionForChunk = "上传会话不存在: record not found";
// Speaks of the file's size, kTotalOverLimit of the accumulated upload and kActualOverLimit of the
// size really uploaded. All three take the limit in MB as a floating-point number.
inline constexpr std::string_view kFileSizeOverLimit = "文件大小超过限制，最大为 {:.2f} MB";
inline constexpr std::string_view kSessionFailed = "创建上传会话失败";
inline constexpr std::string_view kBadChunkIndex = "无效的分片索引";
inline constexpr std::string_view kChunkFinished = "分片上传已结束";
// Two values in this order: the maximum, then the actual size. Swapped arguments would still
// format without an error.
inline constexpr std::string_view kChunkOverSize = "分片大小超过声明值: 最大 {}, 实际 {}";
// Again two values, here the expected size first and the actual one second. This text speaks of a
// size that does not match, the one above of a size beyond the declared value.
inline constexpr std::string_view kChunkWrongSize = "分片大小不符: 应为 {}, 实际 {}";
inline constexpr std::string_view kTotalOverLimit = "累计上传大小超过限制，最大为 {:.2f} MB";
inline constexpr std::string_view kChunkSaveFailed = "分片保存失败";
inline constexpr std::string_view kChunkRecordFailed = "写入分片数据库记录失败";
inline constexpr std::string_view kChunksIncomplete = "分片不完整";
inline constexpr std::string_view kActualOverLimit = "实际上传大小超过限制，最大为 {:.2f} MB";
inline constexpr std::string_view kMergeFailed = "文件合并失败";
inline constexpr std::string_view kNoChunkPart = "未找到分片文件";
inline constexpr std::string_view kCancelled = "上传已取消";
inline constexpr std::string_view kBadFileHash = "文件摘要格式错误";

// Access.
inline constexpr std::string_view kTooManyRequests = "请求次数过多，请稍后再试";
inline constexpr std::string_view kGuestUploadClosed = "本站未开启游客上传，如需上传请先登录后台";
inline constexpr std::string_view kUnauthorized = "未授权或授权校验失败";
inline constexpr std::string_view kWrongPassword = "密码错误";
inline constexpr std::string_view kBadTokenFormat = "无效的token格式";
inline constexpr std::string_view kBadSignature = "无效的签名";
inline constexpr std::string_view kTokenExpired = "token已过期";
// The reason after the colon is part of the constant, whereas kPayloadUnreadable leaves a
// placeholder for its reason.
inline constexpr std::string_view kPayloadUndecodable = "解码payload失败: illegal base64url data";
inline constexpr std::string_view kPayloadUnreadable = "解析payload失败: {}";

// Request bodies, and what one client or all of them may hold.
inline constexpr std::string_view kBodyTooLarge = "请求体过大";
inline constexpr std::string_view kUnexpectedPart = "表单含有多余的文件";
inline constexpr std::string_view kTooManyBodies = "同时进行的上传过多，请稍后再试";
// Tells the client to come back tomorrow, so it fits only a limit that is counted by the day.
inline constexpr std::string_view kDailyQuotaUsed = "今日上传额度已用完，请明天再试";
// Asks the client to finish or cancel its own uploads; kSessionsFull speaks of the whole server's
// and asks only for patience.
inline constexpr std::string_view kTooManySessions = "未完成的分片上传过多，请先完成或取消";
inline constexpr std::string_view kSessionsFull = "服务器未完成的分片上传过多，请稍后再试";

// Administration.
inline constexpr std::string_view kDeleted = "删除成功";
inline constexpr std::string_view kUpdated = "更新成功";
// The minimum of six characters is fixed in the text and has to follow the check it reports.
inline constexpr std::string_view kPasswordTooShort = "管理员密码至少需要6位";
inline constexpr std::string_view kBadStoragePath = "存储路径无效：必须位于数据目录之内";
inline constexpr std::string_view kBadTheme = "主题不存在";
inline constexpr std::string_view kPageLoadFailed = "页面加载失败";

// The service's own trouble.
inline constexpr std::string_view kStorageFull = "服务器存储空间不足";
inline constexpr std::string_view kStorageUnavailable = "存储服务暂时不可用";
inline constexpr std::string_view kStorageNotConfigured = "存储配置不完整或不受支持";
// States that the settings were not saved, so it may be sent only where nothing has been stored.
inline constexpr std::string_view kStorageCheckFailed = "存储连接测试失败，设置未保存";
inline constexpr std::string_view kStorageCheckPassed = "存储连接测试成功";
inline constexpr std::string_view kBusy = "服务器繁忙，请稍后再试";
inline constexpr std::string_view kInternal = "服务器内部错误";

}  // namespace stowly::msg
