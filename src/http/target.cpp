#include "http/target.hpp"

#include <array>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

namespace stowly::http {

namespace {

// Characters a path segment holds as they are (unreserved, sub-delimiters,
// ":" and "@"), and "/".
constexpr auto kPlain = [] {
  std::array<bool, 256> t{};
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (char c : std::string_view("-._~!$&'()*+,;=:@/")) t[static_cast<unsigned char>(c)] = true;
  return t;
}();

// Most targets are a path and a query of those characters only: nothing to
// decode, nothing malformed, so no URL parser is needed. Anything else
// (escapes, a fragment, other bytes) is left to it.
bool plainOriginForm(std::string_view target, RequestTarget& out) {
  const std::size_t n = target.size();
  std::size_t i = 0;
  while (i < n && kPlain[static_cast<unsigned char>(target[i])]) ++i;
  if (i < n) {
    if (target[i] != '?') return false;
    for (std::size_t j = i + 1; j < n; ++j)
      if (!kPlain[static_cast<unsigned char>(target[j])] && target[j] != '?') return false;
    out.rawQuery.assign(target.substr(i + 1));
  }
  out.path.assign(target.substr(0, i));
  return true;
}

}  // namespace

std::optional<RequestTarget> parseRequestTarget(std::string_view target) {
  RequestTarget out;
  if (target == "*") {
    out.path = "*";
    return out;
  }
  if (!target.empty() && target.front() == '/') {
    if (plainOriginForm(target, out)) return out;
    auto u = boost::urls::parse_origin_form(target);
    if (!u) return std::nullopt;
    out.path = u->path();
    out.rawQuery = u->has_query() ? std::string(u->encoded_query()) : "";
  } else {
    auto u = boost::urls::parse_absolute_uri(target);
    if (!u) return std::nullopt;
    out.path = u->path();
    if (out.path.empty()) out.path.push_back('/');
    out.rawQuery = u->has_query() ? std::string(u->encoded_query()) : "";
  }
  if (out.path.find('\0') != std::string::npos) return std::nullopt;
  return out;
}

}  // namespace stowly::http
