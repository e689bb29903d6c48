#include "handlers/common.hpp"

#include <fcntl.h>
#include <fmt/format.h>

#include "common/log.hpp"
#include "config/filename.hpp"
#include "http/static_files.hpp"

namespace stowly::handlers {

int statusFor(ErrorKind kind, int refusal) {
  switch (kind) {
    case ErrorKind::Refused:
    case ErrorKind::NotFound:
    case ErrorKind::Conflict:
      return refusal;
    case ErrorKind::Invalid:
      return 400;
    case ErrorKind::Limited:
      return 423;
    case ErrorKind::Unauthorized:
      return 401;
    case ErrorKind::Forbidden:
      return 403;
    case ErrorKind::StorageFull:
    case ErrorKind::Unavailable:
      return 503;
    case ErrorKind::Internal:
      return 500;
  }
  return 500;
}

namespace {

// The text the client sees; the service's own trouble is logged in detail.
std::string_view clientText(http::Response& res, const Error& error) {
  switch (error.kind) {
    case ErrorKind::StorageFull:
      logLine("存储空间不足: " + error.message);
      res.setHeader("Retry-After", "60");
      return msg::kStorageFull;
    case ErrorKind::Unavailable:
      logLine("服务暂不可用: " + error.message);
      res.setHeader("Retry-After", "5");
      return error.message == msg::kStorageUnavailable ? msg::kStorageUnavailable : msg::kBusy;
    case ErrorKind::Internal:
      logLine("内部错误: " + error.message);
      return msg::kInternal;
    default:
      return error.message;
  }
}

}  // namespace

void answerError(http::Response& res, const Error& error, int refusal) {
  const std::string text(clientText(res, error));
  res.envelope(statusFor(error.kind, refusal), text);
}

void answerErrorText(http::Response& res, const Error& error, int refusal) {
  const std::string text(clientText(res, error));
  res.text(statusFor(error.kind, refusal), text + "\n");
}

bool checkUploadPermission(http::Request& req, http::Response& res, const config::AppSettings& settings,
                           const utils::JWTUtil& jwt) {
  // Open to guests: the header is not even looked at.
  if (settings.GetInt("openUpload") == 1) return true;
  switch (utils::checkAdminToken(jwt, req.header("Authorization"))) {
    case utils::AuthOutcome::Pass:
      return true;
    case utils::AuthOutcome::NoBearer:
      res.abortWith(403, msg::kGuestUploadClosed);
      return false;
    case utils::AuthOutcome::Invalid:
      break;
  }
  res.abortWith(401, msg::kUnauthorized);
  return false;
}

bool checkLimiter(utils::RateLimiter& limiter, const std::string& key, http::Response& res) {
  auto wait = limiter.check(key);
  if (!wait) return true;
  res.setHeader("Retry-After", std::to_string(std::max<std::int64_t>(1, wait->count())));
  res.envelope(423, msg::kTooManyRequests);
  return false;
}

void serveFile(const http::Request& req, http::Response& res, const services::StorageService& storage,
               const models::FileCodes& rec) {
  // A share without a stored file (an empty text) has nothing to open; its
  // path would name a folder.
  if (rec.UUIDFileName.empty()) return res.envelope(404, msg::kFileNotFound);
  auto reader = storage.GetFileReader(rec.FullFilePath());
  if (!reader) {
    if (reader.kind() != ErrorKind::NotFound) logLine("文件读取失败: " + reader.message());
    return res.envelope(404, msg::kFileNotFound);
  }
  // The response owns its own descriptor; the reader closes the original.
  UniqueFd fd(::fcntl(reader->fd(), F_DUPFD_CLOEXEC, 0));
  if (!fd) return res.envelope(404, msg::kFileNotFound);
  const std::int64_t size = reader->size();
  res.setHeader("Content-Disposition", config::ContentDisposition(rec.Prefix + rec.Suffix));
  res.setHeader("Content-Type", "application/octet-stream");
  res.setHeader("Accept-Ranges", "bytes");
  // A resumed download asks for the rest; an If-Range we cannot check gets
  // the whole file, which is always a correct answer.
  auto range = req.header("Range");
  if (range && !req.header("If-Range")) {
    auto r = http::parseRange(*range, size);
    if (r.kind == http::RangeRequest::kUnsatisfiable) {
      res.setHeader("Content-Range", fmt::format("bytes */{}", size));
      res.removeHeader("Content-Disposition");
      return res.text(416, "416 Range Not Satisfiable\n");
    }
    if (r.kind == http::RangeRequest::kSatisfiable && r.ranges.size() == 1) {
      const auto& b = r.ranges.front();
      res.setHeader("Content-Range", fmt::format("bytes {}-{}/{}", b.start, b.start + b.length - 1, size));
      return res.file(206, std::move(fd), b.start, b.length);
    }
  }
  res.file(200, std::move(fd), 0, size);
}

}  // namespace stowly::handlers
