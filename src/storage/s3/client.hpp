// A blocking client for S3-compatible object stores: path-style requests
// over HTTP or HTTPS, signed with Signature Version 2 or 4, bodies streamed
// both ways so memory does not grow with object size. One connection is kept
// and reused between requests; a Client is meant for one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/byte_sink.hpp"
#include "storage/byte_source.hpp"
#include "storage/s3/signing.hpp"
#include "utils/clock.hpp"

namespace stowly::storage::s3 {

enum class SignatureVersion { V2, V4 };

struct ClientConfig {
  std::string endpointUrl;  // "http://127.0.0.1:8080", "https://s3.example.com"
  std::string bucket;
  Credentials credentials;
  SignatureVersion signatureVersion = SignatureVersion::V2;
  std::string region = "auto";  // "auto" or empty signs as us-east-1
  std::string hostname;         // sent as Host (and used in links) when set
  std::string proxy;            // "http://[user:pass@]host:port" when set
  std::string caFile;           // PEM file trusted besides the system store
  std::chrono::milliseconds connectTimeout{10000};
  std::chrono::milliseconds ioTimeout{60000};  // per read or write step
};

enum class ErrorKind {
  NotFound,     // the object (or upload) is not there
  Refused,      // the store said no: 4xx with its Code and Message
  Unavailable,  // no usable answer: connection refused, timeout, 5xx
  Aborted,      // our own source or sink stopped the transfer
  Invalid,      // a bad argument or configuration; nothing was sent
};

struct S3Error {
  ErrorKind kind = ErrorKind::Unavailable;
  int status = 0;       // HTTP status; 0 without an answer
  std::string code;     // the store's Code, e.g. "NoSuchKey"
  std::string message;  // the store's Message, or what went wrong here
  // One line for the log: operation, object, kind, status, code, message.
  // Never carries a secret, a signature or a presigned query.
  std::string logText;
};

template <class T>
class [[nodiscard]] S3Result {
 public:
  S3Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  S3Result(S3Error error) : v_(std::in_place_index<1>, std::move(error)) {}
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  const S3Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, S3Error> v_;
};

template <>
class [[nodiscard]] S3Result<void> {
 public:
  S3Result() = default;
  S3Result(S3Error error) : error_(std::move(error)) {}
  bool ok() const { return !error_; }
  explicit operator bool() const { return ok(); }
  const S3Error& error() const { return *error_; }

 private:
  std::optional<S3Error> error_;
};

struct ObjectInfo {
  std::uint64_t size = 0;
  std::string etag;  // as the store sent it, quotes included
  std::string contentType;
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
  std::string contentType;
};

struct CompletedPart {
  int number = 0;
  std::string etag;
};

struct PartInfo {
  int number = 0;
  std::string etag;
  std::uint64_t size = 0;
};

class Client {
 public:
  // Checks the configuration (endpoint URL, bucket, proxy, CA file).
  static S3Result<std::unique_ptr<Client>> open(ClientConfig config, const Clock& clock = SystemClock::instance());
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const ClientConfig& config() const;

  // Returns the ETag.
  S3Result<std::string> putObject(const std::string& key, std::uint64_t length, const ByteSource& source,
                                  const std::string& contentType = {});

  // Multipart upload; parts other than the last must be at least 5 MiB.
  S3Result<std::string> createMultipartUpload(const std::string& key, const std::string& contentType = {});
  S3Result<std::string> uploadPart(const std::string& key, const std::string& uploadId, int partNumber,
                                   std::uint64_t length, const ByteSource& source);
  // Returns the object's ETag. A refusal that the store sends inside a 200
  // answer is reported as a refusal.
  S3Result<std::string> completeMultipartUpload(const std::string& key, const std::string& uploadId,
                                                const std::vector<CompletedPart>& parts);
  S3Result<void> abortMultipartUpload(const std::string& key, const std::string& uploadId);
  // Every part uploaded so far, in part-number order (all pages).
  S3Result<std::vector<PartInfo>> listParts(const std::string& key, const std::string& uploadId);

  // Streams the body (or the range) to sink; onHeaders, when given, sees
  // the answer's head before the first body byte. With ifMatch (an ETag as
  // the store sent it) an object replaced since is refused (412) rather
  // than read.
  S3Result<GetInfo> getObject(const std::string& key, std::optional<ByteRange> range, ByteSink& sink,
                              const std::function<void(const GetInfo&)>& onHeaders = {},
                              const std::string& ifMatch = {});
  S3Result<ObjectInfo> headObject(const std::string& key);
  S3Result<void> deleteObject(const std::string& key);

  // A link that fetches the object without credentials until it expires
  // (1..604800 seconds); contentDisposition, when given, is what the store
  // will answer as Content-Disposition.
  S3Result<std::string> presignGet(const std::string& key, std::int64_t expiresSeconds,
                                   const std::string& contentDisposition = {});

  struct Impl;

 private:
  explicit Client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace stowly::storage::s3
