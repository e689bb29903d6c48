// Serving a file-system entry: content type, conditional and single-range
// requests, folder redirects and listings. Bodies go out through sendfile.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/request.hpp"
#include "http/response.hpp"

namespace stowly::http {

// Text made safe inside HTML markup and attribute values.
std::string escapeHtml(std::string_view s);

// Answers req with the entry at fsPath (a file; a folder as its index.html
// or a listing). The entry is expected to exist; open failures answer
// 403/404/500 in plain text. A Range header with several ranges is answered
// with the whole file (200).
void serveFile(const Request& req, Response& res, const std::string& fsPath);

// The type of a known extension (matched without regard to case), or "".
std::string contentTypeByExtension(std::string_view name);
// The type guessed from the first bytes of a file (at most 512 are looked at).
std::string sniffContentType(std::string_view head);

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::string formatHttpDate(std::time_t t);
// IMF-fixdate, RFC 850 or asctime form; nothing when it is none of them.
std::optional<std::time_t> parseHttpDate(std::string_view text);

struct ByteRange {
  std::int64_t start = 0;
  std::int64_t length = 0;
};

struct RangeRequest {
  enum Kind {
    kIgnore,         // no usable Range header: send the whole file
    kSatisfiable,    // ranges holds at least one range
    kUnsatisfiable,  // well-formed, but no range overlaps the file
  } kind = kIgnore;
  std::vector<ByteRange> ranges;
};
// Reads a Range header value against a file of the given size.
RangeRequest parseRange(std::string_view header, std::int64_t size);

// The content codings a client takes, best first among those the service
// keeps copies in: "br", "gzip", then "" (the bytes as they are). A coding
// with q=0 is refused; "*" stands for every coding not named.
std::vector<std::string> acceptedEncodings(std::optional<std::string_view> acceptEncoding);

// True when an If-None-Match value (a list of entity tags, or "*") names
// etag, compared weakly as RFC 9110 asks for GET.
bool etagMatches(std::string_view ifNoneMatch, std::string_view etag);

}  // namespace stowly::http
