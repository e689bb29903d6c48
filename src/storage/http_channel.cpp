/*
 * Carries out HTTP requests one at a time over a kept connection, turning Beast's asynchronous
 * operations into blocking calls. exchange reuses the connection or makes a new one, then attempt
 * sends head and body and reads the answer into memory or into the sink. All steps share one
 * io_context, one read buffer and one chunk buffer, so requests must not overlap. A failed attempt
 * closes the connection, because its position in the HTTP stream is no longer known. Progress
 * records how far a request got, which decides whether it may be repeated.
 */
#include "storage/http_channel.hpp"

#include <openssl/ssl.h>
#include <poll.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <vector>

namespace stowly::storage {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// Request and answer bodies move through a buffer of this size.
constexpr std::size_t kChunk = 256 * 1024;
// Beast's largest single read from the socket.
constexpr std::size_t kSocketRead = 64 * 1024;
// Answers that are read whole (XML documents, error pages) stop here.
constexpr std::size_t kMaxSmallAnswer = 4 * 1024 * 1024;

// The two overloads let await take handlers with different extra arguments: a byte count is stored
// if asked for, while anything else, such as the endpoint from async_connect, falls to the empty
// template.
void setSize(std::size_t* out, std::size_t n) {
  if (out) *out = n;
}
template <class Other>
void setSize(std::size_t*, const Other&) {}

std::string describe(const error_code& ec) {
  return ec == beast::error::timeout ? std::string("timed out") : ec.message();
}

}  // namespace

struct HttpChannel::Impl {
  ChannelOptions options;
  asio::io_context io;
  ssl::context tlsContext{ssl::context::tls_client};
  std::unique_ptr<beast::tcp_stream> plain;
  std::unique_ptr<beast::ssl_stream<beast::tcp_stream>> tls;
  beast::flat_buffer buffer;
  std::vector<char> chunk = std::vector<char>(kChunk);

  explicit Impl(ChannelOptions o) : options(std::move(o)) {
    // Beast reads no more than the buffer's free room at once (at least
    // 512 bytes): without room a body comes in 512-byte reads.
    buffer.reserve(kSocketRead);
  }

  // Runs one asynchronous step to its end; the stream's deadline, set by the
  // caller, bounds it.
  template <class Initiate>
  error_code await(Initiate&& initiate, std::size_t* transferred = nullptr) {
    // The handler writes to these locals by reference, so the function must not return before it
    // has run. restart is needed because an io_context that ran out of work stays stopped, and
    // run_one would then return at once.
    bool done = false;
    error_code result;
    initiate([&](error_code ec, auto&&... rest) {
      result = ec;
      done = true;
      (setSize(transferred, rest), ...);
    });
    io.restart();
    while (!done && io.run_one()) {
    }
    return result;
  }

  beast::tcp_stream& lowest() { return tls ? beast::get_lowest_layer(*tls) : *plain; }
  bool connected() const { return plain || tls; }

  // f is compiled for both stream types and has to return the same type for each.
  template <class F>
  auto withStream(F&& f) {
    if (tls) return f(*tls);
    return f(*plain);
  }

  template <class Buffers>
  error_code write(const Buffers& buffers) {
    // The deadline is for the whole write, not for each send: a full piece of 256 KiB must leave
    // within one ioTimeout.
    lowest().expires_after(options.ioTimeout);
    return withStream([&](auto& s) { return await([&](auto h) { asio::async_write(s, buffers, std::move(h)); }); });
  }

  void close() {
    if (connected()) {
      error_code ignored;
      lowest().socket().shutdown(tcp::socket::shutdown_both, ignored);
      lowest().close();
    }
    tls.reset();
    plain.reset();
    // Bytes left over from the old connection would otherwise be parsed as the start of the next
    // answer.
    buffer.clear();
  }

  // A kept connection the server has closed (or sent something unasked on)
  // reads as ready; it must not carry the next request.
  bool stillUsable() {
    if (!connected() || buffer.size() != 0) return false;
    // With a timeout of 0 poll answers at once. A result of 0 means nothing to read and no hang-up
    // or error either, since poll reports those two without being asked.
    pollfd p{lowest().socket().native_handle(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
  }

  // Answers nothing on success and the error text otherwise. TCP connect and TLS handshake each
  // get a full connectTimeout, so the default of 10 s allows the two together 20 s.
  std::optional<std::string> connect() {
    close();
    auto stream = std::make_unique<beast::tcp_stream>(io);
    tcp::resolver resolver(io);
    tcp::resolver::results_type results;
    // Name look-ups have no deadline of their own; give up when connecting
    // would have.
    bool resolved = false;
    error_code ec;
    resolver.async_resolve(options.host, options.port, [&](error_code e, tcp::resolver::results_type r) {
      ec = e;
      results = std::move(r);
      resolved = true;
    });
    io.restart();
    io.run_for(options.connectTimeout);
    if (!resolved) {
      // The look-up's handler refers to locals of this function, so it has to run before the
      // return; the second run sees it through.
      resolver.cancel();
      io.restart();
      io.run();
      return "resolving " + options.host + " timed out";
    }
    if (ec) return "resolving " + options.host + ": " + ec.message();
    stream->expires_after(options.connectTimeout);
    ec = await([&](auto h) { stream->async_connect(results, std::move(h)); });
    if (ec) return "connecting to " + options.host + ":" + options.port + ": " + describe(ec);
    // Head and body leave in separate writes. With Nagle's algorithm on, a short last piece could
    // wait for the acknowledgement of the one before it.
    stream->socket().set_option(tcp::no_delay(true), ec);
    if (!options.tls) {
      plain = std::move(stream);
      return std::nullopt;
    }
    tls = std::make_unique<beast::ssl_stream<beast::tcp_stream>>(std::move(*stream), tlsContext);
    // The server name sent in the handshake may only be a host name, so it is set just when host
    // does not parse as an address. The certificate is checked against host in both cases.
    error_code notAnAddress;
    asio::ip::make_address(options.host, notAnAddress);
    if (notAnAddress) SSL_set_tlsext_host_name(tls->native_handle(), options.host.c_str());
    tls->set_verify_mode(ssl::verify_peer);
    tls->set_verify_callback(ssl::host_name_verification(options.host));
    beast::get_lowest_layer(*tls).expires_after(options.connectTimeout);
    ec = await([&](auto h) { tls->async_handshake(ssl::stream_base::client, std::move(h)); });
    if (ec) {
      // tls is already set at this point; without the close, connected() would report a stream
      // whose handshake failed.
      close();
      return "TLS handshake with " + options.host + ": " + describe(ec);
    }
    return std::nullopt;
  }

  struct Progress {
    std::uint64_t pulled = 0;  // bytes taken from the source
    bool sent = false;
    bool headRead = false;
  };

  Failure fail(const Progress& p, std::string message, bool aborted = false) {
    close();
    return Failure{aborted, p.sent, std::move(message)};
  }

  // The source stopped early: the server is told the body ends here and
  // given time to answer, after which it is done with the request.
  Failure abandonUpload(const Progress& p, std::string message) {
    // Closing only the sending side leaves the answer readable. Whatever arrives is thrown away:
    // the wait is what counts, and aborted keeps exchange from repeating the request.
    error_code ec;
    lowest().socket().shutdown(tcp::socket::shutdown_send, ec);
    http::response_parser<http::empty_body> parser;
    parser.skip(true);
    lowest().expires_after(options.ioTimeout);
    withStream(
        [&](auto& s) { return await([&](auto h) { http::async_read_header(s, buffer, parser, std::move(h)); }); });
    return fail(p, std::move(message), true);
  }

  // Returns the error of the first failed write; a server may answer and
  // close before taking the whole body, and its answer says more.
  std::variant<error_code, Failure> sendBody(const Request& r, Progress& p) {
    error_code ec;
    if (r.source) {
      std::uint64_t sent = 0;
      while (!ec && sent < r.sourceLength) {
        // A body of 600 KiB goes out as 256, 256 and 88 KiB. Asking for no more than the rest, and
        // capping what the source claims to have given, keeps the body from running past its
        // announced length.
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, r.sourceLength - sent));
        const std::size_t got = std::min((*r.source)(chunk.data(), want), want);
        // Counted before the write: the source cannot give these bytes a second time, so the
        // request must not be repeated even if the write fails.
        p.pulled += got;
        if (got == 0)
          return abandonUpload(
              p, "the source ended after " + std::to_string(sent) + " of " + std::to_string(r.sourceLength) + " bytes");
        ec = write(asio::buffer(chunk.data(), got));
        sent += got;
      }
    } else if (r.stream) {
      for (;;) {
        const std::optional<std::size_t> got = (*r.stream)(chunk.data(), chunk.size());
        if (!got) return abandonUpload(p, "the source stopped after " + std::to_string(p.pulled) + " bytes");
        if (*got == 0) {
          // The zero-length chunk marks the body as complete. An abandoned upload never sends it,
          // which lets the server tell a cut-off body from a whole one.
          ec = write(http::make_chunk_last());
          break;
        }
        const std::size_t n = std::min(*got, chunk.size());
        p.pulled += n;
        ec = write(http::make_chunk(asio::buffer(chunk.data(), n)));
        if (ec) break;
      }
    } else if (!r.body.empty()) {
      // pulled stays 0 here, because the caller still holds this body and it can be sent again
      // from its start.
      ec = write(asio::buffer(r.body.data(), r.body.size()));
    }
    return ec;
  }

  Result attempt(const Request& r, Progress& p) {
    // A copy of the head takes the framing fields, so a second attempt starts again from the
    // caller's own.
    http::request<http::empty_body> req{r.head};
    if (r.source)
      req.content_length(r.sourceLength);
    else if (r.stream)
      req.chunked(true);
    else if (!r.body.empty())
      req.content_length(r.body.size());

    http::request_serializer<http::empty_body> serializer{req};
    lowest().expires_after(options.ioTimeout);
    error_code ec = withStream(
        [&](auto& s) { return await([&](auto h) { http::async_write_header(s, serializer, std::move(h)); }); });
    // Set even when the write failed, since part of the head may have gone out.
    p.sent = true;
    error_code writeError = ec;
    if (!ec) {
      auto sent = sendBody(r, p);
      if (auto* failure = std::get_if<Failure>(&sent)) return std::move(*failure);
      writeError = std::get<error_code>(sent);
    }

    http::response_parser<http::buffer_body> parser;
    // Beast's default limit would cut off large downloads. Memory stays bounded without it:
    // streamed bodies pass through chunk, and collected ones are capped below.
    parser.body_limit(boost::none);
    // The answer to a HEAD request may announce a length but carries no body; the parser would
    // otherwise wait for one.
    if (r.head.method() == http::verb::head) parser.skip(true);
    lowest().expires_after(options.ioTimeout);
    ec = withStream(
        [&](auto& s) { return await([&](auto h) { http::async_read_header(s, buffer, parser, std::move(h)); }); });
    if (ec) {
      // If sending failed as well, that error is shown, because it came first and the failed read
      // may be no more than its consequence.
      const error_code shown = writeError ? writeError : ec;
      return fail(p, describe(shown) + (writeError ? " while sending" : " while waiting for the answer"));
    }
    p.headRead = true;

    Answer answer;
    answer.status = static_cast<int>(parser.get().result_int());
    answer.head = parser.get().base();
    // The body of any other status is collected in answer.body, so an error page never ends up
    // among the object's bytes.
    const bool toSink = r.sink && answer.status >= 200 && answer.status < 300;
    if (toSink && r.onHeaders && !r.onHeaders(answer.head)) {
      // The unread body is still on its way and would stand before the next answer, so the
      // connection cannot be kept.
      close();
      answer.bodyRead = false;
      return answer;
    }
    while (!parser.is_done()) {
      // The parser fills chunk and lowers size to the room left, so the difference taken below is
      // the number of bytes received. A body of 300 KiB comes as 256 KiB, then 44 KiB.
      parser.get().body().data = chunk.data();
      parser.get().body().size = chunk.size();
      lowest().expires_after(options.ioTimeout);
      ec = withStream(
          [&](auto& s) { return await([&](auto h) { http::async_read(s, buffer, parser, std::move(h)); }); });
      // This only says that chunk is full; the next round offers it afresh.
      if (ec == http::error::need_buffer) ec = {};
      if (ec) return fail(p, describe(ec) + " while reading the answer");
      const std::size_t n = chunk.size() - parser.get().body().size;
      // A round can read framing alone, such as the closing chunk.
      if (n == 0) continue;
      if (toSink) {
        if (!r.sink->write(std::string_view(chunk.data(), n))) return fail(p, "the sink refused more bytes", true);
      } else {
        if (answer.body.size() + n > kMaxSmallAnswer) return fail(p, "the answer is longer than expected");
        answer.body.append(chunk.data(), n);
      }
    }
    // Reached only after the whole body was taken; a failed attempt returns without calling
    // finish.
    if (toSink) r.sink->finish();
    // After a failed write the server may still be waiting for the rest of the request, so the
    // connection is dropped even if the answer would keep it alive.
    if (!parser.keep_alive() || writeError) close();
    return answer;
  }
};

HttpChannel::HttpChannel(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpChannel::~HttpChannel() {
  if (impl_) impl_->close();
}

std::variant<std::unique_ptr<HttpChannel>, std::string> HttpChannel::open(ChannelOptions options) {
  auto impl = std::make_unique<Impl>(std::move(options));
  if (impl->options.tls) {
    error_code ec;
    // An error from the system store is passed over; only a configured CA file is required to
    // load.
    impl->tlsContext.set_default_verify_paths(ec);
    if (!impl->options.caFile.empty()) {
      impl->tlsContext.load_verify_file(impl->options.caFile, ec);
      if (ec) return "cannot read the CA file " + impl->options.caFile + ": " + ec.message();
    }
  }
  return std::unique_ptr<HttpChannel>(new HttpChannel(std::move(impl)));
}

HttpChannel::Result HttpChannel::exchange(const Request& request) {
  auto& impl = *impl_;
  // Remembered because only a reused connection earns a second attempt; a failure on a fresh one
  // is not a matter of staleness.
  const bool reused = impl.stillUsable();
  if (!reused) {
    if (auto err = impl.connect()) return Failure{false, false, *err};
  }
  Impl::Progress progress;
  Result result = impl.attempt(request, progress);
  // A kept connection can die between the check and the request; repeat
  // once on a fresh one when the server never answered and nothing of the
  // body was taken yet.
  if (const auto* f = std::get_if<Failure>(&result);
      f && reused && !f->aborted && !progress.headRead && progress.pulled == 0) {
    // The first attempt had already tried to send the head, so sent is true even though this
    // reconnect failed.
    if (auto err = impl.connect()) return Failure{false, true, *err};
    progress = {};
    result = impl.attempt(request, progress);
  }
  return result;
}

void HttpChannel::close() { impl_->close(); }

}  // namespace stowly::storage
