/*
 * Talks to an S3-compatible store over HTTP/1.1 on one kept connection, blocking the caller while
 * Beast's asynchronous steps run on a private io_context. Each network operation fills in a Call
 * and hands it to perform, which reuses or opens the connection and lets attempt sign the request,
 * send it and read the answer. Bodies stream through one shared buffer, and a successful download
 * goes straight to the caller's sink. A refusal by the store becomes an S3Error built from its
 * XML, while transport trouble gives an error with status 0. Presigned links are computed without
 * touching the network.
 */
#include "storage/s3/client.hpp"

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
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <boost/url/parse.hpp>
#include <charconv>
#include <sstream>

#include "utils/crypto.hpp"

namespace stowly::storage::s3 {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// Request and answer bodies move through buffers of this size, whatever the
// object's size.
constexpr std::size_t kChunk = 256 * 1024;
// Beast's largest single read from the socket.
constexpr std::size_t kSocketRead = 64 * 1024;
// Answers that are read whole (XML documents, error bodies) stop here.
constexpr std::size_t kMaxSmallAnswer = 4 * 1024 * 1024;

// The final return is reached only by a kind outside the listed cases.
std::string statusText(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::NotFound:
      return "not found";
    case ErrorKind::Refused:
      return "refused";
    case ErrorKind::Unavailable:
      return "unavailable";
    case ErrorKind::Aborted:
      return "aborted";
    case ErrorKind::Invalid:
      return "invalid";
  }
  return "failed";
}

// Builds logText from whichever parts are present. For example "GET b/k", NotFound, 404,
// "NoSuchKey" and "gone" give "S3 GET b/k: not found (404 NoSuchKey): gone"; with status 0 and no
// code the parentheses are left out.
S3Error makeError(std::string_view what, ErrorKind kind, int status, std::string code, std::string message) {
  S3Error e{kind, status, std::move(code), std::move(message), {}};
  e.logText = "S3 " + std::string(what) + ": " + statusText(kind);
  if (status != 0 || !e.code.empty()) {
    e.logText += " (";
    if (status != 0) e.logText += std::to_string(status);
    if (!e.code.empty()) e.logText += (status != 0 ? " " : "") + e.code;
    e.logText += ")";
  }
  if (!e.message.empty()) e.logText += ": " + e.message;
  return e;
}

// Sorts a store's answer by whether trying later may help. A 404 for a missing bucket counts as
// Refused, not NotFound, so that a wrong configuration isn't taken for an absent object.
// Throttling and timeout codes make even a 4xx Unavailable: 400 with "RequestTimeout" is
// Unavailable, 403 with "AccessDenied" is Refused.
ErrorKind kindForStatus(int status, std::string_view code) {
  if (status == 404 && code != "NoSuchBucket") return ErrorKind::NotFound;
  if (status >= 500 || status == 429 || code == "SlowDown" || code == "RequestTimeout" || code == "InternalError")
    return ErrorKind::Unavailable;
  return ErrorKind::Refused;
}

// Needed for ETags above all, which usually come with their quotes: "abc" in quotes is written as
// &quot;abc&quot;.
std::string xmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// The document's root element, or nothing when the text is not XML.
std::optional<boost::property_tree::ptree> parseXml(std::string_view text) {
  // Some stores keep a long request alive with white space before the XML.
  while (!text.empty() && (text.front() == ' ' || text.front() == '\n' || text.front() == '\r' || text.front() == '\t'))
    text.remove_prefix(1);
  // read_xml throws on malformed text. Error bodies can be HTML or plain text, so a failed parse
  // is an ordinary outcome here and not an error of its own.
  try {
    std::istringstream in{std::string(text)};
    boost::property_tree::ptree tree;
    boost::property_tree::read_xml(in, tree, boost::property_tree::xml_parser::trim_whitespace);
    return tree;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Accepts only a whole decimal number: "123" gives 123, while "", "12a", "-1" and a value beyond
// 64 bits give nothing.
std::optional<std::uint64_t> parseUint(std::string_view s) {
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

bool isIpLiteral(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// A split-up URL, used for the store as well as for the proxy.
struct Endpoint {
  bool tls = false;
  std::string host;  // without brackets
  std::string port;
  std::string authority;  // host[:port] as written, for Host and links
  std::string basePath;   // "" or "/prefix"
};

std::optional<Endpoint> parseEndpoint(const std::string& text, bool allowPath, std::string* userInfo = nullptr) {
  auto u = boost::urls::parse_absolute_uri(text);
  if (!u) return std::nullopt;
  Endpoint e;
  if (u->scheme() == "https")
    e.tls = true;
  else if (u->scheme() != "http")
    return std::nullopt;
  e.host = std::string(u->host_address());
  if (e.host.empty()) return std::nullopt;
  e.port = u->has_port() ? std::string(u->port()) : (e.tls ? "443" : "80");
  e.authority = std::string(u->encoded_host_and_port());
  // The path is kept decoded because requests and links later run the whole object path through
  // uriEncode; an escaped prefix would be encoded twice. Dropping the trailing slashes keeps
  // objectPath from writing "//" before the bucket.
  std::string path(u->path());
  while (!path.empty() && path.back() == '/') path.pop_back();
  if (!path.empty() && !allowPath) return std::nullopt;
  e.basePath = path;
  if (userInfo && u->has_userinfo()) *userInfo = std::string(u->userinfo());
  if (u->has_query() || u->has_fragment()) return std::nullopt;
  return e;
}

// Picks the byte count out of a completion handler's arguments: a size_t lands in this overload,
// anything else, such as the endpoint of a finished connect, in the template below, which ignores
// it.
void setSize(std::size_t* out, std::size_t n) {
  if (out) *out = n;
}
template <class Other>
void setSize(std::size_t*, const Other&) {}

}  // namespace

// Holds one connection, one read buffer and one body buffer, so a client can serve one request at
// a time. Calls from two threads, or from inside a source, sink or header callback of the same
// client, would mix their bytes.
struct Client::Impl {
  ClientConfig config;
  // Kept by reference: the clock must outlive the client.
  const Clock& clock;
  Endpoint endpoint;
  std::optional<Endpoint> proxy;
  std::string proxyAuthorization;  // "Basic …" when the proxy URL has credentials
  std::string region;
  // The name the store is addressed by in the Host header, the signature and presigned links. The
  // three must agree, or the store computes a different signature.
  std::string hostHeader;

  // Declared before the streams so that it is destroyed after them; their sockets and timers
  // belong to it.
  asio::io_context io;
  ssl::context tlsContext{ssl::context::tls_client};
  // At most one of plain and tls is set; both are empty while there is no connection.
  std::unique_ptr<beast::tcp_stream> plain;
  std::unique_ptr<beast::ssl_stream<beast::tcp_stream>> tls;
  beast::flat_buffer buffer;
  // Carries upload pieces and then answer pieces. One buffer does for both because attempt
  // finishes sending before it starts to read.
  std::vector<char> chunk = std::vector<char>(kChunk);

  Impl(ClientConfig c, const Clock& k) : config(std::move(c)), clock(k) {
    // Beast reads no more than the buffer's free room at once (at least
    // 512 bytes): without room an object's body comes in 512-byte reads.
    buffer.reserve(kSocketRead);
  }

  // Runs one asynchronous step to its end on the private io_context; the
  // stream's deadline (set by the caller) bounds it.
  template <class Initiate>
  error_code await(Initiate&& initiate, std::size_t* transferred = nullptr) {
    // The handler captures these locals by reference, so this function must not return before the
    // handler has run.
    bool done = false;
    error_code result;
    initiate([&](error_code ec, auto&&... rest) {
      result = ec;
      done = true;
      (setSize(transferred, rest), ...);
    });
    // An io_context that ran out of work stays stopped, and run_one would return at once without
    // this restart.
    io.restart();
    while (!done && io.run_one()) {
    }
    return result;
  }

  // The TCP stream under whichever layer is in use, where deadlines are set. Needs a connection:
  // with neither stream set it would dereference null.
  beast::tcp_stream& lowest() { return tls ? beast::get_lowest_layer(*tls) : *plain; }
  bool connected() const { return plain || tls; }

  // Calls f with the stream in use. f is compiled for both stream types and must return the same
  // type for each.
  template <class F>
  auto withStream(F&& f) {
    if (tls) return f(*tls);
    return f(*plain);
  }

  // Can be called in any state, also with no connection. Clearing the buffer matters: bytes left
  // from the old connection would otherwise be parsed as the start of the next answer. Its
  // reserved room stays.
  void close() {
    if (connected()) {
      error_code ignored;
      lowest().socket().shutdown(tcp::socket::shutdown_both, ignored);
      lowest().close();
    }
    tls.reset();
    plain.reset();
    buffer.clear();
  }

  // A kept connection the server has closed (or sent something unasked on)
  // reads as ready; it must not carry the next request.
  bool stillUsable() {
    // Left-over bytes in the buffer mean that the last exchange didn't end cleanly at its answer's
    // last byte.
    if (!connected() || buffer.size() != 0) return false;
    // A timeout of 0 makes poll return at once. Only the result 0, nothing to read and no hang-up,
    // counts as usable; an event or a failed poll leads to a new connection.
    pollfd p{lowest().socket().native_handle(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
  }

  // Opens a fresh connection, through the proxy if there is one, and returns the error text or
  // nothing on success. Resolving, connecting, the proxy's CONNECT and the TLS handshake each get
  // their own connectTimeout, so with 5 seconds a proxied TLS connection may take up to 20 before
  // giving up.
  std::optional<std::string> connect() {
    close();
    const Endpoint& target = proxy ? *proxy : endpoint;
    auto stream = std::make_unique<beast::tcp_stream>(io);
    tcp::resolver resolver(io);
    tcp::resolver::results_type results;
    // Name lookups have no deadline of their own; give up when connecting
    // would have.
    bool resolved = false;
    error_code ec;
    resolver.async_resolve(target.host, target.port, [&](error_code e, tcp::resolver::results_type r) {
      ec = e;
      results = std::move(r);
      resolved = true;
    });
    io.restart();
    io.run_for(config.connectTimeout);
    if (!resolved) {
      // The cancelled lookup still calls its handler, which writes to this function's locals.
      // Running the context to its end lets that happen before they go out of scope.
      resolver.cancel();
      io.restart();
      io.run();
      return "resolving " + target.host + " timed out";
    }
    if (ec) return "resolving " + target.host + ": " + ec.message();
    stream->expires_after(config.connectTimeout);
    ec = await([&](auto h) { stream->async_connect(results, std::move(h)); });
    if (ec) return "connecting to " + target.host + ":" + target.port + ": " + ec.message();
    // Turns off Nagle's delay, which could hold back small writes. Failure only costs speed, so ec
    // isn't looked at.
    stream->socket().set_option(tcp::no_delay(true), ec);

    if (proxy && endpoint.tls) {
      // A tunnel through the proxy; TLS runs end to end inside it.
      const std::string authority = endpoint.host.find(':') != std::string::npos
                                        ? "[" + endpoint.host + "]:" + endpoint.port
                                        : endpoint.host + ":" + endpoint.port;
      // The host was stored without brackets, so an IPv6 one gets them back above; CONNECT needs
      // them to tell the address from the port.
      http::request<http::empty_body> req{http::verb::connect, authority, 11};
      req.set(http::field::host, authority);
      if (!proxyAuthorization.empty()) req.set(http::field::proxy_authorization, proxyAuthorization);
      stream->expires_after(config.connectTimeout);
      ec = await([&](auto h) { http::async_write(*stream, req, std::move(h)); });
      if (ec) return "proxy CONNECT: " + ec.message();
      http::response_parser<http::empty_body> answer;
      // A 200 to CONNECT has no body: what follows the header belongs to the tunnel. Without skip
      // the parser could wait for a body that never comes.
      answer.skip(true);
      ec = await([&](auto h) { http::async_read_header(*stream, buffer, answer, std::move(h)); });
      if (ec) return "proxy CONNECT: " + ec.message();
      if (answer.get().result_int() != 200)
        return "proxy CONNECT refused with status " + std::to_string(answer.get().result_int());
      buffer.clear();
    }

    if (!endpoint.tls) {
      plain = std::move(stream);
      return std::nullopt;
    }
    tls = std::make_unique<beast::ssl_stream<beast::tcp_stream>>(std::move(*stream), tlsContext);
    // A configured hostname replaces the endpoint's host for SNI and for the certificate check, so
    // the endpoint may be reached under a name or address that its certificate doesn't list.
    const std::string name = config.hostname.empty() ? endpoint.host : hostOnly(config.hostname);
    // SNI allows only DNS names, so it isn't sent for an IP address. The certificate is still
    // checked against the address.
    if (!isIpLiteral(name)) SSL_set_tlsext_host_name(tls->native_handle(), name.c_str());
    tls->set_verify_mode(ssl::verify_peer);
    tls->set_verify_callback(ssl::host_name_verification(name));
    beast::get_lowest_layer(*tls).expires_after(config.connectTimeout);
    ec = await([&](auto h) { tls->async_handshake(ssl::stream_base::client, std::move(h)); });
    if (ec) {
      close();
      return "TLS handshake with " + name + ": " + ec.message();
    }
    return std::nullopt;
  }

  // Strips the port, and the brackets of an IPv6 literal: "[::1]:9000" gives "::1" and
  // "store:9000" gives "store".
  static std::string hostOnly(const std::string& authority) {
    if (!authority.empty() && authority.front() == '[') return authority.substr(1, authority.find(']') - 1);
    auto colon = authority.rfind(':');
    return colon == std::string::npos ? authority : authority.substr(0, colon);
  }

  // Path-style address, with the bucket in the path and not in the host name: prefix "/s3", bucket
  // "b" and key "a/c" give "/s3/b/a/c". The result isn't encoded yet.
  std::string objectPath(const std::string& key) const {
    std::string path = endpoint.basePath + "/" + config.bucket;
    if (!key.empty()) path += "/" + key;
    return path;
  }

  // Writes the "=" even for an empty value, so the flag-like {"uploads", ""} becomes "uploads=".
  static std::string encodeQuery(const KeyValues& query) {
    std::string out;
    for (const auto& [k, v] : query) {
      if (!out.empty()) out += '&';
      out += uriEncode(k) + "=" + uriEncode(v);
    }
    return out;
  }

  // One request as perform takes it. source, body, sink and onHeaders only point to things the
  // caller owns, which must live until perform returns. When source is set, body is ignored.
  struct Call {
    http::verb verb;
    std::string what{};  // "PUT bucket/key", for errors
    std::string key{};
    KeyValues query{};
    KeyValues headers{};  // besides Host and the signature's
    std::uint64_t bodyLength = 0;
    const ByteSource* source = nullptr;
    std::string_view body{};  // small body held by the caller
    bool sendsBody = false;
    ByteSink* sink = nullptr;  // receives a 2xx answer's body
    const std::function<void(const http::response_header<>&)>* onHeaders = nullptr;
  };

  struct Answer {
    int status = 0;
    http::response_header<> head;
    std::string body;  // unless streamed to the sink
  };

  // For failures on this side of the connection. Status 0 marks that no answer from the store lies
  // behind the error.
  S3Error failure(const Call& call, ErrorKind kind, std::string message) {
    return makeError(call.what, kind, 0, {}, std::move(message));
  }

  // Returns whatever complete answer the store gave, refusals included; callers check the status
  // themselves.
  S3Result<Answer> perform(const Call& call) {
    const bool reused = stillUsable();
    if (!reused) {
      if (auto err = connect()) return failure(call, ErrorKind::Unavailable, *err);
    }
    std::uint64_t pulled = 0;
    bool answered = false;
    auto result = attempt(call, pulled, answered);
    // A kept connection can die between the check and the request; repeat
    // once on a fresh one when nothing of the body was taken yet and the
    // store never answered (an answer cut short has given the sink bytes).
    if (!result && reused && result.error().kind == ErrorKind::Unavailable && result.error().status == 0 &&
        pulled == 0 && !answered) {
      // Reached only for a connection that was reused, so a request is tried at most twice. A
      // source can't be rewound, so one byte taken from it rules the second try out. A body held
      // in memory leaves pulled at 0 and can be sent again.
      if (auto err = connect()) return failure(call, ErrorKind::Unavailable, *err);
      result = attempt(call, pulled, answered);
    }
    return result;
  }

  // Makes one try on the current connection. pulled and answered are out-parameters because
  // perform needs them even when the result is an error.
  S3Result<Answer> attempt(const Call& call, std::uint64_t& pulled, bool& answered) {
    const std::string path = objectPath(call.key);
    SignedRequest signedRequest{std::string(http::to_string(call.verb)), path, call.query, call.headers,
                                std::string(kUnsignedPayload)};
    // Host has to be in the list before signing, since the signature covers it.
    signedRequest.headers.emplace_back("Host", hostHeader);
    // A body in memory is hashed, an absent one as the empty string. A source can be read only
    // once, and the hash would have to be known before the first byte is sent, so it goes out as
    // an unsigned payload.
    if (call.source == nullptr) signedRequest.payloadHash = utils::SHA256(call.body);
    if (config.signatureVersion == SignatureVersion::V4)
      v4::signHeaders(signedRequest, config.credentials, region, "s3", clock.now());
    else
      v2::signHeaders(signedRequest, config.credentials, clock.now());

    std::string target = uriEncode(path, false);
    if (!call.query.empty()) target += "?" + encodeQuery(call.query);
    if (proxy && !endpoint.tls) target = "http://" + endpoint.authority + target;
    http::request<http::empty_body> req{call.verb, target, 11};
    for (const auto& [name, value] : signedRequest.headers) req.insert(name, value);
    req.set(http::field::user_agent, "stowly");
    // Only for plain HTTP, where the proxy reads this request. Inside a TLS tunnel the header
    // would hand the proxy's credentials to the store; there they went out with CONNECT.
    if (proxy && !endpoint.tls && !proxyAuthorization.empty())
      req.set(http::field::proxy_authorization, proxyAuthorization);
    // sendsBody is separate from bodyLength so that an empty PUT or POST still says
    // "Content-Length: 0", while GET, HEAD and DELETE say nothing.
    if (call.sendsBody) req.set(http::field::content_length, std::to_string(call.bodyLength));

    error_code ec;
    // The serializer sends the header only; the body follows as raw writes, which is why the
    // message type has an empty body and the length is set by hand.
    http::request_serializer<http::empty_body> serializer{req};
    // The deadline is renewed before each step, so ioTimeout limits a stall and not the whole
    // transfer; a large object may take far longer.
    lowest().expires_after(config.ioTimeout);
    ec = withStream(
        [&](auto& s) { return await([&](auto h) { http::async_write_header(s, serializer, std::move(h)); }); });
    if (!ec && call.sendsBody) {
      if (call.source) {
        std::uint64_t sent = 0;
        while (!ec && sent < call.bodyLength) {
          // Never asks for more than the declared length. For 600 KiB the requests are 262144,
          // 262144 and 90112 bytes; for length 0 the source isn't called at all.
          const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, call.bodyLength - sent));
          const std::size_t got = std::min((*call.source)(chunk.data(), want), want);
          // Counted before the write, so a write that fails after this still stops perform from
          // repeating the request.
          pulled += got;
          if (got == 0) {
            // The store is still waiting for the promised bytes, so the connection can't carry
            // another request.
            close();
            return failure(
                call, ErrorKind::Aborted,
                "the source ended after " + std::to_string(sent) + " of " + std::to_string(call.bodyLength) + " bytes");
          }
          lowest().expires_after(config.ioTimeout);
          ec = withStream([&](auto& s) {
            return await([&](auto h) { asio::async_write(s, asio::buffer(chunk.data(), got), std::move(h)); });
          });
          sent += got;
        }
      } else if (!call.body.empty()) {
        lowest().expires_after(config.ioTimeout);
        ec = withStream([&](auto& s) {
          return await(
              [&](auto h) { asio::async_write(s, asio::buffer(call.body.data(), call.body.size()), std::move(h)); });
        });
      }
    }
    // A store may answer and close before taking the whole body (a refused
    // signature); its answer says more than the broken pipe.
    const error_code writeError = ec;

    http::response_parser<http::buffer_body> parser;
    // Beast's default limit on an answer's body would cut off large objects. Answers kept in
    // memory are limited by kMaxSmallAnswer below instead.
    parser.body_limit(boost::none);
    // A HEAD answer may give a Content-Length but has no body; without this the parser would wait
    // for one until the deadline.
    if (call.verb == http::verb::head) parser.skip(true);
    lowest().expires_after(config.ioTimeout);
    ec = withStream(
        [&](auto& s) { return await([&](auto h) { http::async_read_header(s, buffer, parser, std::move(h)); }); });
    if (ec) {
      close();
      // If sending had already failed, that error is the cause and the failed read merely its
      // result.
      const error_code shown = writeError ? writeError : ec;
      return failure(call, ErrorKind::Unavailable,
                     (shown == beast::error::timeout ? std::string("timed out") : shown.message()) +
                         (writeError ? " while sending" : " while waiting for the answer"));
    }
    // From here on perform won't repeat the request, even if reading the rest fails.
    answered = true;

    Answer answer;
    answer.status = static_cast<int>(parser.get().result_int());
    answer.head = parser.get().base();
    // Only a 2xx body goes to the sink. An error body is collected in answer.body, so the sink
    // never gets the store's XML error as if it were the object, and errorFrom can parse it.
    const bool streamToSink = call.sink && answer.status >= 200 && answer.status < 300;
    // Runs before the first write to the sink, and also when the body turns out to be empty.
    if (streamToSink && call.onHeaders && *call.onHeaders) (*call.onHeaders)(answer.head);

    while (!parser.is_done()) {
      // Each read gets the whole buffer as room, and the parser lowers size as it fills it.
      parser.get().body().data = chunk.data();
      parser.get().body().size = chunk.size();
      lowest().expires_after(config.ioTimeout);
      ec = withStream(
          [&](auto& s) { return await([&](auto h) { http::async_read(s, buffer, parser, std::move(h)); }); });
      // Says that the buffer is full while more of the body is to come, which is normal for a
      // large answer.
      if (ec == http::error::need_buffer) ec = {};
      if (ec) {
        close();
        return failure(
            call, ErrorKind::Unavailable,
            (ec == beast::error::timeout ? std::string("timed out") : ec.message()) + " while reading the answer");
      }
      // Room given minus room left: 262144 with 200000 left means 62144 new bytes. It can be 0
      // when a read brought only framing and no content.
      const std::size_t n = chunk.size() - parser.get().body().size;
      if (n == 0) continue;
      if (streamToSink) {
        if (!call.sink->write(std::string_view(chunk.data(), n))) {
          // The rest of the body is still on its way and would be taken for the next answer.
          close();
          return failure(call, ErrorKind::Aborted, "the sink refused more bytes");
        }
      } else {
        if (answer.body.size() + n > kMaxSmallAnswer) {
          close();
          return failure(call, ErrorKind::Unavailable, "the answer is longer than expected");
        }
        answer.body.append(chunk.data(), n);
      }
    }
    // Called only once the whole body has arrived. After an error it isn't called, so a sink that
    // never saw finish holds an incomplete object.
    if (streamToSink) call.sink->finish();
    // After a failed send the store may have read only part of the request, so the connection is
    // dropped even though the answer itself is good.
    if (!parser.keep_alive() || writeError) close();
    return answer;
  }

  // The store's refusal as an error; the Code and Message come from its XML
  // body when there is one.
  S3Error errorFrom(const Call& call, const Answer& answer) {
    // Without usable XML, as with HEAD, the status line's reason phrase serves as the message.
    std::string code, message;
    if (auto xml = parseXml(answer.body)) {
      code = xml->get("Error.Code", "");
      message = xml->get("Error.Message", "");
    }
    if (code.empty() && message.empty()) message = std::string(answer.head.reason());
    // Worked out before code is moved into the error on the next line.
    const ErrorKind kind = kindForStatus(answer.status, code);
    return makeError(call.what, kind, answer.status, std::move(code), std::move(message));
  }

  static bool success(const Answer& a) { return a.status >= 200 && a.status < 300; }

  std::string describe(const char* op, const std::string& key) const {
    return std::string(op) + " " + config.bucket + "/" + key;
  }
};

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Client::~Client() {
  if (impl_) impl_->close();
}

const ClientConfig& Client::config() const { return impl_->config; }

// Checks the configuration and prepares the client without connecting; an unreachable store shows
// up at the first request. A rejected setting gives ErrorKind::Invalid.
S3Result<std::unique_ptr<Client>> Client::open(ClientConfig config, const Clock& clock) {
  auto invalid = [](std::string message) {
    return makeError("configuration", ErrorKind::Invalid, 0, {}, std::move(message));
  };
  auto impl = std::make_unique<Impl>(std::move(config), clock);
  // A reference into impl, since config itself has been moved from.
  auto& c = impl->config;
  auto endpoint = parseEndpoint(c.endpointUrl, true);
  if (!endpoint) return invalid("the endpoint URL must be http:// or https:// with a host");
  impl->endpoint = *endpoint;
  // The bucket becomes one segment of the path; a '/' in it would shift part of its name into the
  // key.
  if (c.bucket.empty() || c.bucket.find('/') != std::string::npos)
    return invalid("the bucket name is missing or has a '/'");
  if (!c.proxy.empty()) {
    std::string userInfo;
    auto proxy = parseEndpoint(c.proxy, false, &userInfo);
    if (!proxy || proxy->tls) return invalid("the proxy must be an http:// URL with a host and port");
    impl->proxy = *proxy;
    if (!userInfo.empty()) {
      std::string decoded;
      auto pct = boost::urls::make_pct_string_view(userInfo);
      if (pct) decoded = pct->decode();
      // Basic credentials, standard base64 with padding.
      static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
      std::string b64;
      // Three bytes become four characters, with '=' for the missing ones at the end: "a:b" gives
      // "YTpi" and "a:" gives "YTo=".
      for (std::size_t i = 0; i < decoded.size(); i += 3) {
        std::uint32_t n = static_cast<unsigned char>(decoded[i]) << 16;
        if (i + 1 < decoded.size()) n |= static_cast<unsigned char>(decoded[i + 1]) << 8;
        if (i + 2 < decoded.size()) n |= static_cast<unsigned char>(decoded[i + 2]);
        b64 += alphabet[(n >> 18) & 63];
        b64 += alphabet[(n >> 12) & 63];
        b64 += i + 1 < decoded.size() ? alphabet[(n >> 6) & 63] : '=';
        b64 += i + 2 < decoded.size() ? alphabet[n & 63] : '=';
      }
      impl->proxyAuthorization = "Basic " + b64;
    }
  }
  // The region is part of a V4 signature, so it can't stay empty; "us-east-1" stands in when none
  // is named.
  impl->region = (c.region.empty() || c.region == "auto") ? "us-east-1" : c.region;
  impl->hostHeader = c.hostname.empty() ? endpoint->authority : c.hostname;
  if (endpoint->tls) {
    error_code ec;
    impl->tlsContext.set_default_verify_paths(ec);
    // The file's certificates add to the system's default ones and don't replace them.
    if (!c.caFile.empty()) {
      impl->tlsContext.load_verify_file(c.caFile, ec);
      if (ec) return invalid("cannot read the CA file " + c.caFile + ": " + ec.message());
    }
  }
  return std::unique_ptr<Client>(new Client(std::move(impl)));
}

// The source has to deliver length bytes; ending early gives Aborted. Returns the ETag as the
// store wrote it, quotes included, or an empty string if the answer has none.
S3Result<std::string> Client::putObject(const std::string& key, std::uint64_t length, const ByteSource& source,
                                        const std::string& contentType) {
  Impl::Call call{http::verb::put, impl_->describe("PUT", key), key};
  if (!contentType.empty()) call.headers.emplace_back("Content-Type", contentType);
  call.sendsBody = true;
  call.bodyLength = length;
  call.source = &source;
  auto answer = impl_->perform(call);
  if (!answer) return answer.error();
  if (!Impl::success(*answer)) return impl_->errorFrom(call, *answer);
  return std::string(answer->head[http::field::etag]);
}

S3Result<std::string> Client::createMultipartUpload(const std::string& key, const std::string& contentType) {
  Impl::Call call{http::verb::post, impl_->describe("create multipart upload", key), key, {{"uploads", ""}}};
  if (!contentType.empty()) call.headers.emplace_back("Content-Type", contentType);
  // There is no body, but the POST should still declare a length of 0.
  call.sendsBody = true;
  auto answer = impl_->perform(call);
  if (!answer) return answer.error();
  if (!Impl::success(*answer)) return impl_->errorFrom(call, *answer);
  auto xml = parseXml(answer->body);
  std::string uploadId = xml ? xml->get("InitiateMultipartUploadResult.UploadId", "") : "";
  // A 2xx without an id is no use: without it parts can be neither uploaded nor completed nor
  // aborted.
  if (uploadId.empty())
    return makeError(call.what, ErrorKind::Unavailable, answer->status, {}, "the answer carries no UploadId");
  return uploadId;
}

S3Result<std::string> Client::uploadPart(const std::string& key, const std::string& uploadId, int partNumber,
                                         std::uint64_t length, const ByteSource& source) {
  // describe copies its first argument into the result, so the pointer into the temporary string
  // is needed only during this call.
  Impl::Call call{http::verb::put,
                  impl_->describe(("upload part " + std::to_string(partNumber) + " of").c_str(), key),
                  key,
                  {{"partNumber", std::to_string(partNumber)}, {"uploadId", uploadId}}};
  call.sendsBody = true;
  call.bodyLength = length;
  call.source = &source;
  auto answer = impl_->perform(call);
  if (!answer) return answer.error();
  if (!Impl::success(*answer)) return impl_->errorFrom(call, *answer);
  return std::string(answer->head[http::field::etag]);
}

// Writes the parts in the order given. S3 wants them in ascending part number, so the caller must
// pass them that way.
S3Result<std::string> Client::completeMultipartUpload(const std::string& key, const std::string& uploadId,
                                                      const std::vector<CompletedPart>& parts) {
  std::string body = "<CompleteMultipartUpload>";
  for (const auto& p : parts)
    body +=
        "<Part><PartNumber>" + std::to_string(p.number) + "</PartNumber><ETag>" + xmlEscape(p.etag) + "</ETag></Part>";
  body += "</CompleteMultipartUpload>";
  Impl::Call call{http::verb::post, impl_->describe("complete multipart upload", key), key, {{"uploadId", uploadId}}};
  call.headers.emplace_back("Content-Type", "application/xml");
  call.sendsBody = true;
  call.bodyLength = body.size();
  // A view of the local string, which outlives perform.
  call.body = body;
  auto answer = impl_->perform(call);
  if (!answer) return answer.error();
  if (!Impl::success(*answer)) return impl_->errorFrom(call, *answer);
  auto xml = parseXml(answer->body);
  // S3 can send status 200 first and fail while joining the parts, so the body decides. errorFrom
  // then classifies by the code: 200 with "InternalError" is Unavailable, with another code such
  // as "InvalidPart" it is Refused.
  if (xml && xml->count("Error")) return impl_->errorFrom(call, *answer);
  if (!xml || !xml->count("CompleteMultipartUploadResult"))
    return makeError(call.what, ErrorKind::Unavailable, answer->status, {}, "the answer is not a completion result");
  return xml->get("CompleteMultipartUploadResult.ETag", "");
}

// An upload the store no longer knows comes back as NotFound; callers that only want it gone have
// to accept that kind.
S3Result<void> Client::abortMultipartUpload(const std::string& key, const std::string& uploadId) {
  Impl::Call call{http::verb::delete_, impl_->describe("abort multipart upload", key), key, {{"uploadId", uploadId}}};
  auto answer = impl_->perform(call);
  if (!answer) return answer.error();
  if (!Impl::success(*answer)) return impl_->errorFrom(call, *answer);
  return {};
}

// Collects the pages of the list, each request starting after the last part number of the page
// before. If a page fails, the call fails and the parts gathered so far are dropped.
S3Result<std::vector<PartInfo>> Client::listParts(const std::string& key, const std::string& uploadId) {
  std::vector<PartInfo> parts;
  std::string marker;
  for (;;) {
    Impl::Call call{http::verb::get, impl_->describe("list parts of", key), key, {{"uploadId", uploadId}}};
    if (!marker.empty()) call.query.emplace_back("part-number-marker", marker);
    auto answer = impl_->perform(call);
    if (!answer) return answer.error();
    if (!Impl::success(*answer)) return impl_->errorFrom(call, *answer);
    auto xml = parseXml(answer->body);
    if (!xml || !xml->count("ListPartsResult"))
      return makeError(call.what, ErrorKind::Unavailable, answer->status, {}, "the answer is not a part list");
    const auto& result = xml->get_child("ListPartsResult");
    for (const auto& [name, node] : result) {
      // The other children are fields of the list itself, and the attributes, which property_tree
      // keeps under "<xmlattr>".
      if (name != "Part") continue;
      PartInfo p;
      p.number = node.get("PartNumber", 0);
      p.etag = node.get("ETag", "");
      p.size = node.get<std::uint64_t>("Size", 0);
      parts.push_back(std::move(p));
    }
    const std::string next = result.get("NextPartNumberMarker", "");
    // Besides the normal end, a marker that is empty or hasn't moved stops the loop; asking again
    // with it would fetch the same page forever.
    if (result.get("IsTruncated", "false") != "true" || next.empty() || next == marker) break;
    marker = next;
  }
  std::sort(parts.begin(), parts.end(), [](const PartInfo& a, const PartInfo& b) { return a.number < b.number; });
  return parts;
}

namespace {

// A missing or unreadable Content-Length becomes 0, so 0 doesn't prove that the object is empty;
// an answer in chunked encoding has no such header.
GetInfo getInfoFrom(int status, const http::response_header<>& head) {
  GetInfo info;
  info.status = status;
  info.contentLength = parseUint(head[http::field::content_length]).value_or(0);
  info.contentRange = std::string(head[http::field::content_range]);
  info.etag = std::string(head[http::field::etag]);
  info.contentType = std::string(head[http::field::content_type]);
  return info;
}

}  // namespace

// Streams the object to the sink and returns the answer's header data. A failed ifMatch comes back
// as status 412, which maps to Refused, and the sink gets nothing.
S3Result<GetInfo> Client::getObject(const std::string& key, std::optional<ByteRange> range, ByteSink& sink,
                                    const std::function<void(const GetInfo&)>& onHeaders, const std::string& ifMatch) {
  Impl::Call call{http::verb::get, impl_->describe("GET", key), key};
  if (!ifMatch.empty()) call.headers.emplace_back("If-Match", ifMatch);
  if (range) {
    // Both ends are inclusive: first 100 and last 199 give "bytes=100-199", which is 100 bytes.
    // Without last, "bytes=100-" runs to the object's end.
    std::string value = "bytes=" + std::to_string(range->first) + "-";
    if (range->last) value += std::to_string(*range->last);
    call.headers.emplace_back("Range", value);
  }
  call.sink = &sink;
  // Declared outside the if because call keeps a pointer to it until perform returns.
  std::function<void(const http::response_header<>&)> headers;
  if (onHeaders) {
    headers = [&](const http::response_header<>& head) {
      onHeaders(getInfoFrom(static_cast<int>(head.result_int()), head));
    };
    call.onHeaders = &headers;
  }
  auto answer = impl_->perform(call);
  if (!answer) return answer.error();
  if (!Impl::success(*answer)) return impl_->errorFrom(call, *answer);
  return getInfoFrom(answer->status, answer->head);
}

S3Result<ObjectInfo> Client::headObject(const std::string& key) {
  Impl::Call call{http::verb::head, impl_->describe("HEAD", key), key};
  auto answer = impl_->perform(call);
  if (!answer) return answer.error();
  if (!Impl::success(*answer)) return impl_->errorFrom(call, *answer);
  ObjectInfo info;
  auto size = parseUint(answer->head[http::field::content_length]);
  // The size is the point of this call, so unlike in getObject a missing length is an error and
  // isn't reported as 0.
  if (!size) return makeError(call.what, ErrorKind::Unavailable, answer->status, {}, "the answer has no length");
  info.size = *size;
  info.etag = std::string(answer->head[http::field::etag]);
  info.contentType = std::string(answer->head[http::field::content_type]);
  return info;
}

// A 404 is passed on as NotFound and not treated as success.
S3Result<void> Client::deleteObject(const std::string& key) {
  Impl::Call call{http::verb::delete_, impl_->describe("DELETE", key), key};
  auto answer = impl_->perform(call);
  if (!answer) return answer.error();
  if (!Impl::success(*answer)) return impl_->errorFrom(call, *answer);
  return {};
}

// Makes a link that lets its holder fetch the object without credentials until it expires. The
// object's existence isn't checked, and the kept connection isn't used.
S3Result<std::string> Client::presignGet(const std::string& key, std::int64_t expiresSeconds,
                                         const std::string& contentDisposition) {
  auto& impl = *impl_;
  const std::string path = impl.objectPath(key);
  SignedRequest r{"GET", path, {}, {{"Host", impl.hostHeader}}, {}};
  // Added before signing because the signature covers the query; appended to a finished link, it
  // would make the store refuse it.
  if (!contentDisposition.empty()) r.query.emplace_back("response-content-disposition", contentDisposition);
  auto query = impl.config.signatureVersion == SignatureVersion::V4
                   ? v4::presignQuery(r, impl.config.credentials, impl.region, "s3", impl.clock.now(), expiresSeconds)
                   : v2::presignQuery(r, impl.config.credentials, impl.clock.now(), expiresSeconds);
  if (!query) return makeError(impl.describe("presign", key), ErrorKind::Invalid, 0, {}, query.message());
  // Uses hostHeader, the same name that was signed, so with a configured hostname the link shows
  // that name and not the endpoint's. The proxy plays no part in it.
  return std::string(impl.endpoint.tls ? "https://" : "http://") + impl.hostHeader + uriEncode(path, false) + "?" +
         *query;
}

}  // namespace stowly::storage::s3
