// A blocking client for a WebDAV server (RFC 4918) holding stored files under
// one root collection: streamed puts (of known or unknown length) that first
// create the missing parent collections, ranged gets streamed to a sink,
// properties, deletes and a probe of a configuration. HTTP Basic
// authentication over HTTP or HTTPS; one connection is kept and reused
// between requests. A Client is meant for one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "common/byte_sink.hpp"
#include "storage/byte_source.hpp"

namespace stowly::storage::webdav {

using storage::ByteSource;
using storage::StreamSource;

struct ClientConfig {
  std::string url;  // "https://dav.example.com/remote.php/dav/files/me": http or https, any path
  std::string username;
  std::string password;  // sent only in the Authorization header, never logged
  // Keys live below this collection of the URL ("stowly", "a/b"; "" for the
  // URL itself); it is created when missing.
  std::string rootPath;
  std::string caFile;  // PEM file trusted besides the system store
  std::chrono::milliseconds connectTimeout{10000};
  std::chrono::milliseconds ioTimeout{60000};  // per read or write step
};

enum class ErrorKind {
  NotFound,     // nothing at that key
  Refused,      // the server said no: a 4xx (credentials, a file where a collection belongs, a range beyond the end)
  Unavailable,  // no usable answer: connection refused, timeout, 5xx, a document that makes no sense
  Aborted,      // our own source or sink stopped the transfer
  Invalid,      // a bad key, argument or configuration; nothing was sent
};

struct DavError {
  ErrorKind kind = ErrorKind::Unavailable;
  int status = 0;       // HTTP status; 0 without an answer
  std::string message;  // the server's reason, or what went wrong here
  // One line for the log: operation, key, kind, status, message. Never
  // carries the password or the Authorization header.
  std::string logText;
};

template <class T>
class [[nodiscard]] DavResult {
 public:
  DavResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  DavResult(DavError error) : v_(std::in_place_index<1>, std::move(error)) {}
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  const DavError& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, DavError> v_;
};

template <>
class [[nodiscard]] DavResult<void> {
 public:
  DavResult() = default;
  DavResult(DavError error) : error_(std::move(error)) {}
  bool ok() const { return !error_; }
  explicit operator bool() const { return ok(); }
  const DavError& error() const { return error_.value(); }

 private:
  std::optional<DavError> error_;
};

struct ObjectInfo {
  std::uint64_t size = 0;
  std::string etag;  // as the server sent it, quotes (and W/) included; empty when it sends none
  std::optional<std::time_t> lastModified;
  std::string contentType;
  bool collection = false;  // the key names a collection, not a file
};

// bytes=first-last, or bytes=first- without a last.
struct ByteRange {
  std::uint64_t first = 0;
  std::optional<std::uint64_t> last;
};

struct GetInfo {
  int status = 0;                   // 200, or 206 for a range
  std::uint64_t contentLength = 0;  // bytes in this answer
  std::string contentRange;         // "bytes 0-9/100" for a 206
  std::string etag;
  std::optional<std::time_t> lastModified;
};

class Client {
 public:
  // Checks the configuration (URL, user name, root path, CA file); connects
  // at the first request.
  static DavResult<std::unique_ptr<Client>> open(ClientConfig config);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const ClientConfig& config() const;

  // Keys are "/"-separated names below the root path: no empty, "." or ".."
  // segment, no NUL. Each segment is percent-encoded in the URL.
  //
  // A put creates the missing parent collections (MKCOL) first, then sends
  // the body. Keys are meant to be written once: a put that fails after the
  // server saw it deletes the key (best effort), because some servers (rclone)
  // keep the bytes of a cut upload as if they were the whole file.
  // Returns the ETag the server answered, empty when it sent none.
  DavResult<std::string> put(const std::string& key, std::uint64_t length, const ByteSource& source);
  // The same for a body of unknown length, sent with chunked transfer coding.
  DavResult<std::string> putStream(const std::string& key, const StreamSource& source);

  // Streams the file (or the range) to sink; onHeaders, when given, sees the
  // answer's head before the first body byte. A server that answers a range
  // with the whole file is reported as Unavailable unless that file is the
  // range asked for, and the sink gets nothing.
  DavResult<GetInfo> get(const std::string& key, std::optional<ByteRange> range, ByteSink& sink,
                         const std::function<void(const GetInfo&)>& onHeaders = {});

  // Size, ETag, last modification and type, from PROPFIND with Depth 0.
  DavResult<ObjectInfo> stat(const std::string& key);

  // A file that is not there is NotFound.
  DavResult<void> remove(const std::string& key);
  // Renames the file at `from` to `to` on the server, replacing what was
  // there; `to`'s parent must exist. A missing `from` is NotFound, or
  // Refused where the server answers 403 (rclone).
  DavResult<void> move(const std::string& from, const std::string& to);

  // How many members the collection at key holds (PROPFIND with Depth 1).
  DavResult<std::size_t> countChildren(const std::string& key);

  // Deletes the collection at key with everything in it; one that is not
  // there is NotFound.
  DavResult<void> removeCollection(const std::string& key);

  // Puts, gets back and deletes a small file below the root path: what the
  // settings page runs to check a configuration. The error is the first
  // step's that failed.
  DavResult<void> probe();

  struct Impl;

 private:
  explicit Client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace stowly::storage::webdav
