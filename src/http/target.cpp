#include "http/target.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

namespace stowly::http {

std::optional<RequestTarget> parseRequestTarget(std::string_view target) {
  RequestTarget out;
  if (target == "*") {
    out.path = "*";
    return out;
  }
  if (!target.empty() && target.front() == '/') {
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
