/*
 * Gives handlers lookups over a request's headers, query and route parameters, and reads its body
 * as a counted stream. Form parsing and whole-body reading both go through readBody, which fires
 * the callback given to setBody once, adds to bodyBytes and throws past bodyLimit. The body can be
 * consumed only once, so a handler lowers the limit first and then picks one way of reading;
 * form() keeps its result for later calls. JsonBody works apart from the request: parse takes text
 * already read, and the typed getters look members up in the stored value.
 */
#include "http/request.hpp"

#include <fmt/format.h>
#include <strings.h>

#include <algorithm>
#include <boost/json.hpp>
#include <boost/url.hpp>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/messages.hpp"
#include "http/client_error.hpp"
#include "http/kept_storage.hpp"
#include "http/multipart.hpp"

namespace stowly::http {

namespace {

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// application/x-www-form-urlencoded decoding with "+" as space; pairs
// without "=" get an empty value, as a form parser does.
void parseUrlEncoded(std::string_view text, std::vector<std::pair<std::string, std::string>>& out) {
  auto decode = [](std::string_view s) {
    std::string r;
    r.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
      char c = s[i];
      if (c == '+') {
        r.push_back(' ');
      } else if (c == '%' && i + 2 < s.size() && isxdigit(static_cast<unsigned char>(s[i + 1])) &&
                 isxdigit(static_cast<unsigned char>(s[i + 2]))) {
        r.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
        i += 2;
      } else {
        r.push_back(c);
      }
    }
    return r;
  };
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t amp = text.find_first_of("&", pos);
    if (amp == std::string_view::npos) amp = text.size();
    auto piece = text.substr(pos, amp - pos);
    if (!piece.empty()) {
      // Splitting at the first "=" comes before decoding, so "a=b=c" gives a the value "b=c", and
      // an encoded "%3D" stays part of its name or value.
      auto eq = piece.find('=');
      if (eq == std::string_view::npos)
        out.emplace_back(decode(piece), "");
      else
        out.emplace_back(decode(piece.substr(0, eq)), decode(piece.substr(eq + 1)));
    }
    pos = amp + 1;
  }
}

// A form field's bytes, kept while the form's budget lasts.
class StringSink final : public ByteSink {
 public:
  explicit StringSink(std::string& s, std::int64_t& budget, bool& over) : s_(s), budget_(budget), over_(over) {}
  bool write(std::string_view d) override {
    // A piece that does not fit whole is not stored even in part; all fields of the form draw on
    // the same budget.
    if (static_cast<std::int64_t>(d.size()) > budget_) {
      over_ = true;
      return false;
    }
    budget_ -= static_cast<std::int64_t>(d.size());
    s_.append(d);
    return true;
  }

 private:
  std::string& s_;
  std::int64_t& budget_;
  bool& over_;
};

// What the fields of one form may hold in memory, whatever the route's
// body limit: the largest limit a form route has is a few hundred KiB.
constexpr std::int64_t kFormMemory = 32LL * 1024 * 1024;

// Drops the parameters after ";" and folds case, so "Multipart/Form-Data ; boundary=x" compares
// equal to "multipart/form-data". Without a ";" substr(0, npos) takes the whole text.
std::string mediaType(std::string_view contentType) {
  auto semi = contentType.find(';');
  auto t = contentType.substr(0, semi);
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
  std::string r(t);
  for (auto& c : r) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return r;
}

}  // namespace

std::optional<std::string> Form::field(std::string_view name) const {
  for (auto& [k, v] : fields)
    if (k == name) return v;
  return std::nullopt;
}

Request::Request() = default;

Request::~Request() = default;

void Request::addHeader(std::string_view name, std::string_view value) {
  kept::append(headers, spareHeaders_, name, value);
}

// Request cannot be assigned, so it is destroyed and rebuilt in place; the kept strings must be
// moved into locals before that and back after. References into the old object, such as the Form
// from form(), do not survive.
void Request::reset() {
  auto t = kept::cleared(std::move(target));
  auto p = kept::cleared(std::move(path));
  auto q = kept::cleared(std::move(rawQuery));
  auto spare = std::move(spareHeaders_);
  kept::spareSlots(headers, spare);
  auto h = kept::cleared(std::move(headers));
  // Destroyed and made anew: no field can be missed.
  std::destroy_at(this);
  std::construct_at(this);
  target = std::move(t);
  path = std::move(p);
  rawQuery = std::move(q);
  headers = std::move(h);
  spareHeaders_ = std::move(spare);
}

std::optional<std::string_view> Request::header(std::string_view name) const {
  for (auto& [k, v] : headers)
    if (iequals(k, name)) return std::string_view(v);
  return std::nullopt;
}

std::optional<std::string> Request::queryParam(std::string_view name) const {
  std::vector<std::pair<std::string, std::string>> pairs;
  parseUrlEncoded(rawQuery, pairs);
  for (auto& [k, v] : pairs)
    if (k == name) return v;
  return std::nullopt;
}

// The fallback serves only for an absent name: "a=" yields the empty string.
std::string Request::query(std::string_view name, std::string_view fallback) const {
  auto v = queryParam(name);
  return v ? *v : std::string(fallback);
}

const std::string& Request::param(std::string_view name) const {
  static const std::string empty;
  auto it = params.find(name);
  return it == params.end() ? empty : it->second;
}

void Request::setBody(BodySource* source, std::function<void()> beforeFirstRead) {
  body_ = source;
  beforeFirstRead_ = std::move(beforeFirstRead);
}

size_t Request::readBody(char* out, size_t n) {
  if (!body_) return 0;
  if (!bodyStarted_) {
    // Set before the callback runs, so a callback that throws is not run again by a later read.
    bodyStarted_ = true;
    if (beforeFirstRead_) beforeFirstRead_();
  }
  // One byte past the limit is enough to know it was passed: nothing more
  // is read.
  if (bodyLimit >= 0) {
    const auto cap = static_cast<std::uint64_t>(bodyLimit) + 1;
    // With a limit of 100 and nothing read, a 65536-byte read shrinks to 101; after 100 bytes it
    // asks for 1, which either finds the end or proves the body too long. Past the limit it still
    // asks for 1, since a zero-byte read would look like the end.
    n = static_cast<size_t>(std::min<std::uint64_t>(n, bodyBytes < cap ? cap - bodyBytes : 1));
  }
  const size_t got = body_->read(out, n);
  bodyBytes += got;
  if (bodyLimit >= 0 && bodyBytes > static_cast<std::uint64_t>(bodyLimit))
    throw ClientError(ClientError::Kind::TooLarge, fmt::format("request body over its limit of {} bytes", bodyLimit));
  return got;
}

// Keeps the smaller limit: with 1000 set, limitBody(5000) leaves 1000, and an announced length of
// 3000 gives false. Without an announced length the answer is true and readBody enforces the
// limit. Pass 0 or more, as a negative bodyLimit means none.
bool Request::limitBody(std::int64_t limit) {
  if (bodyLimit < 0 || limit < bodyLimit) bodyLimit = limit;
  return !contentLength || *contentLength <= static_cast<std::uint64_t>(bodyLimit);
}

std::string Request::readAllBody() {
  std::string out;
  char buf[65536];
  for (;;) {
    size_t n = readBody(buf, sizeof buf);
    if (n == 0) break;
    out.append(buf, n);
  }
  return out;
}

// Feeds the body piecewise to the parser, whose callbacks share one sink: onHeader picks it,
// onData fills it, onEnd finishes and drops it. A bad form comes back as an error, while an
// over-limit body or a failed connection leaves as an exception.
Result<void> Request::readMultipart(const PartRouter& router, Form& out) {
  auto ct = header("Content-Type");
  if (!ct) return makeError("request Content-Type isn't multipart/form-data");
  if (mediaType(*ct) != "multipart/form-data") return makeError("request Content-Type isn't multipart/form-data");
  auto boundary = multipartBoundary(*ct);
  if (boundary.empty()) return makeError("no multipart boundary param in Content-Type");
  out.multipart = true;
  std::int64_t budget = kFormMemory;
  bool fieldsOver = false;
  bool refused = false;
  std::unique_ptr<ByteSink> sink;
  MultipartParser parser(boundary);
  auto onHeader = [&](const PartHeader& h) {
    // Nothing after a refused part is taken, even from the same read.
    if (refused) return;
    if (router) sink = router(h);
    if (!sink && h.isFile) sink = std::make_unique<RefusedPart>();
    if (dynamic_cast<RefusedPart*>(sink.get())) {
      refused = true;
      return;
    }
    if (sink) return;
    // The entry exists before any data, so an empty field is still listed. sink is null here, so
    // no StringSink holds a reference into fields when the vector moves its strings.
    out.fields.emplace_back(h.name, "");
    sink = std::make_unique<StringSink>(out.fields.back().second, budget, fieldsOver);
  };
  bool refusing = false;
  auto onData = [&](std::string_view d) {
    // Once a sink declines a piece, the rest of that part is dropped; onEnd still calls finish()
    // on it, and the next part starts afresh.
    if (sink && !refusing && !refused && !sink->write(d)) refusing = true;
  };
  auto onEnd = [&]() {
    if (sink) sink->finish();
    sink.reset();
    refusing = false;
  };
  BodyReadBuffer buf;
  for (;;) {
    size_t n = readBody(buf.data(), buf.size());
    if (n == 0) break;
    if (!parser.feed(std::string_view(buf.data(), n), onHeader, onData, onEnd)) return makeError(parser.error());
    if (refused) {
      out.unexpectedFile = true;
      return makeError(ErrorKind::Refused, std::string(msg::kUnexpectedPart));
    }
    // Only after feed: used() may replace the buffer that the view points into.
    buf.used(n);
  }
  if (!parser.done()) return makeError("multipart: NextPart: EOF");
  return {};
}

const Form& Request::form() {
  if (form_) return *form_;
  // Stored before parsing, so if reading the body throws, later calls return this empty form
  // rather than read again.
  form_ = std::make_unique<Form>();
  auto ct = header("Content-Type");
  if (!ct) return *form_;
  auto mt = mediaType(*ct);
  if (mt == "application/x-www-form-urlencoded") {
    parseUrlEncoded(readAllBody(), form_->fields);
  } else if (mt == "multipart/form-data") {
    Form parsed;
    if (readMultipart({}, parsed)) {
      *form_ = std::move(parsed);
    } else {
      // Keep what was read before the failure; fields parsed so far stand.
      form_->fields = std::move(parsed.fields);
      form_->unexpectedFile = parsed.unexpectedFile;
    }
  }
  return *form_;
}

std::optional<std::string> Request::postForm(std::string_view name) { return form().field(name); }

// ---- JSON body binding ----

struct JsonBody::Impl {
  boost::json::value v;
};

namespace {
// The parser reads 1e400 as infinity, which no service value can hold and
// JSON cannot write back; such a body is out of range.
bool finiteNumbers(const boost::json::value& v) {
  if (v.is_double()) return std::isfinite(v.get_double());
  if (v.is_array()) return std::all_of(v.get_array().begin(), v.get_array().end(), finiteNumbers);
  if (v.is_object()) {
    for (auto& member : v.get_object())
      if (!finiteNumbers(member.value())) return false;
  }
  return true;
}
}  // namespace

JsonBody::JsonBody() : impl_(std::make_unique<Impl>()) {}
JsonBody::~JsonBody() = default;

// Replaces the stored value only on success; after a failure the previous one is still there.
bool JsonBody::parse(std::string_view body) {
  boost::json::stream_parser p;
  boost::system::error_code ec;
  // Only the first JSON value counts; what follows it is ignored.
  size_t used = p.write_some(body.data(), body.size(), ec);
  (void)used;
  if (ec) return false;
  if (!p.done()) {
    // A top-level number such as 12 may still go on, so the parser is not done until finish(); an
    // empty or cut-off body fails here.
    p.finish(ec);
    if (ec || !p.done()) return false;
  }
  auto v = p.release();
  if (v.is_null()) v = boost::json::object();
  if (!v.is_object() || !finiteNumbers(v)) return false;
  impl_->v = std::move(v);
  return true;
}

namespace {
// nullptr stands for both a missing and a null member, which lets the getters answer true and
// leave out untouched.
const boost::json::value* member(const boost::json::value& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  auto* m = v.get_object().if_contains(key);
  if (!m || m->is_null()) return nullptr;
  return m;
}
}  // namespace

bool JsonBody::str(std::string_view key, std::string& out) const {
  auto* m = member(impl_->v, key);
  if (!m) return true;
  if (!m->is_string()) return false;
  out = std::string(m->get_string());
  return true;
}

bool JsonBody::int64(std::string_view key, std::int64_t& out) const {
  auto* m = member(impl_->v, key);
  if (!m) return true;
  // Boost.JSON holds 5 as int64, 9223372036854775808 as uint64 and 5.0 as double, so only the
  // first passes.
  if (m->is_int64()) {
    out = m->get_int64();
    return true;
  }
  return false;  // uint64 beyond the signed range, fractions, exponents, other kinds
}

bool JsonBody::uint64(std::string_view key, std::uint64_t& out) const {
  auto* m = member(impl_->v, key);
  if (!m) return true;
  if (m->is_uint64()) {
    out = m->get_uint64();
    return true;
  }
  // Values that fit int64 are parsed as int64, so ordinary numbers come this way; -1 is turned
  // down.
  if (m->is_int64() && m->get_int64() >= 0) {
    out = static_cast<std::uint64_t>(m->get_int64());
    return true;
  }
  return false;
}

// Before a successful parse the stored value is null, and the result is an empty object.
json::Object JsonBody::object() const {
  auto v = json::fromBoost(impl_->v);
  if (v.isObject()) return v.asObject();
  return {};
}

}  // namespace stowly::http
