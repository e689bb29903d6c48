#include "http/router.hpp"

#include <fmt/format.h>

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

}  // namespace

void Router::add(std::string_view method, std::string pattern, Handler h, Waits waits) {
  Route r{std::string(method), pattern, splitSegments(pattern), std::move(h), waits};
  routes_.push_back(std::move(r));
}

const Router::Route* Router::match(std::string_view method, std::string_view path, Request* req) const {
  if (path.empty() || path.front() != '/') return nullptr;
  auto segs = splitSegments(path);
  for (auto& r : routes_) {
    if (r.method != method) continue;
    bool ok = true;
    size_t i = 0;
    for (; i < r.segments.size(); ++i) {
      auto& ps = r.segments[i];
      if (!ps.empty() && ps[0] == '*') {
        // Catch-all: the rest of the path from this segment's slash on.
        size_t offset = 0;
        for (size_t k = 0; k < i; ++k) offset += 1 + segs[k].size();
        if (i >= segs.size()) {
          ok = false;
          break;
        }
        if (req) req->params[ps.substr(1)] = std::string(path.substr(offset));
        i = segs.size();
        break;
      }
      if (i >= segs.size()) {
        ok = false;
        break;
      }
      if (!ps.empty() && ps[0] == ':') {
        if (segs[i].empty()) {
          ok = false;
          break;
        }
        if (req) req->params[ps.substr(1)] = segs[i];
      } else if (ps != segs[i]) {
        ok = false;
        break;
      }
    }
    if (ok && i == segs.size() &&
        (r.segments.size() == segs.size() || (!r.segments.empty() && r.segments.back()[0] == '*')))
      return &r;
    if (req) req->params.clear();
  }
  return nullptr;
}

void Router::runChain(Request& req, Response& res, const Handler* handler) const {
  size_t index = 0;
  std::function<void()> next = [&]() {
    if (res.aborted) return;
    if (index < middleware_.size()) {
      auto& m = middleware_[index++];
      m(req, res, next);
    } else if (handler) {
      ++index;
      (*handler)(req, res);
    }
  };
  next();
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

bool Router::neverWaits(std::string_view method, std::string_view path) const {
  if (auto* r = match(method, path, nullptr)) return r->waits == Waits::Never;
  return true;
}

void Router::serve(Request& req, Response& res) const {
  if (auto* r = match(req.method, req.path, &req)) {
    req.route = r->pattern;
    runChain(req, res, &r->handler);
    return;
  }
  req.route = "unmatched";
  const auto& p = req.path;
  if (req.method != "CONNECT" && p != "/" && !p.empty()) {
    std::string alt = p.back() == '/' ? p.substr(0, p.size() - 1) : p + "/";
    if (!alt.empty() && match(req.method, alt, nullptr)) {
      int code = req.method == "GET" ? 301 : 307;
      auto loc = redirectLocation(alt, req.header("X-Forwarded-Prefix"), req.rawQuery);
      res.setHeader("Location", loc);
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
  }
  runChain(req, res, nullptr);
  if (!res.written) {
    res.data(404, "text/plain", "404 page not found");
  }
}

}  // namespace stowly::http
