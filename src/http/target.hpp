// Decoding the request target of a request line into the path that routing
// sees and the query that handlers read.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace stowly::http {

struct RequestTarget {
  std::string path;      // percent-decoded; "*" for the asterisk form
  std::string rawQuery;  // as sent, without "?"
};

// Origin form ("/p?q"), absolute form ("http://h/p?q") or "*". Nothing when
// the target is malformed or its path decodes to a NUL byte ("%00"): no file
// or route name holds one, and C calls would cut the path there.
std::optional<RequestTarget> parseRequestTarget(std::string_view target);

}  // namespace stowly::http
