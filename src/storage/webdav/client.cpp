/*
 * Speaks WebDAV over one HTTP channel: stores, reads, moves, deletes and lists files addressed by
 * slash-separated keys below a configured root. Opening a client checks the settings once and
 * derives the host, base path, root segments and authorization header that later requests reuse.
 * An operation turns its key into checked segments, encodes them into a target, sends one or more
 * exchanges, and maps a transport failure or a bad status to an error kind. Uploads first create
 * the parent collections, and listings are read from multistatus XML by element name without its
 * prefix.
 */
#include "storage/webdav/client.hpp"

#include <openssl/evp.h>

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/verb.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <boost/url/parse.hpp>
#include <charconv>
#include <sstream>
#include <vector>

#include "http/static_files.hpp"
#include "storage/http_channel.hpp"
#include "utils/crypto.hpp"

namespace stowly::storage::webdav {

namespace http = boost::beast::http;
using boost::property_tree::ptree;

namespace {

std::string kindText(ErrorKind kind) {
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

// Status 0 means that no HTTP answer is behind the error, and it is left out of the log text. A
// refused upload reads "WebDAV PUT a/b: refused (403): Forbidden". The text is built from
// `e.message`, because `message` has been moved from by then.
DavError makeError(std::string_view what, ErrorKind kind, int status, std::string message) {
  DavError e{kind, status, std::move(message), {}};
  e.logText = "WebDAV " + std::string(what) + ": " + kindText(kind);
  if (status != 0) e.logText += " (" + std::to_string(status) + ")";
  if (!e.message.empty()) e.logText += ": " + e.message;
  return e;
}

// Unavailable covers what may pass with time: 408, 429 and the 5xx codes other than 501 and 505.
// Whatever is left over, redirects such as 301 included, counts as Refused. The order matters,
// since 501 and 505 would otherwise fall under the 5xx test.
ErrorKind kindForStatus(int status) {
  if (status == 404 || status == 410) return ErrorKind::NotFound;
  // 501 and 505: this server will never do it; retrying is pointless.
  if (status == 501 || status == 505) return ErrorKind::Refused;
  if (status >= 500 || status == 408 || status == 429) return ErrorKind::Unavailable;
  return ErrorKind::Refused;
}

// The whole text must be one decimal number. An empty string, "12a", "-1", surrounding blanks and
// values beyond 64 bits give nullopt, so a caller can tell a missing number from a real 0.
std::optional<std::uint64_t> parseUint(std::string_view s) {
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<std::time_t> parseDate(std::string_view s) {
  if (s.empty()) return std::nullopt;
  return stowly::http::parseHttpDate(s);
}

// Every byte but the unreserved ones is escaped, so a segment can never
// read as a path separator, a query or a fragment.
std::string encodeSegment(std::string_view segment) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type keeps bytes of 0x80 and above from becoming negative indexes into `hex`. A
  // space, 0x20, comes out as "%20", and a UTF-8 character is escaped byte by byte.
  for (unsigned char c : segment) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

// Splits on "/". Keys must be clean; the root path, typed by an
// administrator, may have slashes at its ends or doubled.
std::optional<std::vector<std::string>> splitPath(std::string_view path, bool strict) {
  std::vector<std::string> out;
  if (path.find('\0') != std::string_view::npos) return std::nullopt;
  if (strict && path.empty()) return std::nullopt;
  std::size_t start = 0;
  // Running up to and including `path.size()` makes a trailing slash yield a last, empty segment.
  // For "a/", `start` becomes 2, equal to the size, and the empty segment fails a strict path; for
  // "a" it becomes 2, past the size, and the loop ends. An empty path that is not strict gives no
  // segments, which is a root at the base URL itself.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view segment = path.substr(start, end - start);
    // Dots are unreserved, so encodeSegment would pass these through unescaped and a server could
    // resolve them to a place outside the root. They are rejected for the root path as well as for
    // keys.
    if (segment == "." || segment == "..") return std::nullopt;
    if (segment.empty()) {
      if (strict) return std::nullopt;
    } else {
      out.emplace_back(segment);
    }
    start = end + 1;
  }
  return out;
}

std::string basicAuthorization(const std::string& user, const std::string& password) {
  const std::string plain = user + ":" + password;
  // Base64 turns every 3 bytes, or a started group of them, into 4 characters, and EVP_EncodeBlock
  // adds a NUL. "a:b" needs 4 + 1 = 5 bytes; the call returns 4, and the resize below drops the
  // NUL so that it doesn't end up in the header.
  std::string out(4 * ((plain.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
  out.resize(static_cast<std::size_t>(n));
  return "Basic " + out;
}

std::string_view localName(std::string_view name) {
  auto colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// The first child element whose name, without its namespace prefix, is
// `name`: servers pick their own prefixes ("D:", "lp1:", none).
const ptree* child(const ptree& node, std::string_view name) {
  for (const auto& [key, value] : node)
    if (localName(key) == name) return &value;
  return nullptr;
}

// Text that doesn't parse gives nullopt, which the callers report as an Unavailable server.
// Trimming matters to them: a length laid out on its own indented line would otherwise carry
// blanks, and parseUint refuses those. Pointers that child() returns point into this tree, so the
// tree must outlive them.
std::optional<ptree> parseXml(std::string_view text) {
  try {
    std::istringstream in{std::string(text)};
    ptree tree;
    boost::property_tree::read_xml(in, tree, boost::property_tree::xml_parser::trim_whitespace);
    return tree;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// "HTTP/1.1 404 Not Found" → 404.
int statusOfLine(const std::string& line) {
  // from_chars stops at the first character that is not a digit, so the reason phrase is ignored.
  // A line without a space or without a number after it yields 0, which no caller takes for a
  // success.
  auto space = line.find(' ');
  if (space == std::string::npos) return 0;
  int code = 0;
  std::from_chars(line.data() + space + 1, line.data() + line.size(), code);
  return code;
}

constexpr std::string_view kPropfindBody =
    R"(<?xml version="1.0" encoding="utf-8"?>)"
    R"(<D:propfind xmlns:D="DAV:"><D:prop><D:resourcetype/><D:getcontentlength/><D:getetag/>)"
    R"(<D:getlastmodified/><D:getcontenttype/></D:prop></D:propfind>)";

// Hands out a string as a source.
class StringSource {
 public:
  explicit StringSource(std::string_view data) : data_(data) {}
  // Each call continues where the last one stopped and returns 0 once the string is used up. The
  // string is viewed, not copied, so it has to outlive the source.
  std::size_t operator()(char* buffer, std::size_t capacity) {
    const std::size_t n = std::min(capacity, data_.size() - offset_);
    std::copy_n(data_.data() + offset_, n, buffer);
    offset_ += n;
    return n;
  }

 private:
  std::string_view data_;
  std::size_t offset_ = 0;
};

class StringSink : public ByteSink {
 public:
  explicit StringSink(std::size_t limit) : limit_(limit) {}
  bool write(std::string_view data) override {
    // A piece that would pass the limit is refused whole and nothing of it is kept; false tells
    // the reader of the body to stop. Memory is thus bounded whatever length the server sends.
    if (data_.size() + data.size() > limit_) return false;
    data_ += data;
    return true;
  }
  const std::string& data() const { return data_; }

 private:
  std::size_t limit_;
  std::string data_;
};

}  // namespace

// Client::open fills in every field before a Client exists, so the methods use `channel` and the
// derived strings without checking them.
struct Client::Impl {
  ClientConfig config;
  std::unique_ptr<HttpChannel> channel;
  std::string authority;  // Host header
  std::string origin;     // "https://host:port", before the paths a Destination header names
  std::string basePath;   // the URL's path, encoded as given, without a trailing "/"
  // Segments are kept unescaped here and encoded when a target is built, unlike `basePath`, which
  // is already encoded and must not be encoded twice.
  std::vector<std::string> root;
  std::string authorization;

  using Answer = HttpChannel::Answer;
  using Failure = HttpChannel::Failure;

  // "/base/root%20path/a%20b/c" for these segments (root first).
  std::string target(const std::vector<std::string>& segments, std::size_t count, bool collection) const {
    // With `basePath` "/dav" and the segments "files" and "a b", a count of 2 gives
    // "/dav/files/a%20b" and a count of 1 gives "/dav/files". `count` lets makeCollection address
    // a parent without copying the list. With no base path and no segments the result is "/", as a
    // request target can't be empty.
    std::string out = basePath;
    for (std::size_t i = 0; i < count; ++i) out += "/" + encodeSegment(segments[i]);
    if (collection || out.empty()) out += "/";
    return out;
  }

  // Only the key is checked here, as open() has already split and checked the root. nullopt means
  // a malformed key, and the callers turn it into an Invalid error before anything is sent.
  std::optional<std::vector<std::string>> fullPath(const std::string& key) const {
    auto segments = splitPath(key, true);
    if (!segments) return std::nullopt;
    std::vector<std::string> out = root;
    out.insert(out.end(), segments->begin(), segments->end());
    return out;
  }

  HttpChannel::Request request(http::verb verb, std::string target) const {
    HttpChannel::Request r;
    r.head.method(verb);
    r.head.target(target);
    r.head.version(11);
    r.head.set(http::field::host, authority);
    r.head.set(http::field::authorization, authorization);
    r.head.set(http::field::user_agent, "stowly");
    return r;
  }

  DavError fromFailure(std::string_view what, const Failure& f) const {
    return makeError(what, f.aborted ? ErrorKind::Aborted : ErrorKind::Unavailable, 0, f.message);
  }

  DavError fromAnswer(std::string_view what, const Answer& a) const {
    return makeError(what, kindForStatus(a.status), a.status, std::string(a.head.reason()));
  }

  // While writing, 404 and 409 say that a parent collection is missing: a
  // file stands where one belongs, or the URL's own collection is not there.
  DavError fromWriteAnswer(std::string_view what, const Answer& a) const {
    if (a.status == 404 || a.status == 409)
      return makeError(what, ErrorKind::Refused, a.status, "a parent collection is missing or is a file");
    return fromAnswer(what, a);
  }

  static bool success(const Answer& a) { return a.status >= 200 && a.status < 300; }

  // Creates the collection named by the first `count` segments, and its
  // missing parents: a 409 says a parent is missing. A 405 says something
  // is there already; if it is a file, the put that follows is refused.
  DavResult<void> makeCollection(const std::vector<std::string>& segments, std::size_t count) {
    const std::string what = "MKCOL " + target(segments, count, true);
    // The deepest collection is tried first, so existing parents cost one request. If r, r/a and
    // r/a/b are all missing, the requests are r/a/b (409), r/a (409), r, r/a, r/a/b. `round`
    // allows one retry after the parent was made, and a count of 1 ends the recursion; a 409 in
    // either case is reported rather than repeated.
    for (int round = 0;; ++round) {
      auto r = request(http::verb::mkcol, target(segments, count, true));
      auto result = channel->exchange(r);
      if (auto* f = std::get_if<Failure>(&result)) return fromFailure(what, *f);
      const auto& answer = std::get<Answer>(result);
      if (success(answer) || answer.status == 405) return {};
      if (answer.status != 409 || count == 1 || round > 0) return fromWriteAnswer(what, answer);
      if (auto parent = makeCollection(segments, count - 1); !parent) return parent;
    }
  }

  // Exactly one of `source` and `stream` is set. `length` belongs to `source`; a stream's length
  // isn't known in advance and is passed as 0. On success the result is the server's ETag, or an
  // empty string if it sent none.
  DavResult<std::string> put(const std::string& key, std::uint64_t length, const ByteSource* source,
                             const StreamSource* stream) {
    const std::string what = "PUT " + key;
    auto path = fullPath(key);
    if (!path) return makeError(what, ErrorKind::Invalid, 0, "the key has an empty, \".\" or \"..\" segment or a NUL");
    // A lone segment sits directly in the URL's own collection, which is expected to exist and is
    // not created here.
    if (path->size() > 1) {
      if (auto parents = makeCollection(*path, path->size() - 1); !parents) return parents.error();
    }
    auto r = request(http::verb::put, target(*path, path->size(), false));
    r.head.set(http::field::content_type, "application/octet-stream");
    r.source = source;
    r.sourceLength = length;
    r.stream = stream;
    auto result = channel->exchange(r);
    if (auto* f = std::get_if<Failure>(&result)) {
      // An aborted upload may have left part of a file behind, so the key is deleted. The outcome
      // of that delete is dropped, because the caller needs to hear about the upload.
      if (f->aborted) (void)remove(key);
      return fromFailure(what, *f);
    }
    const auto& answer = std::get<Answer>(result);
    if (!success(answer)) {
      // Refused credentials or a missing parent: nothing was written.
      const int s = answer.status;
      // After other errors, such as a 500 or a 507 in the middle of the body, a partial file may
      // remain under the key and is deleted.
      if (s != 401 && s != 403 && s != 404 && s != 409) (void)remove(key);
      return fromWriteAnswer(what, answer);
    }
    return std::string(answer.head[http::field::etag]);
  }

  DavResult<void> remove(const std::string& key, bool collection = false) {
    const std::string what = "DELETE " + key;
    auto path = fullPath(key);
    if (!path) return makeError(what, ErrorKind::Invalid, 0, "the key has an empty, \".\" or \"..\" segment or a NUL");
    auto r = request(http::verb::delete_, target(*path, path->size(), collection));
    // A collection goes with everything in it; servers take no other depth.
    if (collection) r.head.set(http::field::depth, "infinity");
    auto result = channel->exchange(r);
    if (auto* f = std::get_if<Failure>(&result)) return fromFailure(what, *f);
    const auto& answer = std::get<Answer>(result);
    if (!success(answer)) return fromAnswer(what, answer);
    return {};
  }
};

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Client::~Client() = default;

const ClientConfig& Client::config() const { return impl_->config; }

DavResult<std::unique_ptr<Client>> Client::open(ClientConfig config) {
  auto invalid = [](std::string message) {
    return makeError("configuration", ErrorKind::Invalid, 0, std::move(message));
  };
  auto impl = std::make_unique<Impl>();
  impl->config = std::move(config);
  // Refers to the stored copy, since the parameter was moved from just above.
  const auto& c = impl->config;

  auto url = boost::urls::parse_absolute_uri(c.url);
  if (!url) return invalid("the URL must be http:// or https:// with a host");
  ChannelOptions options;
  if (url->scheme() == "https")
    options.tls = true;
  else if (url->scheme() != "http")
    return invalid("the URL must be http:// or https:// with a host");
  // The URL is shown in the log; credentials have their own settings.
  if (url->has_userinfo()) return invalid("the URL must not carry a user name or password");
  if (url->has_query() || url->has_fragment()) return invalid("the URL must not have a query or a fragment");
  options.host = std::string(url->host_address());
  if (options.host.empty()) return invalid("the URL must be http:// or https:// with a host");
  options.port = url->has_port() ? std::string(url->port()) : (options.tls ? "443" : "80");
  options.caFile = c.caFile;
  options.connectTimeout = c.connectTimeout;
  options.ioTimeout = c.ioTimeout;
  impl->authority = std::string(url->encoded_host_and_port());
  impl->origin = std::string(url->scheme()) + "://" + impl->authority;
  impl->basePath = std::string(url->encoded_path());
  while (!impl->basePath.empty() && impl->basePath.back() == '/') impl->basePath.pop_back();

  // Basic credentials are split at the first colon, so user "a:b" with password "c" would read as
  // user "a" with password "b:c". The password itself may contain colons.
  if (c.username.find(':') != std::string::npos) return invalid("the user name must not contain ':'");
  auto root = splitPath(c.rootPath, false);
  if (!root) return invalid("the root path must not have a \".\" or \"..\" segment or a NUL");
  impl->root = std::move(*root);
  impl->authorization = basicAuthorization(c.username, c.password);

  auto channel = HttpChannel::open(std::move(options));
  // The string alternative carries the reason why the channel couldn't be set up; it is reported
  // as a configuration error.
  if (auto* message = std::get_if<std::string>(&channel)) return invalid(*message);
  impl->channel = std::move(std::get<std::unique_ptr<HttpChannel>>(channel));
  return std::unique_ptr<Client>(new Client(std::move(impl)));
}

DavResult<std::string> Client::put(const std::string& key, std::uint64_t length, const ByteSource& source) {
  return impl_->put(key, length, &source, nullptr);
}

DavResult<std::string> Client::putStream(const std::string& key, const StreamSource& source) {
  return impl_->put(key, 0, nullptr, &source);
}

namespace {

// Serves both the header callback and the final result of a get. A missing or malformed
// Content-Length becomes 0, so 0 doesn't prove that the file is empty.
GetInfo getInfoFrom(int status, const HttpChannel::ResponseHead& head) {
  GetInfo info;
  info.status = status;
  info.contentLength = parseUint(head[http::field::content_length]).value_or(0);
  info.contentRange = std::string(head[http::field::content_range]);
  info.etag = std::string(head[http::field::etag]);
  info.lastModified = parseDate(head[http::field::last_modified]);
  return info;
}

}  // namespace

DavResult<GetInfo> Client::get(const std::string& key, std::optional<ByteRange> range, ByteSink& sink,
                               const std::function<void(const GetInfo&)>& onHeaders) {
  auto& impl = *impl_;
  const std::string what = "GET " + key;
  auto path = impl.fullPath(key);
  if (!path) return makeError(what, ErrorKind::Invalid, 0, "the key has an empty, \".\" or \"..\" segment or a NUL");
  // Both ends are inclusive: 5 to 5 is one byte and valid, 5 to 4 is not. Without `last` the range
  // runs to the end of the file and is sent as "bytes=5-".
  if (range && range->last && *range->last < range->first)
    return makeError(what, ErrorKind::Invalid, 0, "the range ends before it starts");
  auto r = impl.request(http::verb::get, impl.target(*path, path->size(), false));
  if (range) {
    std::string value = "bytes=" + std::to_string(range->first) + "-";
    if (range->last) value += std::to_string(*range->last);
    r.head.set(http::field::range, value);
  }
  r.sink = &sink;
  // Runs once the headers are in and before the body reaches the sink. Returning false leaves the
  // body unread, which shows up below as `bodyRead` being false, and the caller's `onHeaders` is
  // not told of such an answer.
  r.onHeaders = [&](const HttpChannel::ResponseHead& head) {
    const GetInfo info = getInfoFrom(static_cast<int>(head.result_int()), head);
    // A server without ranges sends the whole file; that is only right when
    // the whole file is what was asked for.
    if (range && info.status == 200) {
      const auto length = parseUint(head[http::field::content_length]);
      // For bytes 0 to 99, a whole file of 80 bytes is accepted, since 80 is not more than 100,
      // and one of 500 is refused. An unknown length is refused as well when the range has an end,
      // and so is any range that starts past 0.
      if (range->first != 0 || (range->last && (!length || *length > *range->last + 1))) return false;
    }
    if (onHeaders) onHeaders(info);
    return true;
  };
  auto result = impl.channel->exchange(r);
  if (auto* f = std::get_if<HttpChannel::Failure>(&result)) return impl.fromFailure(what, *f);
  const auto& answer = std::get<HttpChannel::Answer>(result);
  if (!Impl::success(answer)) return impl.fromAnswer(what, answer);
  // Comes after the status check, so that a 404 is still reported as NotFound.
  if (!answer.bodyRead)
    return makeError(what, ErrorKind::Unavailable, answer.status, "the server answered a range with the whole file");
  return getInfoFrom(answer.status, answer.head);
}

DavResult<void> Client::move(const std::string& from, const std::string& to) {
  auto& impl = *impl_;
  const std::string what = "MOVE " + from;
  auto source = impl.fullPath(from);
  auto destination = impl.fullPath(to);
  if (!source || !destination)
    return makeError(what, ErrorKind::Invalid, 0, "the key has an empty, \".\" or \"..\" segment or a NUL");
  auto r = impl.request(http::verb::move, impl.target(*source, source->size(), false));
  // The Destination header takes an absolute URL, so the origin goes in front of a target that is
  // encoded just like the source. "T" below lets the move replace a file already at `to`. Parent
  // collections are not created here.
  r.head.set(http::field::destination, impl.origin + impl.target(*destination, destination->size(), false));
  r.head.set(http::field::overwrite, "T");
  auto result = impl.channel->exchange(r);
  if (auto* f = std::get_if<HttpChannel::Failure>(&result)) return impl.fromFailure(what, *f);
  const auto& answer = std::get<HttpChannel::Answer>(result);
  // A 404 on a move means that the source is missing and must stay NotFound; fromWriteAnswer would
  // turn it into Refused. A 409 still goes there, as it speaks of the destination's parent.
  if (answer.status == 404) return impl.fromAnswer(what, answer);
  if (!Impl::success(answer)) return impl.fromWriteAnswer(what, answer);
  return {};
}

// Counts direct members by asking with depth 1 and counting the response elements, whose contents
// are not looked at. A missing collection is an error of kind NotFound, not a count of 0.
DavResult<std::size_t> Client::countChildren(const std::string& key) {
  auto& impl = *impl_;
  const std::string what = "PROPFIND " + key + "/";
  auto path = impl.fullPath(key);
  if (!path) return makeError(what, ErrorKind::Invalid, 0, "the key has an empty, \".\" or \"..\" segment or a NUL");
  auto r = impl.request(http::verb::propfind, impl.target(*path, path->size(), true));
  r.head.set(http::field::depth, "1");
  r.head.set(http::field::content_type, "application/xml; charset=utf-8");
  r.body = kPropfindBody;
  auto result = impl.channel->exchange(r);
  if (auto* f = std::get_if<HttpChannel::Failure>(&result)) return impl.fromFailure(what, *f);
  const auto& answer = std::get<HttpChannel::Answer>(result);
  if (!Impl::success(answer)) return impl.fromAnswer(what, answer);
  auto doc = parseXml(answer.body);
  const ptree* multistatus = doc ? child(*doc, "multistatus") : nullptr;
  if (!multistatus)
    return makeError(what, ErrorKind::Unavailable, answer.status, "the answer is not a multistatus document");
  // One response for the collection itself, one for each member.
  std::size_t responses = 0;
  for (const auto& [name, value] : *multistatus)
    if (localName(name) == "response") ++responses;
  // Without this check the subtraction below would wrap around to a huge count. Three responses
  // mean two members.
  if (responses == 0) return makeError(what, ErrorKind::Unavailable, answer.status, "the answer names nothing");
  return responses - 1;
}

DavResult<ObjectInfo> Client::stat(const std::string& key) {
  auto& impl = *impl_;
  const std::string what = "PROPFIND " + key;
  auto path = impl.fullPath(key);
  if (!path) return makeError(what, ErrorKind::Invalid, 0, "the key has an empty, \".\" or \"..\" segment or a NUL");
  auto r = impl.request(http::verb::propfind, impl.target(*path, path->size(), false));
  r.head.set(http::field::depth, "0");
  r.head.set(http::field::content_type, "application/xml; charset=utf-8");
  r.body = kPropfindBody;
  auto result = impl.channel->exchange(r);
  if (auto* f = std::get_if<HttpChannel::Failure>(&result)) return impl.fromFailure(what, *f);
  const auto& answer = std::get<HttpChannel::Answer>(result);
  if (!Impl::success(answer)) return impl.fromAnswer(what, answer);

  auto bad = [&](std::string message) { return makeError(what, ErrorKind::Unavailable, answer.status, message); };
  auto doc = parseXml(answer.body);
  const ptree* multistatus = doc ? child(*doc, "multistatus") : nullptr;
  const ptree* response = multistatus ? child(*multistatus, "response") : nullptr;
  if (!response) return bad("the answer is not a multistatus document");

  ObjectInfo info;
  bool found = false, sized = false;
  for (const auto& [name, propstat] : *response) {
    if (localName(name) != "propstat") continue;
    const ptree* status = child(propstat, "status");
    const ptree* prop = child(propstat, "prop");
    // A server groups properties by status, and those it doesn't have come back empty in a
    // propstat of their own, usually with 404. Reading that group would fail on an empty content
    // length, so groups other than 200 are skipped.
    if (!status || !prop || statusOfLine(status->data()) != 200) continue;
    found = true;
    for (const auto& [propName, value] : *prop) {
      const std::string_view local = localName(propName);
      if (local == "getcontentlength") {
        auto size = parseUint(value.data());
        if (!size) return bad("the content length is not a number");
        info.size = *size;
        sized = true;
      } else if (local == "getetag") {
        info.etag = value.data();
      } else if (local == "getlastmodified") {
        info.lastModified = parseDate(value.data());
      } else if (local == "getcontenttype") {
        info.contentType = value.data();
      } else if (local == "resourcetype") {
        // A plain file has an empty resourcetype; a collection has a collection element inside it.
        info.collection = child(value, "collection") != nullptr;
      }
    }
  }
  if (!found) {
    // The whole response failed; its own status says how.
    const ptree* status = child(*response, "status");
    // With "HTTP/1.1 404 Not Found" inside a successful multistatus, the caller gets NotFound just
    // as if the request itself had failed. A missing or unreadable status gives 0 and ends in the
    // general error below.
    const int code = status ? statusOfLine(status->data()) : 0;
    if (code >= 300) return makeError(what, kindForStatus(code), code, status->data());
    return bad("the answer has no properties");
  }
  // Collections often have no length, but a file without one would be reported with a size nobody
  // sent.
  if (!sized && !info.collection) return bad("the answer has no content length");
  return info;
}

DavResult<void> Client::remove(const std::string& key) { return impl_->remove(key); }

DavResult<void> Client::removeCollection(const std::string& key) { return impl_->remove(key, true); }

// Goes through the same put, get and remove as real files, under a random name that won't meet a
// stored key. The first step that fails decides the result, and the final delete counts as a step
// too.
DavResult<void> Client::probe() {
  const std::string key = "stowly-probe-" + utils::UUID() + ".txt";
  // The body contains the random key, so an answer that belongs to some other file can't pass the
  // comparison.
  const std::string body = "Stowly checks that it can write, read and delete files here.\n" + key + "\n";
  StringSource source(body);
  // std::ref keeps the function from copying the source, so the read offset advances in `source`
  // itself; both must live until the put returns.
  ByteSource pull = std::ref(source);
  auto put = impl_->put(key, body.size(), &pull, nullptr);
  if (!put) return put.error();
  // Room for more than was written, so that a longer answer reads as different.
  StringSink sink(2 * body.size());
  auto got = get(key, std::nullopt, sink);
  if (!got || sink.data() != body) {
    (void)remove(key);
    // The test file has been deleted by now, with the outcome of that ignored, so that the reading
    // problem is what gets reported.
    if (!got) return got.error();
    return makeError("GET " + key, ErrorKind::Unavailable, got->status,
                     "the file read back differs from the one written");
  }
  return remove(key);
}

}  // namespace stowly::storage::webdav
