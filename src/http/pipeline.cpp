/*
 * Wraps a request's handler in middlewares that write the access log line, add security headers
 * and turn exceptions into answers, and has the helpers for log text and client addresses. Each
 * middleware returns a function that does its work around next(), which runs the rest of the
 * chain. The access log times the chain, then leaves a hook in the response's afterSend that
 * builds the line in one buffer and writes it. An exception has to be caught further in than the
 * access log, or that hook is never set. The address helpers normalise an IP text, decide whether
 * forwarding headers count and derive one key per client.
 */
#include "http/pipeline.hpp"

#include <execinfo.h>
#include <fmt/format.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <charconv>
#include <chrono>
#include <cstring>
#include <exception>
#include <system_error>

#include "common/log.hpp"
#include "common/messages.hpp"
#include "http/client_error.hpp"

namespace stowly::http {

namespace {

// The result points into the caller's bytes, so it is valid only as long as they are. Tabs are
// kept, and a text of spaces alone gives an empty view.
std::string_view trimSpaces(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// The access log's text is built in a stack buffer: no allocation per line.
using LineBuffer = fmt::memory_buffer;

// The most of a request's target an access log line shows.
constexpr std::size_t kLoggedTarget = 1024;

// Appends whole.frac (frac has `digits` decimals), trailing zeros dropped:
// the same text as printing the quotient with that many decimals, without
// going through floating point.
void appendDecimal(LineBuffer& out, unsigned long long whole, unsigned long long frac, int digits) {
  // Room for the 20 digits of the largest whole part, the point and up to 20 decimals.
  char tmp[48];
  char* p = std::to_chars(tmp, tmp + 24, whole).ptr;
  // A zero frac prints no point at all, and the loop that drops zeros relies on this: it stops
  // only at a nonzero digit. With whole 1, frac 50 and digits 3, f is filled from the right to
  // "050", cut to "05", and the text is "1.05".
  if (frac) {
    char f[20];
    for (int i = digits - 1; i >= 0; --i, frac /= 10) f[i] = static_cast<char>('0' + frac % 10);
    int n = digits;
    while (f[n - 1] == '0') --n;
    *p++ = '.';
    std::memcpy(p, f, static_cast<std::size_t>(n));
    p += n;
  }
  out.append(std::string_view(tmp, static_cast<std::size_t>(p - tmp)));
}

// Counts every byte that is not a UTF-8 continuation byte (10xxxxxx), so "µs" is three bytes but
// counts as two. Columns padded by byte count would shift on such text.
size_t runeCount(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// Pads on the left, so the text ends up right-aligned; text wider than the column is written
// whole, not cut.
void appendPadded(LineBuffer& out, std::string_view s, size_t width) {
  for (size_t n = runeCount(s); n < width; ++n) out.push_back(' ');
  out.append(s);
}

// The unit is the largest one that leaves a whole part of at least 1: 1500 gives "1.5µs" and
// 2000000 gives "2ms". From one second on, hours, minutes and seconds are combined.
void appendDuration(LineBuffer& out, long long ns) {
  if (ns == 0) {
    out.append(std::string_view("0s"));
    return;
  }
  if (ns < 0) out.push_back('-');
  const unsigned long long u = ns < 0 ? static_cast<unsigned long long>(-ns) : static_cast<unsigned long long>(ns);
  if (u < 1000ULL) {
    fmt::format_to(fmt::appender(out), "{}ns", u);
  } else if (u < 1000000ULL) {
    appendDecimal(out, u / 1000ULL, u % 1000ULL, 3);
    out.append(std::string_view("µs"));
  } else if (u < 1000000000ULL) {
    appendDecimal(out, u / 1000000ULL, u % 1000000ULL, 6);
    out.append(std::string_view("ms"));
  } else {
    const unsigned long long secsTotal = u / 1000000000ULL;
    const unsigned long long frac = u % 1000000000ULL;
    // Minutes are printed whenever there are hours, even when zero, and nothing is padded: 3605
    // seconds give "1h0m5s", 65 give "1m5s".
    const unsigned long long h = secsTotal / 3600, m = (secsTotal / 60) % 60, sec = secsTotal % 60;
    if (h)
      fmt::format_to(fmt::appender(out), "{}h{}m", h, m);
    else if (m)
      fmt::format_to(fmt::appender(out), "{}m", m);
    fmt::format_to(fmt::appender(out), "{}", sec);
    if (frac) {
      char f[16];
      // Padding to nine digits keeps the leading zeros that give the fraction its value: 50000000
      // becomes "050000000" and then "05". It writes exactly nine characters and no terminator,
      // hence the explicit length below.
      fmt::format_to(f, "{:09}", frac);
      std::string_view digits(f, 9);
      while (!digits.empty() && digits.back() == '0') digits.remove_suffix(1);
      out.push_back('.');
      out.append(digits);
    }
    out.push_back('s');
  }
}

// Go-syntax escapes of s, without the quotes around.
void appendQuoted(LineBuffer& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  auto escapeByte = [&](unsigned char c) {
    // One hex digit for each half of the byte: 0x1b splits into 1 and 11, giving \x1b.
    const char esc[4] = {'\\', 'x', hex[c >> 4], hex[c & 15]};
    out.append(std::string_view(esc, 4));
  };
  size_t i = 0;
  while (i < s.size()) {
    // A run of printable ASCII without quote or backslash goes as it is, in
    // one piece: paths are mostly that.
    size_t j = i;
    while (j < s.size()) {
      const unsigned char p = static_cast<unsigned char>(s[j]);
      if (p < 0x20 || p >= 0x7f || p == '"' || p == '\\') break;
      ++j;
    }
    if (j > i) {
      out.append(s.substr(i, j - i));
      i = j;
      continue;
    }
    // The run above was empty, so this byte is a quote, a backslash, a control character, DEL or
    // part of non-ASCII text.
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out.append(std::string_view("\\\""));
          break;
        case '\\':
          out.append(std::string_view("\\\\"));
          break;
        case '\a':
          out.append(std::string_view("\\a"));
          break;
        case '\b':
          out.append(std::string_view("\\b"));
          break;
        case '\f':
          out.append(std::string_view("\\f"));
          break;
        case '\n':
          out.append(std::string_view("\\n"));
          break;
        case '\r':
          out.append(std::string_view("\\r"));
          break;
        case '\t':
          out.append(std::string_view("\\t"));
          break;
        case '\v':
          out.append(std::string_view("\\v"));
          break;
        default:
          if (c < 0x20 || c == 0x7f)
            escapeByte(c);
          else
            out.push_back(static_cast<char>(c));
      }
      ++i;
      continue;
    }
    size_t n = (c >= 0xF0 && c <= 0xF4) ? 4 : (c >= 0xE0) ? 3 : (c >= 0xC2 && c <= 0xDF) ? 2 : 0;
    bool valid = n && i + n <= s.size();
    for (size_t k = 1; valid && k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) valid = false;
    if (!valid) {
      // Only this one byte is escaped and the scan moves on by one, so a good character after a
      // broken sequence is still kept: the bytes C3 41 come out as \xc3A.
      escapeByte(c);
      ++i;
      continue;
    }
    out.append(s.substr(i, n));
    i += n;
  }
}

// The status right-aligned in three columns.
void appendStatus(LineBuffer& out, int status) {
  if (status >= 100 && status <= 999) {
    const char d[3] = {static_cast<char>('0' + status / 100), static_cast<char>('0' + status / 10 % 10),
                       static_cast<char>('0' + status % 10)};
    out.append(std::string_view(d, 3));
  } else {
    fmt::format_to(fmt::appender(out), "{:3}", status);
  }
}

// The method left-aligned in seven columns (a method is ASCII; any other
// text is measured by its display width).
void appendMethod(LineBuffer& out, std::string_view method) {
  if (std::all_of(method.begin(), method.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    out.append(method);
    for (std::size_t n = method.size(); n < 7; ++n) out.push_back(' ');
  } else {
    fmt::format_to(fmt::appender(out), "{:<7}", method);
  }
}

// The last color serves 5xx and also whatever lies outside 200 to 499.
const char* statusColor(int st) {
  if (st >= 200 && st < 300) return "\x1b[97;42m";
  if (st >= 300 && st < 400) return "\x1b[90;47m";
  if (st >= 400 && st < 500) return "\x1b[90;43m";
  return "\x1b[97;41m";
}

// The comparison is case-sensitive; a method not listed gets the plain reset sequence, so it shows
// uncolored.
const char* methodColor(std::string_view m) {
  if (m == "GET") return "\x1b[97;44m";
  if (m == "POST") return "\x1b[97;46m";
  if (m == "PUT") return "\x1b[90;43m";
  if (m == "DELETE") return "\x1b[97;41m";
  if (m == "PATCH") return "\x1b[97;42m";
  if (m == "HEAD") return "\x1b[97;45m";
  if (m == "OPTIONS") return "\x1b[90;47m";
  return "\x1b[0m";
}

std::string stackTrace() {
  void* frames[64];
  int n = backtrace(frames, 64);
  // The strings live in the same malloc block as the array, so the single free below releases them
  // all. On failure the result is null; each frame then prints as "?", and free accepts the null.
  char** syms = backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += syms ? syms[i] : "?";
    out += '\n';
  }
  free(syms);
  return out;
}

// What an answer keeps when an error replaces it: the headers every answer
// carries (cross-origin, no sniffing), not what the handler had set.
void keepCommonHeaders(Response& res) {
  res.headers.erase(std::remove_if(res.headers.begin(), res.headers.end(),
                                   [](auto& h) {
                                     // The first test compares just the 14 characters of the
                                     // prefix, which covers the whole Access-Control-* family; the
                                     // second needs the full name. Both ignore case, as header
                                     // names do.
                                     return strncasecmp(h.first.c_str(), "Access-Control", 14) != 0 &&
                                            strcasecmp(h.first.c_str(), "X-Content-Type-Options") != 0;
                                   }),
                    res.headers.end());
}

// Goes straight to the descriptor, past stdio's buffer. A short write continues with the rest and
// an interrupted one is retried; on any other error the remainder of the line is dropped.
void writeLine(FILE* out, std::string_view line) {
  int fd = fileno(out);
  while (!line.empty()) {
    ssize_t n = ::write(fd, line.data(), line.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    line.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

std::string formatDuration(long long ns) {
  LineBuffer b;
  appendDuration(b, ns);
  return fmt::to_string(b);
}

std::string quoteString(std::string_view s) {
  LineBuffer b;
  b.push_back('"');
  appendQuoted(b, s);
  b.push_back('"');
  return fmt::to_string(b);
}

// An empty result means the text is no IP address. An IPv4 address mapped into IPv6 comes back in
// its IPv4 form, so both spellings of one client compare equal.
std::string canonicalIp(std::string_view text) {
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address(std::string(text), ec);
  if (ec) return {};
  if (addr.is_v6() && addr.to_v6().is_v4_mapped())
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, addr.to_v6()).to_string();
  return addr.to_string();
}

// True for loopback and private ranges, after unwrapping a mapped IPv4 address; text that does not
// parse is false. clientKey reads forwarding headers only when this holds for the peer.
bool isTrustedProxy(std::string_view ip) {
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address(std::string(ip), ec);
  if (ec) return false;
  if (addr.is_v6() && addr.to_v6().is_v4_mapped())
    addr = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, addr.to_v6());
  if (addr.is_v4()) {
    auto b = addr.to_v4().to_bytes();
    // The mask on the second byte keeps its upper four bits, so 172.16 to 172.31 match: 20 & 0xF0
    // is 16, while 32 & 0xF0 is 32.
    return b[0] == 127 || b[0] == 10 || (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168);
  }
  auto v6 = addr.to_v6();
  auto b = v6.to_bytes();
  // Dropping the lowest bit of the first byte accepts both fc and fd, the IPv6 unique local range.
  return v6.is_loopback() || (b[0] & 0xFE) == 0xFC;
}

// Text that is not an address is its own key, so the result is empty only for empty input.
std::string limiterKey(std::string_view ip) {
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address(std::string(ip), ec);
  if (ec) return std::string(ip);
  if (addr.is_v6() && addr.to_v6().is_v4_mapped())
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, addr.to_v6()).to_string();
  if (addr.is_v4()) return addr.to_string();
  // One household or server holds a whole /64: it is one client.
  auto bytes = addr.to_v6().to_bytes();
  // Clears the lower 64 bits, so a:b:c:d:1:2:3:4 and every other host in that network share the
  // key a:b:c:d::/64.
  for (size_t i = 8; i < bytes.size(); ++i) bytes[i] = 0;
  return boost::asio::ip::address_v6(bytes).to_string() + "/64";
}

// The headers are looked at only when the peer itself is a proxy by isTrustedProxy; otherwise a
// direct client could choose its own key. X-Real-IP goes first, and one that does not parse falls
// through to X-Forwarded-For, then to the peer.
std::string clientKey(std::string_view peer, std::optional<std::string_view> realIp,
                      std::optional<std::string_view> forwardedFor) {
  if (isTrustedProxy(peer)) {
    if (realIp) {
      auto ip = canonicalIp(trimSpaces(*realIp));
      if (!ip.empty()) return limiterKey(ip);
    }
    if (forwardedFor) {
      // Each proxy appends the address it saw: from the right, the first
      // address that is not one of our proxies is the client's; what a
      // client wrote itself on the left never becomes its key.
      std::string_view s = *forwardedFor;
      // The last proxy address passed on the way left. It becomes the key when the list holds
      // nothing but proxies, as for a client inside the private network.
      std::string leftmost;
      while (!s.empty()) {
        size_t comma = s.rfind(',');
        std::string_view entry = comma == std::string_view::npos ? s : s.substr(comma + 1);
        s = comma == std::string_view::npos ? std::string_view() : s.substr(0, comma);
        auto ip = canonicalIp(trimSpaces(entry));
        // An entry that does not parse ends the walk, since what stands left of it cannot be
        // relied on. The key is then the last proxy address seen, or the peer if there was none.
        if (ip.empty()) break;
        if (!isTrustedProxy(ip)) return limiterKey(ip);
        leftmost = ip;
      }
      if (!leftmost.empty()) return limiterKey(leftmost);
    }
  }
  return limiterKey(peer);
}

std::string resolveIP(const Request& req) {
  return clientKey(req.remoteIp, req.header("X-Real-IP"), req.header("X-Forwarded-For"));
}

// For display, unlike resolveIP: it takes the first entry of a list as it was written, not a
// limiter key. A header counts only if all its entries parse; otherwise the next header is tried,
// then the peer's address.
std::string accessLogIP(const Request& req) {
  for (auto name : {"X-Forwarded-For", "X-Real-IP"}) {
    auto v = req.header(name);
    if (!v || v->empty()) continue;
    std::string first;
    bool all = true;
    size_t i = 0;
    std::string_view s = *v;
    // Equality is let in so that an empty last entry is seen too: a list ending in a comma fails
    // to parse there and the header is passed over. Without a further comma, i becomes size + 1
    // and the loop ends.
    while (i <= s.size()) {
      size_t j = s.find(',', i);
      if (j == std::string_view::npos) j = s.size();
      auto entry = trimSpaces(s.substr(i, j - i));
      auto canon = canonicalIp(entry);
      if (canon.empty()) {
        all = false;
        break;
      }
      if (first.empty()) first = std::string(entry);
      i = j + 1;
    }
    if (all && !first.empty()) return first;
  }
  return req.remoteIp;
}

Middleware AccessLog(FILE* out) {
  // Decided once, when the middleware is made: color codes go to a terminal, not into a file or
  // pipe.
  bool color = isatty(fileno(out));
  return [out, color](Request& req, Response& res, const std::function<void()>& next) {
    auto start = std::chrono::steady_clock::now();
    next();
    // Taken before the afterSend hook runs, so the logged time covers the chain and not the hook's
    // own work.
    long long ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
    // Above a minute the fraction is noise: 61.234 s is cut to 61 s and prints as "1m1s".
    if (ns > 60'000'000'000LL) ns -= ns % 1'000'000'000LL;
    // Errors recorded after the chain (a body drained later) are not shown.
    const std::size_t errorCount = req.errors.size();
    auto prev = std::move(res.afterSend);
    // The hook holds req and res by reference, so both must still be alive and unchanged by reuse
    // when it runs. A hook set earlier is kept inside and runs first.
    res.afterSend = [out, color, ns, errorCount, prev = std::move(prev), &res, &req]() {
      if (prev) prev();
      LineBuffer line;
      const std::string_view now = logTimeText(SystemClock::instance().now());
      line.append(std::string_view("[STOWLY] "));
      // "2006/01/02 15:04:05" -> "2006/01/02 - 15:04:05"
      line.append(now.substr(0, 10));
      line.append(std::string_view(" -"));
      line.append(now.substr(10));
      if (color) {
        line.append(std::string_view(" |"));
        line.append(std::string_view(statusColor(res.status)));
        line.push_back(' ');
        appendStatus(line, res.status);
        line.append(std::string_view(" \x1b[0m| "));
      } else {
        line.append(std::string_view(" | "));
        appendStatus(line, res.status);
        line.append(std::string_view(" | "));
      }
      // Built apart from the line, because the padding in front depends on the finished text's
      // width: "1.5ms" gets eight spaces to fill 13 columns.
      LineBuffer duration;
      appendDuration(duration, ns);
      appendPadded(line, std::string_view(duration.data(), duration.size()), 13);
      line.append(std::string_view(" | "));
      appendPadded(line, accessLogIP(req), 15);
      if (color) {
        line.append(std::string_view(" |"));
        line.append(std::string_view(methodColor(req.method)));
        line.push_back(' ');
        appendMethod(line, req.method);
        line.append(std::string_view(" \x1b[0m \""));
      } else {
        line.append(std::string_view(" | "));
        appendMethod(line, req.method);
        line.append(std::string_view(" \""));
      }
      // A target of any length is the client's; the log keeps its start, so
      // no request writes more log than it sent (an escaped byte takes four).
      const std::size_t before = line.size();
      appendQuoted(line, req.path);
      if (!req.rawQuery.empty()) {
        line.push_back('?');
        appendQuoted(line, req.rawQuery);
      }
      if (line.size() - before > kLoggedTarget) {
        // The line is longer than this, so the byte at cut exists. Stepping back over continuation
        // bytes puts the cut at the start of a character, never inside one.
        std::size_t cut = before + kLoggedTarget;
        while (cut > before && (static_cast<unsigned char>(line.data()[cut]) & 0xC0) == 0x80) --cut;
        line.resize(cut);
        // Counts the target's raw bytes, not the escaped ones: a path of 2000 and a query of 100
        // give 2101 with the question mark.
        fmt::format_to(fmt::appender(line), "…({} bytes)",
                       req.path.size() + (req.rawQuery.empty() ? 0 : req.rawQuery.size() + 1));
      }
      line.append(std::string_view("\"\n"));
      for (std::size_t i = 0; i < errorCount && i < req.errors.size(); ++i) {
        line.append(req.errors[i]);
        line.push_back('\n');
      }
      // One write per line: no stdio lock shared by every connection thread.
      writeLine(out, std::string_view(line.data(), line.size()));
    };
  };
}

Middleware SecurityHeaders() {
  return [](Request&, Response& res, const std::function<void()>& next) {
    // Set before next(), so it is already there if the chain throws, and keepCommonHeaders retains
    // it on the error answer.
    res.setHeader("X-Content-Type-Options", "nosniff");
    next();
    auto type = res.header("Content-Type");
    // The type is known only after the handler has run. This tests the start of the value, so
    // "text/html; charset=utf-8" matches as well.
    if (type && type->rfind("text/html", 0) == 0) {
      res.setHeader("Content-Security-Policy",
                    "default-src 'self'; img-src 'self' data: blob:; object-src 'none'; base-uri 'self'; "
                    "form-action 'self'; frame-ancestors 'none'");
      res.setHeader("Referrer-Policy", "no-referrer");
      res.setHeader("X-Frame-Options", "DENY");
    }
  };
}

Middleware Recovery(FILE* err) {
  return [err](Request& req, Response& res, const std::function<void()>& next) {
    try {
      next();
    } catch (const ClientError& e) {
      // The client's fault, not ours: recorded, answered when it can be,
      // and the connection ends.
      req.errors.push_back(e.what());
      keepCommonHeaders(res);
      // The handler may already have chosen a file or stream as the body; both are let go so that
      // they do not outlive the answer they belonged to.
      res.fileFd.reset();
      res.stream = nullptr;
      res.close = true;
      res.aborted = true;
      switch (e.kind()) {
        case ClientError::Kind::TooLarge:
          // A request can bring its own way to refuse an oversized body; the general 413 envelope
          // is the fallback.
          if (req.bodyRefusal)
            (*req.bodyRefusal)(req, res);
          else
            res.envelope(413, msg::kBodyTooLarge);
          break;
        case ClientError::Kind::BadFraming:
          res.text(400, "400 Bad Request");
          break;
        case ClientError::Kind::Timeout:
          res.text(408, "408 Request Timeout");
          break;
        case ClientError::Kind::Gone:
          // The peer has left, so no answer is composed, only the connection's state is noted.
          res.brokenConnection = true;
          break;
      }
    } catch (const std::exception& e) {
      auto now = formatLogTime(SystemClock::instance().now());
      auto logTime = now;
      // The date takes the first ten characters, so this gives the access log's form of the time;
      // a shorter text would make insert throw.
      logTime.insert(10, " -");
      std::string report = fmt::format("\n\n\x1b[31m{} [Recovery] {} panic recovered:\n{}\n{}\x1b[0m\n", now, logTime,
                                       e.what(), stackTrace());
      keepCommonHeaders(res);
      res.fileFd.reset();
      res.stream = nullptr;
      // The client gets a bare 500 with an empty body; the message and the stack trace go only to
      // err.
      res.data(500, "", "");
      res.aborted = true;
      fwrite(report.data(), 1, report.size(), err);
      fflush(err);
    }
  };
}

}  // namespace stowly::http
