/*
 * Turns the outcomes of services, limiters and stores into HTTP answers for the handlers. An error
 * passes through clientText, which picks the wording, logs and sets Retry-After, and through
 * statusFor, which picks the status. The permission and limiter checks write the refusal
 * themselves, so a caller must return at once when one fails. serveFile tries a signed link first,
 * then opens the object and sends it from a descriptor or a stream.
 */
#include "handlers/common.hpp"

#include <fcntl.h>
#include <fmt/format.h>

#include "common/log.hpp"
#include "config/filename.hpp"
#include "http/static_files.hpp"

namespace stowly::handlers {

// Only the first three kinds take the endpoint's own status: with a refusal of 404 a Conflict
// gives 404, but Invalid still gives 400 and OverBudget 507.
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
    case ErrorKind::OverBudget:
      return 507;
    case ErrorKind::TooMany:
      return 429;
    case ErrorKind::Unavailable:
      return 503;
    case ErrorKind::Internal:
      return 500;
  }
  // Reached only by a value that no case names.
  return 500;
}

namespace {

// The text the client sees; the service's own trouble is logged in detail.
std::string_view clientText(http::Response& res, const Error& error) {
  // The view returned may point into error.message, so it is good only while the error lives; both
  // callers copy it into a string before answering.
  switch (error.kind) {
    case ErrorKind::StorageFull:
      logLine("存储空间不足: " + error.message);
      res.setHeader("Retry-After", "60");
      return msg::kStorageFull;
    case ErrorKind::OverBudget:
      // The floor passes as space is freed; a day's budget only at midnight.
      if (error.message == msg::kStorageFull) res.setHeader("Retry-After", "60");
      return error.message;
    case ErrorKind::Unavailable:
      logLine("服务暂不可用: " + error.message);
      res.setHeader("Retry-After", "5");
      // Just one known text passes through to the client; any other detail stays in the log and
      // becomes the busy message.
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
    // A bearer token that did not pass leaves the switch for the 401 below.
    case utils::AuthOutcome::Invalid:
      break;
  }
  res.abortWith(401, msg::kUnauthorized);
  return false;
}

namespace {

void answerLimited(http::Response& res, std::chrono::seconds wait, Answer answer) {
  // At least one second, so that a wait of 0 does not invite an immediate retry.
  const std::int64_t seconds = std::max<std::int64_t>(1, wait.count());
  res.setHeader("Retry-After", std::to_string(seconds));
  if (answer == Answer::Shell)
    return res.text(429, fmt::format("Too many failed look-ups from this address: try again in {} s.\n{}\n", seconds,
                                     msg::kTooManyRequests));
  if (answer == Answer::Text) return res.text(423, std::string(msg::kTooManyRequests) + "\n");
  res.envelope(423, msg::kTooManyRequests);
}

}  // namespace

bool checkLimiter(utils::RateLimiter& limiter, const std::string& key, http::Response& res, Answer answer) {
  // An empty result means the key may go on; otherwise it holds the time left to wait.
  auto wait = limiter.check(key);
  if (!wait) return true;
  answerLimited(res, *wait, answer);
  return false;
}

std::optional<utils::RateLimiter::Ticket> admitLimiter(utils::RateLimiter& limiter, const std::string& key,
                                                       http::Response& res, Answer answer) {
  auto admission = limiter.admit(key);
  if (!admission) {
    // Relies on a refused admission carrying its wait, which is read without a test.
    answerLimited(res, *admission.wait, answer);
    return std::nullopt;
  }
  // The caller now owns the ticket and must commit it once the work has succeeded, as
  // CompleteUpload does; an early return on an error drops it.
  return std::move(admission.ticket);
}

void serveFile(const http::Request& req, http::Response& res, storage::Backends& backends, const models::FileCodes& rec,
               std::chrono::seconds validFor) {
  // A share without a stored file (an empty text) has nothing to open; its
  // path would name a folder.
  if (rec.UUIDFileName.empty()) return res.envelope(404, msg::kFileNotFound);
  auto backend = backends.of(rec.Storage);
  if (!backend) return answerError(res, backend.error(), 404);
  const std::string key = rec.FullFilePath();
  const std::string disposition = config::ContentDisposition(rec.Prefix + rec.Suffix);
  // The store's own link, where it signs one: the bytes never pass here.
  auto link = (*backend)->link(key, disposition, validFor);
  // Three outcomes: an error is answered, an empty link means the store signs none and the bytes
  // are sent from here, and a link becomes a redirect.
  if (!link) return answerError(res, link.error(), 404);
  if (*link) {
    res.setHeader("Location", **link);
    // The link expires after validFor, so a cached redirect would lead to a dead one.
    res.setHeader("Cache-Control", "no-store");
    return res.data(302, "", "");
  }
  auto object = (*backend)->open(key);
  if (!object) {
    if (object.kind() == ErrorKind::NotFound) return res.envelope(404, msg::kFileNotFound);
    return answerError(res, object.error(), 404);
  }
  const std::int64_t size = object->size;
  res.setHeader("Content-Disposition", disposition);
  res.setHeader("Content-Type", "application/octet-stream");
  res.setHeader("Accept-Ranges", "bytes");
  std::int64_t offset = 0;
  std::int64_t length = size;
  int status = 200;
  // A resumed download asks for the rest; an If-Range we cannot check gets
  // the whole file, which is always a correct answer.
  auto range = req.header("Range");
  if (range && !req.header("If-Range")) {
    auto r = http::parseRange(*range, size);
    if (r.kind == http::RangeRequest::kUnsatisfiable) {
      res.setHeader("Content-Range", fmt::format("bytes */{}", size));
      // The 416 carries a message instead of the file, so the attachment header set above is taken
      // back.
      res.removeHeader("Content-Disposition");
      return res.text(416, "416 Range Not Satisfiable\n");
    }
    // Several ranges at once, or a header that yields no usable range, fall through to the whole
    // file with 200.
    if (r.kind == http::RangeRequest::kSatisfiable && r.ranges.size() == 1) {
      offset = r.ranges.front().start;
      length = r.ranges.front().length;
      status = 206;
      // The last position is inclusive: offset 200 and length 100 of a 1000-byte file give "bytes
      // 200-299/1000".
      res.setHeader("Content-Range", fmt::format("bytes {}-{}/{}", offset, offset + length - 1, size));
    }
  }
  // With a descriptor the response takes it over and sends the chosen span; without one, the
  // object's stream function supplies the bytes.
  if (object->fd) return res.file(status, std::move(object->fd), offset, length);
  // Moved out because object is a local that is gone by the time the stream runs.
  auto pull = std::move(object->stream);
  // The answer is sent after this returns: it keeps its backend, which a
  // settings change may meanwhile drop from the cache.
  res.streamed(status, length, [pull = std::move(pull), keep = *backend, offset, length](ByteSink& out) {
    return static_cast<bool>(pull(offset, length, out));
  });
}

}  // namespace stowly::handlers
