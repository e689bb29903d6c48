// What a handler sees of an HTTP request: method, decoded path, query,
// headers, route parameters, the peer address and a body that is read as a
// stream (so an upload never has to sit in memory).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/byte_sink.hpp"
#include "common/result.hpp"
#include "json/value.hpp"

namespace stowly::http {

// Pulls body bytes from the connection; 0 means the body has ended. Throws
// std::system_error when the connection fails.
class BodySource {
 public:
  virtual ~BodySource() = default;
  virtual size_t read(char* out, size_t n) = 0;
};

// The fields of a parsed form. A form never keeps a file: a route that
// takes one streams it where it belongs (see Request::readMultipart), and a
// file part where none is expected refuses the form.
struct Form {
  std::vector<std::pair<std::string, std::string>> fields;
  bool multipart = false;
  // A file part came that the route does not take: nothing of it was kept.
  bool unexpectedFile = false;
  std::optional<std::string> field(std::string_view name) const;
};

struct PartHeader {
  std::string name;
  std::string fileName;
  std::string contentType;
  bool isFile = false;  // the part carries a filename parameter
};

// Decides where a part's bytes go: a sink, or nullptr for the default
// handling (fields in memory, files refused).
using PartRouter = std::function<std::unique_ptr<ByteSink>(const PartHeader&)>;

// A part the route refuses: reading stops at its header, and readMultipart
// fails with ErrorKind::Refused.
class RefusedPart final : public ByteSink {
 public:
  bool write(std::string_view) override { return false; }
};

// Name start of the files that held form parts spilled to disk by earlier
// versions; the leftover sweep still removes them.
inline constexpr std::string_view kSpillPrefix = "stowly-form-";

// What a long body is read into: small at first, four times larger once a
// read comes back full. A fast sender is then read in fewer, larger pieces
// (a 1 GiB upload about a tenth faster), while a slow sender or a small
// body never costs more than the small buffer. Only what a read writes
// becomes resident.
class BodyReadBuffer {
 public:
  static constexpr size_t kSmall = 256 * 1024;
  static constexpr size_t kLarge = 1024 * 1024;
  char* data() { return buf_.get(); }
  size_t size() const { return size_; }
  // After a read of n bytes into data(), once they are used: may move the
  // buffer.
  void used(size_t n) {
    if (n == size_ && size_ < kLarge) {
      buf_ = std::make_unique_for_overwrite<char[]>(kLarge);
      size_ = kLarge;
    }
  }

 private:
  size_t size_ = kSmall;
  std::unique_ptr<char[]> buf_ = std::make_unique_for_overwrite<char[]>(kSmall);
};

class Request;
class Response;
// Answers a request whose body is over its route's limit.
using BodyRefusal = std::function<void(Request&, Response&)>;

class Request {
 public:
  Request();
  ~Request();
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  std::string method;
  std::string target;    // as sent
  std::string path;      // percent-decoded
  std::string rawQuery;  // without "?"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string remoteIp;  // peer address in canonical text, empty when unknown
  bool keepAlive = true;
  // The length the head announced; none for a chunked body.
  std::optional<std::uint64_t> contentLength;
  // The body's largest size the route takes (below 0: no limit), and the
  // answer past it. A read past the limit throws ClientError TooLarge,
  // which the pipeline answers with bodyRefusal; a handler may lower the
  // limit (limitBody) once it knows more, before it reads.
  std::int64_t bodyLimit = -1;
  const BodyRefusal* bodyRefusal = nullptr;
  std::map<std::string, std::string, std::less<>> params;  // route parameters
  // The pattern of the route that answered ("/s/:code"); "unmatched" for
  // the router's own answers.
  std::string route;
  std::uint64_t bodyBytes = 0;  // body bytes read so far

  // First value of a header, name matched without regard to case.
  std::optional<std::string_view> header(std::string_view name) const;
  // Decoded query parameter ("+" as space); first value.
  std::optional<std::string> queryParam(std::string_view name) const;
  std::string query(std::string_view name, std::string_view fallback = "") const;
  const std::string& param(std::string_view name) const;

  // Body access.
  void setBody(BodySource* source, std::function<void()> beforeFirstRead = {});
  size_t readBody(char* out, size_t n);
  // The whole body (within the route's limit).
  std::string readAllBody();
  bool bodyStarted() const { return bodyStarted_; }
  // Lowers the body limit; true when the announced length is within it (a
  // handler then refuses at once instead of reading).
  bool limitBody(std::int64_t limit);

  // URL-encoded or multipart form (parsed once, on first use). Malformed or
  // absent forms give an empty form, whose fields read so far stand.
  const Form& form();
  std::optional<std::string> postForm(std::string_view name);
  // Streams a multipart body part by part; parts the router takes go to its
  // sinks, fields into out. Fails when the body is not multipart or is
  // malformed, and with ErrorKind::Refused at a part the router refuses
  // (RefusedPart) or, without a sink for it, at any file part. On failure
  // the rest of the body is left unread: the connection decides what to do
  // with it.
  Result<void> readMultipart(const PartRouter& router, Form& out);

  // Errors recorded for the access log.
  std::vector<std::string> errors;

  // Appends a header, in storage kept from an earlier request when there is.
  void addHeader(std::string_view name, std::string_view value);
  // As a new Request (temporary files removed), for the next request on a
  // reused exchange: only the storage of the target, path, query and header
  // strings is kept, out of sight.
  void reset();

 private:
  std::vector<std::pair<std::string, std::string>> spareHeaders_;
  BodySource* body_ = nullptr;
  std::function<void()> beforeFirstRead_;
  bool bodyStarted_ = false;
  std::unique_ptr<Form> form_;
};

// The JSON body bound to a record: only the first JSON value is read, a null
// body counts as an empty object, missing or null members keep their zero
// value; any other kind, a number beyond a double's range anywhere in it, or
// a listed member of the wrong kind (a fraction or exponent for an integer, a
// number beyond 64 bits), is malformed.
class JsonBody {
 public:
  JsonBody();
  ~JsonBody();
  // False when the body is malformed (empty, not JSON, not an object/null).
  bool parse(std::string_view body);
  bool str(std::string_view key, std::string& out) const;
  bool int64(std::string_view key, std::int64_t& out) const;
  bool uint64(std::string_view key, std::uint64_t& out) const;
  // The members as service values (every number a double).
  json::Object object() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace stowly::http
