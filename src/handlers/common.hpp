// What the handlers have in common: the one mapping from an error's kind to
// the answer's status, the upload permission check, limiter refusals,
// serving a stored file, and small helpers for streaming multipart parts.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/byte_sink.hpp"
#include "common/messages.hpp"
#include "common/result.hpp"
#include "config/app_settings.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "http/router.hpp"
#include "models/models.hpp"
#include "services/storage_service.hpp"
#include "storage/backends.hpp"
#include "utils/jwt.hpp"
#include "utils/rate_limiter.hpp"

namespace stowly::handlers {

// The status an error is answered with. `refusal` is what the endpoint
// answers when the service says no (a rule, a missing item, a taken code);
// no room (a full disk, a storage budget) is 507, too many unfinished
// uploads 429; the service's own trouble is 503 (backend down) or 500.
int statusFor(ErrorKind kind, int refusal);
// Answers the error in the envelope; the service's own trouble gets a
// clear text (the detail goes to the log, never to the client).
void answerError(http::Response& res, const Error& error, int refusal);
// The same answer as plain text, for shells.
void answerErrorText(http::Response& res, const Error& error, int refusal);

// Passes when guest upload is open ("openUpload" is 1) or the request
// carries an administrator's bearer token; otherwise answers 403 (no
// "Bearer " header) or 401 (bad token), marks the request aborted and fails.
bool checkUploadPermission(http::Request& req, http::Response& res, const config::AppSettings& settings,
                           const utils::JWTUtil& jwt);

// How a limiter's refusal is answered: 423 in the envelope or as a line of
// plain text, or (the shell's own route) 429 in English, then the same text.
enum class Answer { Envelope, Text, Shell };
// Passes, or answers 423 "请求次数过多，请稍后再试" with Retry-After.
bool checkLimiter(utils::RateLimiter& limiter, const std::string& key, http::Response& res,
                  Answer answer = Answer::Envelope);

// Admits one event of the key (counted at once: commit() keeps it, dropping
// the ticket gives it back), or answers 423 "请求次数过多，请稍后再试" with
// Retry-After and gives nothing.
std::optional<utils::RateLimiter::Ticket> admitLimiter(utils::RateLimiter& limiter, const std::string& key,
                                                       http::Response& res, Answer answer = Answer::Envelope);

// Answers a file share with its stored file as an attachment: sent from the
// local disk, streamed from its store, or redirected to a link the store
// signs (valid for validFor); one byte range when asked (206, or 416 when it
// cannot be met); 404 "文件不存在" when there is no file (also for a share
// that never had one, such as an empty text).
void serveFile(const http::Request& req, http::Response& res, storage::Backends& backends, const models::FileCodes& rec,
               std::chrono::seconds validFor);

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
