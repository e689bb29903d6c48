// What a handler writes: status, headers and a body held in memory or
// streamed from an open file.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/byte_sink.hpp"
#include "common/unique_fd.hpp"
#include "json/value.hpp"

namespace stowly::http {

using stowly::UniqueFd;

class Response {
 public:
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // A file body: bytes [fileOffset, fileOffset + fileLength) of fileFd.
  UniqueFd fileFd;
  std::int64_t fileOffset = 0;
  std::int64_t fileLength = 0;
  bool written = false;             // a handler or middleware has answered
  bool aborted = false;             // the rest of the chain must not run
  bool brokenConnection = false;    // the client is gone: write nothing more
  bool close = false;               // end the connection after this answer
  std::function<void()> afterSend;  // runs once the answer has been sent
  // A body pulled from elsewhere (an object store) as it is sent: it gets a
  // sink that writes to the client and answers false when it could not
  // deliver all of its streamLength bytes.
  std::function<bool(ByteSink&)> stream;
  std::int64_t streamLength = 0;

  void setHeader(std::string_view name, std::string_view value);
  void addHeader(std::string_view name, std::string_view value);
  std::optional<std::string_view> header(std::string_view name) const;
  void removeHeader(std::string_view name);

  // JSON answer; Content-Type set unless the handler set one before.
  void json(int status, const json::Value& value);
  // The envelope {"code", "detail", "message"}; code equals the status.
  void envelope(int status, std::string_view message, std::optional<json::Value> detail = std::nullopt);
  void ok(json::Value detail) { envelope(200, "ok", std::move(detail)); }
  // Plain text; Content-Type "text/plain; charset=utf-8" unless set before.
  void text(int status, std::string body);
  // Raw bytes with an explicit Content-Type (empty: none).
  void data(int status, std::string contentType, std::string body);
  void file(int status, UniqueFd fd, std::int64_t offset, std::int64_t length);
  void streamed(int status, std::int64_t length, std::function<bool(ByteSink&)> producer);
  void abortWith(int status, std::string_view message) {
    envelope(status, message);
    aborted = true;
  }

  // As a new Response, for the next request on a reused exchange: only the
  // storage of the header strings is kept, out of sight, for the next
  // answer's headers.
  void reset();

 private:
  std::vector<std::pair<std::string, std::string>> spareHeaders_;
};

}  // namespace stowly::http
