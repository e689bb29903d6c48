/*
 * Answers a request from a path on disk: a regular file, a folder's index.html, a generated
 * listing, a redirect or a plain error. serveFile() opens the path and chooses among these by what
 * the descriptor turns out to be; serveRegular() then settles the conditional headers, the content
 * type and the byte range, in that order. The helpers for dates, ranges, encodings, entity tags
 * and type sniffing are pure functions of their arguments and share no state. Malformed Range and
 * date headers are ignored rather than refused, so the client still gets the content.
 */
#include "http/static_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <strings.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <utility>

namespace stowly::http {

namespace {

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// substr() clamps to the length of s, so a shorter s simply compares unequal. An empty prefix
// matches everything.
bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && strncasecmp(s.data(), prefix.data(), prefix.size()) == 0;
}

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The last element of a slash-separated path, trailing slashes ignored.
std::string_view baseName(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  auto slash = p.rfind('/');
  // "/a/b/" gives "b", while a lone "/" is kept, as cutting it would leave an empty name.
  if (slash != std::string_view::npos && p.size() > 1) p.remove_prefix(slash + 1);
  return p;
}

// Percent-escapes everything but unreserved characters, so a name with "?",
// "#", ":" or line breaks stays one relative path segment.
std::string escapeSegment(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      // Works byte by byte: a two-byte UTF-8 letter such as C3 A9 becomes "%C3%A9". The loop
      // variable is unsigned so that bytes from 0x80 up format as two digits rather than as
      // negative numbers.
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// Drops headers that described the content which will not be sent. A status other than 403 and 404
// is answered as 500.
void plainError(Response& res, int status) {
  res.removeHeader("Last-Modified");
  res.removeHeader("Content-Type");
  res.setHeader("X-Content-Type-Options", "nosniff");
  switch (status) {
    case 403:
      res.text(403, "403 Forbidden\n");
      break;
    case 404:
      res.text(404, "404 page not found\n");
      break;
    default:
      res.text(500, "500 Internal Server Error\n");
      break;
  }
}

// Maps errno from a failed open or stat. Whatever is neither a permission problem nor a missing
// file, such as running out of descriptors, counts as the server's own failure.
void openError(Response& res, int err) {
  if (err == EACCES || err == EPERM)
    plainError(res, 403);
  else if (err == ENOENT)
    plainError(res, 404);
  else
    plainError(res, 500);
}

// A relative redirect, so the answer stays right behind any path prefix.
void localRedirect(const Request& req, Response& res, std::string target) {
  if (!req.rawQuery.empty()) target += "?" + req.rawQuery;
  res.setHeader("Location", std::move(target));
  res.data(301, "", "");
}

// Conditional headers are honoured for reads alone.
bool conditionalMethod(const Request& req) { return req.method == "GET" || req.method == "HEAD"; }

bool notModified(const Request& req, std::time_t mtime) {
  if (!conditionalMethod(req) || mtime <= 0) return false;
  // Without entity tags an If-None-Match never matches, and it takes
  // precedence over If-Modified-Since.
  if (req.header("If-None-Match")) return false;
  auto ims = req.header("If-Modified-Since");
  if (!ims) return false;
  auto t = parseHttpDate(*ims);
  // HTTP dates carry whole seconds, and so does the mtime passed in, so an unchanged file compares
  // equal and gets 304. An unparsable date means the full answer.
  return t && mtime <= *t;
}

// If-Range with a date honours the range only while the file is unchanged;
// an entity tag never matches, as none is sent.
bool rangeStillValid(const Request& req, std::time_t mtime) {
  auto ir = req.header("If-Range");
  if (!ir) return true;
  auto t = parseHttpDate(*ir);
  // Equality here, not the <= of notModified(): a file replaced by an older copy has other bytes,
  // and a range of it must not be joined to what the client already holds.
  return t && mtime > 0 && *t == mtime;
}

void answerNotModified(Response& res) {
  res.removeHeader("Content-Type");
  res.data(304, "", "");
}

// Last-Modified is set before the 304 check, so that answer carries it too. The descriptor moves
// into the response with the offset and length to send.
void serveRegular(const Request& req, Response& res, UniqueFd fd, const struct stat& st, std::string_view name) {
  const std::time_t mtime = st.st_mtim.tv_sec;
  const std::int64_t size = st.st_size;
  if (mtime > 0) res.setHeader("Last-Modified", formatHttpDate(mtime));
  if (notModified(req, mtime)) {
    answerNotModified(res);
    return;
  }

  std::string type = contentTypeByExtension(name);
  if (type.empty()) {
    char head[512];
    // Reads at offset 0 without moving the descriptor's position. An empty file or a failed read
    // is sniffed as an empty head, which comes out as text/plain.
    ssize_t n = ::pread(fd.get(), head, sizeof head, 0);
    type = sniffContentType(std::string_view(head, n > 0 ? static_cast<size_t>(n) : 0));
  }

  RangeRequest range;
  if (auto h = req.header("Range"); h && rangeStillValid(req, mtime)) range = parseRange(*h, size);
  // The 416 answer tells the client the real size, so it can ask again with a range that fits.
  if (range.kind == RangeRequest::kUnsatisfiable) {
    res.setHeader("Content-Range", fmt::format("bytes */{}", size));
    res.removeHeader("Content-Type");
    res.text(416, "invalid range: failed to overlap\n");
    return;
  }

  res.setHeader("Content-Type", std::move(type));
  res.setHeader("Accept-Ranges", "bytes");
  if (range.kind == RangeRequest::kSatisfiable && range.ranges.size() == 1) {
    const auto& r = range.ranges.front();
    // The header's end is inclusive, hence the - 1: start 0 and length 500 of a 1000-byte file
    // give "bytes 0-499/1000".
    res.setHeader("Content-Range", fmt::format("bytes {}-{}/{}", r.start, r.start + r.length - 1, size));
    res.file(206, std::move(fd), r.start, r.length);
    return;
  }
  // Several ranges: the whole file is a valid answer and spares a multipart body.
  res.file(200, std::move(fd), 0, size);
}

void listFolder(Response& res, int dirFd) {
  // fdopendir() takes over the descriptor it is given and closedir() closes it, so it gets a copy
  // and the caller's stays open.
  int copy = ::dup(dirFd);
  DIR* dir = copy >= 0 ? ::fdopendir(copy) : nullptr;
  if (!dir) {
    // When fdopendir() fails, the copy is still ours to close.
    if (copy >= 0) ::close(copy);
    plainError(res, 500);
    return;
  }
  std::vector<std::pair<std::string, bool>> entries;
  errno = 0;
  while (struct dirent* e = ::readdir(dir)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    bool isDir = e->d_type == DT_DIR;
    // Some filesystems do not report a type, and a link has to be followed: a link to a folder is
    // listed as a folder, with its slash.
    if (e->d_type == DT_UNKNOWN || e->d_type == DT_LNK) {
      struct stat st;
      isDir = ::fstatat(::dirfd(dir), e->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode);
    }
    entries.emplace_back(std::string(n), isDir);
  }
  bool failed = errno != 0;
  ::closedir(dir);
  if (failed) {
    plainError(res, 500);
    return;
  }
  // Sorts by the names' bytes, folders and files mixed, so "B" comes before "a".
  std::sort(entries.begin(), entries.end());
  std::string body =
      "<!doctype html>\n<meta charset=\"utf-8\">\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (auto& [name, isDir] : entries) {
    std::string shown = isDir ? name + "/" : name;
    // The slash is added after escaping, or it would turn into "%2F". A file "a&b" gets the href
    // "a%26b" and the text "a&amp;b".
    std::string href = escapeSegment(name) + (isDir ? "/" : "");
    body += fmt::format("<a href=\"{}\">{}</a>\n", escapeHtml(href), escapeHtml(shown));
  }
  body += "</pre>\n";
  res.data(200, "text/html; charset=utf-8", std::move(body));
}

UniqueFd openEntry(const std::string& path) {
  // O_NONBLOCK keeps a FIFO from stalling the open; cleared for the read.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  // Skipped when the open failed, so errno still holds the reason that serveFile() reports.
  if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return UniqueFd(fd);
}

// Checks sequence by sequence. allowCutTail accepts a last character that the end of the buffer
// cuts short, which happens when only the first 512 bytes of a file are looked at.
bool validUtf8(std::string_view s, bool allowCutTail) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len;
    if (c < 0x80) {
      ++i;
      // Lead bytes 0xC0 and 0xC1 could only begin overlong forms, and those above 0xF4 would
      // exceed U+10FFFF; they fall through to the refusal below.
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
    } else {
      return false;
    }
    if (i + len > s.size()) {
      if (!allowCutTail) return false;
      // The bytes that are there must still be continuation bytes.
      for (size_t k = i + 1; k < s.size(); ++k)
        if ((static_cast<unsigned char>(s[k]) & 0xC0) != 0x80) return false;
      return true;
    }
    for (size_t k = 1; k < len; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    unsigned char c1 = static_cast<unsigned char>(s[i + 1]);
    // These second bytes pass the general test but are not allowed: overlong forms after E0 and
    // F0, surrogates after ED, and values above U+10FFFF after F4. ED A0 80, for one, would be
    // U+D800.
    if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 > 0x9F) || (c == 0xF0 && c1 < 0x90) || (c == 0xF4 && c1 > 0x8F))
      return false;
    i += len;
  }
  return true;
}

// Control bytes that plain text does not contain. Tab, line feed, form feed, carriage return and
// ESC (0x1B) are let through.
bool binaryByte(unsigned char c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F) || c == 0x7F;
}

// Digits only, checked first because from_chars() would accept a minus sign. A number too large
// for 64 bits fails as well.
bool parseNumber(std::string_view s, std::int64_t& out) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// Indexed by tm_wday and tm_mon, which count from 0 at Sunday and January.
constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

// Escapes both kinds of quote as well, so the result fits in an attribute value as well as in
// text.
std::string escapeHtml(std::string_view s) {
  std::string out;
  out.reserve(s.size());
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
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// Returns the usable encodings, best first, with the unencoded form last. "gzip, br;q=0.5" gives
// gzip, br, then unencoded; without a header only the unencoded form is left. The list can be
// empty, when the client refuses everything.
std::vector<std::string> acceptedEncodings(std::optional<std::string_view> header) {
  // -1 means not mentioned, which must stay distinct from 0, an explicit refusal.
  double br = -1, gzip = -1, any = -1, identity = -1;
  if (header) {
    std::string_view rest = *header;
    while (!rest.empty()) {
      const size_t comma = rest.find(',');
      std::string_view item = rest.substr(0, comma);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      const size_t semi = item.find(';');
      std::string_view name = item.substr(0, semi);
      while (!name.empty() && (name.front() == ' ' || name.front() == '\t')) name.remove_prefix(1);
      while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
      double q = 1;
      if (semi != std::string_view::npos) {
        std::string_view param = item.substr(semi + 1);
        while (!param.empty() && param.front() == ' ') param.remove_prefix(1);
        if (param.size() > 2 && (param[0] == 'q' || param[0] == 'Q') && param[1] == '=') {
          char* end = nullptr;
          // strtod() needs a terminated string, which a view into the header is not.
          const std::string text(param.substr(2));
          q = std::strtod(text.c_str(), &end);
          // A weight that is no number or lies outside 0 to 1 counts as a refusal of that
          // encoding.
          if (end == text.c_str() || q < 0 || q > 1) q = 0;
        }
      }
      std::string lower(name);
      for (auto& c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
      if (lower == "br")
        br = q;
      else if (lower == "gzip" || lower == "x-gzip")
        gzip = q;
      else if (lower == "*")
        any = q;
      else if (lower == "identity")
        identity = q;
    }
  }
  // "*" speaks for the encodings the header did not name: "gzip;q=0, *" refuses gzip and allows
  // br.
  if (br < 0) br = any;
  if (gzip < 0) gzip = any;
  std::vector<std::string> out;
  // On equal weights br goes before gzip.
  if (br > 0 && br >= gzip) out.push_back("br");
  if (gzip > 0) out.push_back("gzip");
  if (br > 0 && br < gzip) out.push_back("br");
  // The bytes as they are stay acceptable unless refused outright.
  if (identity != 0 && !(identity < 0 && any == 0)) out.push_back("");
  return out;
}

// Weak comparison: "W/" is dropped on both sides, so W/"a" in the header matches the tag "a". A
// header that is just "*" matches whatever the tag is.
bool etagMatches(std::string_view header, std::string_view etag) {
  auto opaque = [](std::string_view t) {
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
    if (t.size() > 2 && t.substr(0, 2) == "W/") t.remove_prefix(2);
    return t;
  };
  if (opaque(header) == "*") return true;
  const std::string_view want = opaque(etag);
  while (!header.empty()) {
    const size_t comma = header.find(',');
    if (opaque(header.substr(0, comma)) == want) return true;
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  return false;
}

// Returns an empty string for an unknown or absent extension, which makes serveRegular() look at
// the content instead. The last dot decides: "x.tar.gz" is application/gzip.
std::string contentTypeByExtension(std::string_view name) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".avif", "image/avif"},
      {".bmp", "image/bmp"},
      {".css", "text/css; charset=utf-8"},
      {".csv", "text/csv; charset=utf-8"},
      {".gif", "image/gif"},
      {".gz", "application/gzip"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".ico", "image/x-icon"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".md", "text/markdown; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".mp3", "audio/mpeg"},
      {".mp4", "video/mp4"},
      {".ogg", "audio/ogg"},
      {".otf", "font/otf"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".tar", "application/x-tar"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".wav", "audio/wav"},
      {".webm", "video/webm"},
      {".webmanifest", "application/manifest+json"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".xml", "text/xml; charset=utf-8"},
      {".zip", "application/zip"},
  };
  auto dot = name.rfind('.');
  auto slash = name.find_last_of("/\\");
  // A dot in a folder's name is not an extension: "dir.d/file" has none.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return "";
  std::string ext(name.substr(dot));
  // Lowers ASCII letters only, independent of the locale, so ".PNG" finds ".png".
  for (auto& c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  for (auto& [e, t] : kTypes)
    if (e == ext) return std::string(t);
  return "";
}

// Tests run from specific to general: byte order marks, markup, magic numbers, then plain text,
// with octet-stream for the rest.
std::string sniffContentType(std::string_view head) {
  // A head of 512 bytes or more may end inside a character, which validUtf8() is then told to
  // tolerate.
  const bool cut = head.size() >= 512;
  head = head.substr(0, 512);
  if (startsWith(head, "\xEF\xBB\xBF")) return "text/plain; charset=utf-8";
  if (startsWith(head, "\xFE\xFF")) return "text/plain; charset=utf-16be";
  if (startsWith(head, "\xFF\xFE")) return "text/plain; charset=utf-16le";

  // Leading blanks are skipped for markup only; the magic numbers further down must stand at the
  // very first byte.
  std::string_view markup = head;
  while (!markup.empty() && (markup.front() == ' ' || markup.front() == '\t' || markup.front() == '\n' ||
                             markup.front() == '\r' || markup.front() == '\f'))
    markup.remove_prefix(1);
  static constexpr std::string_view kHtmlStarts[] = {
      "<!DOCTYPE HTML", "<HTML",  "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE", "<A",
      "<STYLE",         "<TITLE", "<B",    "<BODY",   "<BR",     "<P",  "<!--"};
  for (auto tag : kHtmlStarts) {
    // The tag must be followed by a space or ">", so "<Bold>" is not taken for "<B". The strict
    // size check keeps that index inside the view.
    if (startsWithNoCase(markup, tag) && markup.size() > tag.size() &&
        (markup[tag.size()] == ' ' || markup[tag.size()] == '>'))
      return "text/html; charset=utf-8";
  }
  if (startsWith(markup, "<?xml")) return "text/xml; charset=utf-8";

  if (startsWith(head, "%PDF-")) return "application/pdf";
  if (startsWith(head, "\x89PNG\r\n\x1A\n")) return "image/png";
  if (startsWith(head, "\xFF\xD8\xFF")) return "image/jpeg";
  if (startsWith(head, "GIF87a") || startsWith(head, "GIF89a")) return "image/gif";
  if (startsWith(head, "PK\x03\x04")) return "application/zip";
  if (startsWith(head, "\x1F\x8B\x08")) return "application/x-gzip";
  // Bytes 4 to 7 of a RIFF file hold its length and are not compared; 14 is 8 plus the six letters
  // of "WEBPVP".
  if (head.size() >= 14 && startsWith(head, "RIFF") && head.substr(8, 6) == "WEBPVP") return "image/webp";
  if (startsWith(head, "wOFF")) return "font/woff";
  if (startsWith(head, "wOF2")) return "font/woff2";
  // The explicit length is needed: measured as a C string, a literal that starts with a zero byte
  // is empty, and an empty prefix would match every file.
  if (startsWith(head, std::string_view("\0asm", 4))) return "application/wasm";

  // The control bytes are tested apart from the encoding, since a zero byte is valid UTF-8.
  if (std::none_of(head.begin(), head.end(), [](char c) { return binaryByte(static_cast<unsigned char>(c)); }) &&
      validUtf8(head, cut))
    return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

// Uses the fixed English tables, not the locale. A time of 0 gives "Thu, 01 Jan 1970 00:00:00
// GMT".
std::string formatHttpDate(std::time_t t) {
  struct tm tm;
  gmtime_r(&t, &tm);
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon],
                     tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::optional<std::time_t> parseHttpDate(std::string_view text) {
  // The process never changes its locale, so day and month names are English.
  static constexpr const char* kFormats[] = {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT",
                                             "%a %b %e %H:%M:%S %Y"};
  std::string s(text);
  for (auto* format : kFormats) {
    // A fresh tm for each attempt, because a failed strptime() may leave some fields filled in.
    struct tm tm {};
    const char* end = ::strptime(s.c_str(), format, &tm);
    // The whole text must be used up, so trailing characters make a format fail. timegm() reads
    // the fields as UTC, whatever the machine's time zone.
    if (end && *end == '\0') return ::timegm(&tm);
  }
  return std::nullopt;
}

// For a size of 1000, "bytes=0-499" gives start 0 and length 500, "bytes=-200" gives 800 and 200,
// "bytes=900-" gives 900 and 100, and "bytes=1000-" is unsatisfiable.
RangeRequest parseRange(std::string_view header, std::int64_t size) {
  RangeRequest out;
  header = trimSpace(header);
  // Other units, malformed sets and empty files are answered with the
  // whole content, as a server may ignore a Range header.
  if (!startsWithNoCase(header, "bytes=") || size <= 0) return out;
  std::string_view rest = header.substr(6);
  bool noOverlap = false;
  // Collected apart from out, so that one malformed part drops the whole set and returns out
  // untouched.
  std::vector<ByteRange> ranges;
  while (true) {
    auto comma = rest.find(',');
    std::string_view part = trimSpace(rest.substr(0, comma));
    // Empty parts between commas are skipped.
    if (!part.empty()) {
      auto dash = part.find('-');
      if (dash == std::string_view::npos) return out;
      std::string_view first = trimSpace(part.substr(0, dash));
      std::string_view last = trimSpace(part.substr(dash + 1));
      std::int64_t a = 0, b = 0;
      if (first.empty()) {
        // The final b bytes.
        if (!parseNumber(last, b)) return out;
        if (b == 0) {
          noOverlap = true;
        } else {
          // A suffix longer than the file means all of it; without the clamp the start would be
          // negative.
          b = std::min(b, size);
          ranges.push_back({size - b, b});
        }
      } else {
        if (!parseNumber(first, a)) return out;
        // An end before the start is malformed, unlike a start beyond the file, which is well
        // formed but has nothing to send.
        if (!last.empty() && (!parseNumber(last, b) || b < a)) return out;
        if (a >= size) {
          noOverlap = true;
        } else {
          // An end past the file is cut to its last byte: "900-5000" of 1000 bytes ends at 999, so
          // the length is 100.
          std::int64_t end = last.empty() ? size - 1 : std::min(b, size - 1);
          ranges.push_back({a, end - a + 1});
        }
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  // One range that overlaps is enough; the ones beyond the end are then dropped. Unsatisfiable
  // needs at least one such range and none that fits.
  if (!ranges.empty()) {
    out.kind = RangeRequest::kSatisfiable;
    out.ranges = std::move(ranges);
  } else if (noOverlap) {
    out.kind = RangeRequest::kUnsatisfiable;
  }
  return out;
}

void serveFile(const Request& req, Response& res, const std::string& fsPath) {
  // Gives a folder's index a single address: "/docs/index.html" is sent to "./", which the client
  // resolves to "/docs/".
  if (endsWith(req.path, "/index.html")) {
    localRedirect(req, res, "./");
    return;
  }
  UniqueFd fd = openEntry(fsPath);
  if (!fd) {
    openError(res, errno);
    return;
  }
  // Asks the open descriptor, not the path, so the type and size belong to the very file that is
  // sent even if the path is replaced meanwhile.
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) {
    openError(res, errno);
    return;
  }
  if (S_ISDIR(st.st_mode)) {
    if (req.path.empty() || req.path.back() != '/') {
      // "/docs" is sent to "docs/". Without the final slash the client would resolve the relative
      // links of the listing or index page against the parent folder.
      localRedirect(req, res, escapeSegment(baseName(req.path)) + "/");
      return;
    }
    std::string dir = fsPath;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    UniqueFd index = openEntry(dir + "/index.html");
    struct stat ist;
    // An index that is missing, cannot be opened or is not a regular file leads to the listing
    // instead.
    if (index && ::fstat(index.get(), &ist) == 0 && S_ISREG(ist.st_mode)) {
      serveRegular(req, res, std::move(index), ist, "index.html");
      return;
    }
    // A folder's mtime changes when entries are added, removed or renamed, so it can date the
    // listing of names.
    const std::time_t mtime = st.st_mtim.tv_sec;
    if (mtime > 0) res.setHeader("Last-Modified", formatHttpDate(mtime));
    if (notModified(req, mtime)) {
      answerNotModified(res);
      return;
    }
    listFolder(res, fd.get());
    return;
  }
  // Devices, sockets and FIFOs are not content to hand out.
  if (!S_ISREG(st.st_mode)) {
    plainError(res, 403);
    return;
  }
  serveRegular(req, res, std::move(fd), st, baseName(fsPath));
}

}  // namespace stowly::http
