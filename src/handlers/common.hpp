// What the share and chunk handlers have in common: the upload permission
// check, the download name encoding, serving a stored file, and small
// helpers for reading fields and streaming multipart parts.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/byte_sink.hpp"
#include "config/app_settings.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "http/router.hpp"
#include "models/models.hpp"
#include "services/storage_service.hpp"
#include "utils/jwt.hpp"

namespace stowly::handlers {

inline constexpr std::string_view kTooManyRequests = "请求次数过多，请稍后再试";
inline constexpr std::string_view kFileNotFound = "文件不存在";
inline constexpr std::string_view kBadParams = "参数错误";
inline constexpr std::string_view kGuestUploadClosed = "本站未开启游客上传，如需上传请先登录后台";
inline constexpr std::string_view kUnauthorized = "未授权或授权校验失败";

// Passes when guest upload is open ("openUpload" is 1) or the request
// carries an administrator's bearer token; otherwise answers 403 (no
// "Bearer " header) or 401 (bad token), marks the request aborted and fails.
bool checkUploadPermission(http::Request& req, http::Response& res, const config::AppSettings& settings,
                           const utils::JWTUtil& jwt);

// The file name for "filename*=UTF-8''": ASCII as it is except the space
// ("%20"), every other character as its percent-escaped UTF-8 bytes; a byte
// that starts no valid UTF-8 sequence counts as U+FFFD.
std::string urlEncode(std::string_view name);

// Answers a file share with its stored file as an attachment, streamed from
// disk; 404 "文件不存在" when there is no file to open (also for a share
// that never had one, such as an empty text).
void serveFile(http::Response& res, const services::StorageService& storage, const models::FileCodes& rec);

// A decimal integer with an optional sign; 0 when the text is anything else
// or does not fit 64 bits.
std::int64_t atoiOrZero(std::string_view text);

// Swallows a part nobody needs without keeping its bytes.
class DiscardSink final : public ByteSink {
 public:
  bool write(std::string_view) override { return false; }
};

// Hands a part's bytes to a sink that outlives the multipart reading.
class ForwardSink final : public ByteSink {
 public:
  explicit ForwardSink(ByteSink& target) : target_(target) {}
  bool write(std::string_view data) override { return target_.write(data); }
  void finish() override { target_.finish(); }

 private:
  ByteSink& target_;
};

// A route handler that calls one operation of a shared handler object; the
// route keeps the object alive.
template <class H>
http::Handler bindHandler(std::shared_ptr<H> handler, void (H::*op)(http::Request&, http::Response&)) {
  return [handler = std::move(handler), op](http::Request& req, http::Response& res) { ((*handler).*op)(req, res); };
}

}  // namespace stowly::handlers
