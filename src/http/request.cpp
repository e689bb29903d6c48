#include "http/request.hpp"

#include <fcntl.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <boost/url.hpp>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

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
      auto eq = piece.find('=');
      if (eq == std::string_view::npos)
        out.emplace_back(decode(piece), "");
      else
        out.emplace_back(decode(piece.substr(0, eq)), decode(piece.substr(eq + 1)));
    }
    pos = amp + 1;
  }
}

class StringSink final : public ByteSink {
 public:
  explicit StringSink(std::string& s, std::int64_t& budget, bool& over) : s_(s), budget_(budget), over_(over) {}
  bool write(std::string_view d) override {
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

// Keeps a file part in memory while the request's budget lasts, then spills
// it (and the rest of the part) to a temporary file.
class FormFileSink final : public ByteSink {
 public:
  FormFileSink(FormFile& f, std::int64_t& budget, std::vector<SpillFile>& temps, const std::string& dir)
      : f_(f), budget_(budget), temps_(temps), dir_(dir) {}
  bool write(std::string_view d) override {
    f_.size += static_cast<std::int64_t>(d.size());
    if (fd_ < 0 && static_cast<std::int64_t>(d.size()) <= budget_) {
      budget_ -= static_cast<std::int64_t>(d.size());
      f_.memory.append(d);
      return true;
    }
    if (fd_ < 0) {
      std::string dir = dir_;
      if (dir.empty()) {
        const char* env = getenv("TMPDIR");
        dir = env && *env ? env : "/tmp";
      } else {
        ::mkdir(dir.c_str(), 0700);
      }
      std::string tmpl = dir + "/" + std::string(kSpillPrefix) + "XXXXXX";
      fd_ = mkostemp(tmpl.data(), O_CLOEXEC);
      if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "create temporary file");
      // Held (and open) while the request lasts: the leftover sweep removes
      // only spill files nobody holds.
      ::flock(fd_, LOCK_EX | LOCK_NB);
      f_.tempPath = tmpl;
      temps_.push_back(SpillFile{tmpl, UniqueFd(fd_)});
      writeAll(f_.memory);
      budget_ += static_cast<std::int64_t>(f_.memory.size());
      f_.memory.clear();
      f_.memory.shrink_to_fit();
    }
    writeAll(d);
    return true;
  }

 private:
  void writeAll(std::string_view d) {
    while (!d.empty()) {
      ssize_t n = ::write(fd_, d.data(), d.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        throw std::system_error(errno, std::generic_category(), "write temporary file");
      }
      d.remove_prefix(static_cast<size_t>(n));
    }
  }
  FormFile& f_;
  std::int64_t& budget_;
  std::vector<SpillFile>& temps_;
  const std::string& dir_;
  int fd_ = -1;
};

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

Result<void> FormFile::copyTo(ByteSink& sink) const {
  if (tempPath.empty()) {
    for (size_t off = 0; off < memory.size(); off += 1 << 20) {
      if (!sink.write(std::string_view(memory).substr(off, 1 << 20))) break;
    }
    sink.finish();
    return {};
  }
  int fd = ::open(tempPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return makeError(std::strerror(errno));
  std::string buf(1 << 20, '\0');
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return makeError(std::strerror(e));
    }
    if (n == 0) break;
    if (!sink.write(std::string_view(buf.data(), static_cast<size_t>(n)))) break;
  }
  ::close(fd);
  sink.finish();
  return {};
}

std::optional<std::string> Form::field(std::string_view name) const {
  for (auto& [k, v] : fields)
    if (k == name) return v;
  return std::nullopt;
}

const FormFile* Form::file(std::string_view name) const {
  for (auto& f : files)
    if (f.fieldName == name) return &f;
  return nullptr;
}

Request::Request() = default;

Request::~Request() {
  // Removed while still held, so the sweep never sees it unowned.
  for (auto& t : tempFiles_) ::unlink(t.path.c_str());
}

void Request::addHeader(std::string_view name, std::string_view value) {
  kept::append(headers, spareHeaders_, name, value);
}

void Request::reset() {
  auto t = kept::cleared(std::move(target));
  auto p = kept::cleared(std::move(path));
  auto q = kept::cleared(std::move(rawQuery));
  auto spare = std::move(spareHeaders_);
  kept::spareSlots(headers, spare);
  auto h = kept::cleared(std::move(headers));
  // Destroyed and made anew: no field can be missed, and the destructor
  // removes the temporary files as it would at the end of the request.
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
    bodyStarted_ = true;
    if (beforeFirstRead_) beforeFirstRead_();
  }
  const size_t got = body_->read(out, n);
  bodyBytes += got;
  return got;
}

std::string Request::readAllBody(size_t limit, bool* truncated) {
  std::string out;
  char buf[65536];
  if (truncated) *truncated = false;
  for (;;) {
    size_t n = readBody(buf, sizeof buf);
    if (n == 0) break;
    if (out.size() + n > limit) {
      out.append(buf, limit - out.size());
      if (truncated) *truncated = true;
      // Discard the rest so the connection can carry the next request.
      while (readBody(buf, sizeof buf) > 0) {
      }
      break;
    }
    out.append(buf, n);
  }
  return out;
}

Result<void> Request::readMultipart(const PartRouter& router, Form& out) {
  auto ct = header("Content-Type");
  if (!ct) return makeError("request Content-Type isn't multipart/form-data");
  if (mediaType(*ct) != "multipart/form-data") return makeError("request Content-Type isn't multipart/form-data");
  auto boundary = multipartBoundary(*ct);
  if (boundary.empty()) return makeError("no multipart boundary param in Content-Type");
  out.multipart = true;
  std::int64_t budget = kMultipartMemory;
  bool fieldsOver = false;
  std::string currentField;
  std::unique_ptr<ByteSink> sink;
  bool fieldPart = false;
  MultipartParser parser(boundary);
  auto onHeader = [&](const PartHeader& h) {
    fieldPart = false;
    if (router) sink = router(h);
    if (sink) return;
    if (h.isFile) {
      out.files.push_back(FormFile{h.name, h.fileName, h.contentType, 0, {}, {}});
      sink = std::make_unique<FormFileSink>(out.files.back(), budget, tempFiles_, spillDir);
    } else {
      out.fields.emplace_back(h.name, "");
      fieldPart = true;
      sink = std::make_unique<StringSink>(out.fields.back().second, budget, fieldsOver);
    }
  };
  bool refusing = false;
  auto onData = [&](std::string_view d) {
    if (sink && !refusing && !sink->write(d)) refusing = true;
  };
  auto onEnd = [&]() {
    if (sink) sink->finish();
    sink.reset();
    refusing = false;
    (void)fieldPart;
  };
  BodyReadBuffer buf;
  for (;;) {
    size_t n = readBody(buf.data(), buf.size());
    if (n == 0) break;
    if (!parser.feed(std::string_view(buf.data(), n), onHeader, onData, onEnd)) {
      while (readBody(buf.data(), buf.size()) > 0) {
      }
      return makeError(parser.error());
    }
    buf.used(n);
  }
  if (!parser.done()) return makeError("multipart: NextPart: EOF");
  return {};
}

const Form& Request::form() {
  if (form_) return *form_;
  form_ = std::make_unique<Form>();
  auto ct = header("Content-Type");
  if (!ct) return *form_;
  auto mt = mediaType(*ct);
  if (mt == "application/x-www-form-urlencoded") {
    auto body = readAllBody(static_cast<size_t>(kMultipartMemory));
    parseUrlEncoded(body, form_->fields);
  } else if (mt == "multipart/form-data") {
    Form parsed;
    if (readMultipart({}, parsed)) {
      *form_ = std::move(parsed);
    } else {
      // Keep what was read before the failure; fields parsed so far stand.
      form_->fields = std::move(parsed.fields);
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

bool JsonBody::parse(std::string_view body) {
  boost::json::stream_parser p;
  boost::system::error_code ec;
  // Only the first JSON value counts; what follows it is ignored.
  size_t used = p.write_some(body.data(), body.size(), ec);
  (void)used;
  if (ec) return false;
  if (!p.done()) {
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
  if (m->is_int64() && m->get_int64() >= 0) {
    out = static_cast<std::uint64_t>(m->get_int64());
    return true;
  }
  return false;
}

json::Object JsonBody::object() const {
  auto v = json::fromBoost(impl_->v);
  if (v.isObject()) return v.asObject();
  return {};
}

}  // namespace stowly::http
