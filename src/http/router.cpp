#include "http/router.hpp"

#include <fmt/format.h>

#include <cstring>

#include "common/messages.hpp"
#include "common/paths.hpp"
#include "http/static_files.hpp"

namespace stowly::http {

namespace {

std::vector<std::string> splitSegments(std::string_view path) {
  std::vector<std::string> out;
  // "/a/b/" -> "", "a", "b", "" : every "/" starts a segment.
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i + 1);
    if (j == std::string_view::npos) j = path.size();
    out.emplace_back(path.substr(i + 1, j - i - 1));
    i = j;
  }
  return out;
}

// Escapes a path for a Location header: unreserved characters, "/" and the
// usual sub-delimiters stay, everything else is percent-encoded.
std::string escapePath(std::string_view p) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : p) {
    if (isalnum(c) || strchr("-._~/!$&'()*+,;=:@", c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

// The text every path that fits r begins with: its segments before the
// first parameter, each with its "/", and the "/" of that parameter's
// segment.
std::string literalPrefix(std::string_view pattern, const std::vector<std::string>& segments) {
  if (pattern.empty() || pattern.front() != '/') return {};
  std::string out;
  for (auto& seg : segments) {
    out.push_back('/');
    if (!seg.empty() && (seg[0] == ':' || seg[0] == '*')) break;
    out += seg;
  }
  return out;
}

}  // namespace

void Router::add(std::string_view method, std::string pattern, Handler h, Waits waits, BodyLimit limit) {
  Route r{std::string(method), pattern, splitSegments(pattern), std::move(h), waits, std::move(limit)};
  for (auto& seg : r.segments)
    if (!seg.empty() && (seg[0] == ':' || seg[0] == '*')) r.hasParams = true;
  const std::size_t at = routes_.size();
  // Without a leading "/" a pattern's first segment is cut short (see
  // splitSegments): it fits other paths than its own, so it is scanned.
  if (!r.hasParams && !r.pattern.empty() && r.pattern.front() == '/')
    exact_[r.pattern].push_back(at);
  else
    patterns_.push_back({at, literalPrefix(r.pattern, r.segments)});
  routes_.push_back(std::move(r));
}

bool Router::fits(const Route& r, std::string_view path, Request* req) {
  // Walks the path's segments in place: pos is at the "/" that starts the
  // next one, or at the end when none is left.
  std::size_t pos = 0;
  for (auto& ps : r.segments) {
    if (pos >= path.size()) return false;
    if (!ps.empty() && ps[0] == '*') {
      // Catch-all: the rest of the path from this segment's slash on.
      if (req) req->params[ps.substr(1)] = std::string(path.substr(pos));
      return true;
    }
    std::size_t end = path.find('/', pos + 1);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view seg = path.substr(pos + 1, end - pos - 1);
    if (!ps.empty() && ps[0] == ':') {
      if (seg.empty()) return false;
      if (req) req->params[ps.substr(1)] = std::string(seg);
    } else if (ps != seg) {
      return false;
    }
    pos = end;
  }
  return pos >= path.size();
}

const Router::Route* Router::match(std::string_view method, std::string_view path) const {
  if (path.empty() || path.front() != '/') return nullptr;
  // The first route in table order that fits: the exact one, unless a
  // pattern added before it fits too.
  std::size_t first = routes_.size();
  if (auto it = exact_.find(path); it != exact_.end())
    for (std::size_t i : it->second)
      if (routes_[i].method == method) {
        first = i;
        break;
      }
  for (auto& p : patterns_) {
    if (p.route >= first) break;
    const Route& r = routes_[p.route];
    if (r.method == method && path.starts_with(p.prefix) && fits(r, path, nullptr)) return &r;
  }
  return first < routes_.size() ? &routes_[first] : nullptr;
}

void Router::runChain(Request& req, Response& res, const Handler* handler) const {
  // The chain's state lives here; `next` captures only its address, small
  // enough for std::function to hold without an allocation per request.
  struct Chain {
    const std::vector<Middleware>& middleware;
    Request& req;
    Response& res;
    const Handler* handler;
    size_t index = 0;
    std::function<void()> next;
    void step() {
      if (res.aborted) return;
      if (index < middleware.size()) {
        auto& m = middleware[index++];
        m(req, res, next);
      } else if (handler) {
        ++index;
        (*handler)(req, res);
      }
    }
  } chain{middleware_, req, res, handler, 0, {}};
  chain.next = [c = &chain] { c->step(); };
  chain.step();
}

std::string redirectLocation(std::string_view correctedPath, std::optional<std::string_view> forwardedPrefix,
                             std::string_view rawQuery) {
  std::string p(correctedPath);
  if (forwardedPrefix) {
    auto prefix = cleanPath(*forwardedPrefix);
    if (prefix != ".") {
      std::string safe;
      for (char c : prefix)
        if (isalnum(static_cast<unsigned char>(c)) || c == '/' || c == '-') safe.push_back(c);
      std::string joined = safe + "/" + p;
      p.clear();
      for (char c : joined)
        if (!(c == '/' && !p.empty() && p.back() == '/')) p.push_back(c);
    }
  }
  std::string loc = escapePath(p);
  if (!rawQuery.empty()) loc += "?" + std::string(rawQuery);
  return loc;
}

Router::Match Router::resolve(std::string_view method, std::string_view path) const {
  Match m;
  m.route = match(method, path);
  if (m.route || method == "CONNECT" || path == "/" || path.empty()) return m;
  // The same path with its trailing slash taken off or put on.
  if (path.back() == '/') {
    m.redirect = match(method, path.substr(0, path.size() - 1)) != nullptr;
  } else {
    char small[256];
    std::string large;
    std::string_view alt;
    if (path.size() < sizeof small) {
      std::memcpy(small, path.data(), path.size());
      small[path.size()] = '/';
      alt = std::string_view(small, path.size() + 1);
    } else {
      large = std::string(path) + "/";
      alt = large;
    }
    m.redirect = match(method, alt) != nullptr;
  }
  return m;
}

bool Router::neverWaits(const Match& m) { return !m.route || m.route->waits == Waits::Never; }

std::int64_t Router::bodyLimit(const Match& m, std::string_view contentType) {
  if (!m.route) return -1;
  return m.route->limit.max ? m.route->limit.max(contentType) : kDefaultBodyLimit;
}

namespace {
const BodyRefusal kTooLarge = [](Request&, Response& res) { res.envelope(413, msg::kBodyTooLarge); };
}  // namespace

void Router::limitBody(Request& req, const Match& m, std::string_view contentType) {
  req.bodyLimit = bodyLimit(m, contentType);
  req.bodyRefusal = m.route && m.route->limit.refuse ? &m.route->limit.refuse : &kTooLarge;
}

void refuseLargeBody(Request& req, Response& res) {
  res.close = true;
  if (req.bodyRefusal)
    (*req.bodyRefusal)(req, res);
  else
    kTooLarge(req, res);
}

void Router::serveWith(Request& req, Response& res, const Match& m, const Handler& handler) const {
  if (m.route) {
    if (m.route->hasParams) fits(*m.route, req.path, &req);
    req.route = m.route->pattern;
  } else {
    req.route = "unmatched";
  }
  runChain(req, res, &handler);
}

void Router::refuseBody(Request& req, Response& res, const Match& m) const {
  limitBody(req, m, req.header("Content-Type").value_or(""));
  serveWith(req, res, m, *req.bodyRefusal);
  res.close = true;
}

void Router::serve(Request& req, Response& res, const Match& m) const {
  if (m.route) {
    if (m.route->hasParams) fits(*m.route, req.path, &req);
    req.route = m.route->pattern;
    runChain(req, res, &m.route->handler);
    return;
  }
  req.route = "unmatched";
  if (m.redirect) {
    const auto& p = req.path;
    std::string alt = p.back() == '/' ? p.substr(0, p.size() - 1) : p + "/";
    int code = req.method == "GET" ? 301 : 307;
    auto loc = redirectLocation(alt, req.header("X-Forwarded-Prefix"), req.rawQuery);
    res.setHeader("Location", loc);
    // Outside the pipeline, but still never sniffed into something else.
    res.setHeader("X-Content-Type-Options", "nosniff");
    if (req.method == "GET") {
      res.data(code, "text/html; charset=utf-8",
               fmt::format("<a href=\"{}\">{}</a>.\n\n", escapeHtml(loc),
                           code == 301 ? "Moved Permanently" : "Temporary Redirect"));
    } else {
      res.data(code, "", "");
    }
    res.status = code;
    return;
  }
  runChain(req, res, nullptr);
  if (!res.written) {
    res.data(404, "text/plain", "404 page not found");
  }
}

}  // namespace stowly::http
