// One kept HTTP/1.1 connection (plain or TLS) to a storage server, used
// blocking: every step is a Beast asynchronous operation with a deadline, run
// on a private io_context, so a dead server costs at most one timeout. Bodies
// stream both ways through one fixed buffer, whatever their size. A channel
// is meant for one thread at a time.
#pragma once

#include <boost/beast/http/message.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "common/byte_sink.hpp"
#include "storage/byte_source.hpp"

namespace stowly::storage {

struct ChannelOptions {
  bool tls = false;
  std::string host;  // a name or an address, without brackets
  std::string port;
  std::string caFile;  // PEM file trusted besides the system store
  std::chrono::milliseconds connectTimeout{10000};
  std::chrono::milliseconds ioTimeout{60000};  // per read or write step
};

class HttpChannel {
 public:
  using RequestHead = boost::beast::http::request_header<>;
  using ResponseHead = boost::beast::http::response_header<>;

  struct Request {
    RequestHead head;  // method, target and fields; the channel adds the body's framing
    // At most one body: a small one held by the caller, one of known length
    // pulled from source, or one of unknown length sent chunked.
    std::string_view body{};
    const ByteSource* source = nullptr;
    std::uint64_t sourceLength = 0;
    const StreamSource* stream = nullptr;
    ByteSink* sink = nullptr;  // takes a 2xx answer's body
    // Sees a 2xx answer's head before its body; false leaves the body unread
    // (and the connection closed).
    std::function<bool(const ResponseHead&)> onHeaders{};
  };

  struct Answer {
    int status = 0;
    ResponseHead head;
    std::string body;  // when not streamed to the sink
    bool bodyRead = true;
  };

  struct Failure {
    bool aborted = false;  // our source or sink stopped it; otherwise no usable answer
    bool sent = false;     // the server saw (part of) the request
    std::string message;
  };

  using Result = std::variant<Answer, Failure>;

  // Nothing is connected yet; an unreadable CA file is the only error.
  static std::variant<std::unique_ptr<HttpChannel>, std::string> open(ChannelOptions options);
  ~HttpChannel();
  HttpChannel(const HttpChannel&) = delete;
  HttpChannel& operator=(const HttpChannel&) = delete;

  // Sends the request on the kept connection (or a new one) and reads the
  // answer. A kept connection that turns out dead is replaced once, when no
  // body byte was taken from the source yet. When the source stops early the
  // channel waits (one I/O timeout at most) for the server to give up on the
  // request before it returns, so that what the server left can be cleaned up.
  Result exchange(const Request& request);

  void close();

  struct Impl;

 private:
  explicit HttpChannel(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace stowly::storage
