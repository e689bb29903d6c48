#include "handlers/common.hpp"

#include <fcntl.h>

#include <charconv>

namespace stowly::handlers {

bool checkUploadPermission(http::Request& req, http::Response& res, const config::AppSettings& settings,
                           const utils::JWTUtil& jwt) {
  // Open to guests: the header is not even looked at.
  if (settings.GetInt("openUpload") == 1) return true;
  switch (utils::checkAdminToken(jwt, req.header("Authorization"))) {
    case utils::AuthOutcome::Pass:
      return true;
    case utils::AuthOutcome::NoBearer:
      res.abortWith(403, kGuestUploadClosed);
      return false;
    case utils::AuthOutcome::Invalid:
      break;
  }
  res.abortWith(401, kUnauthorized);
  return false;
}

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when s[i] starts none
// (overlong forms, surrogates and values past U+10FFFF included).
size_t utf8SequenceLength(std::string_view s, size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  size_t len = 0;
  std::uint32_t cp = 0;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    const auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return len;
}

void percentEscape(std::string& out, unsigned char b) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[b >> 4];
  out += kHex[b & 0x0F];
}

}  // namespace

std::string urlEncode(std::string_view name) {
  std::string out;
  out.reserve(name.size() * 3);
  size_t i = 0;
  while (i < name.size()) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x80) {
      if (c == ' ')
        out += "%20";
      else
        out += static_cast<char>(c);
      ++i;
      continue;
    }
    const size_t len = utf8SequenceLength(name, i);
    if (len == 0) {
      // U+FFFD in UTF-8.
      for (unsigned char b : {0xEF, 0xBF, 0xBD}) percentEscape(out, b);
      ++i;
      continue;
    }
    for (size_t k = 0; k < len; ++k) percentEscape(out, static_cast<unsigned char>(name[i + k]));
    i += len;
  }
  return out;
}

void serveFile(http::Response& res, const services::StorageService& storage, const models::FileCodes& rec) {
  // A share without a stored file (an empty text) has nothing to open; its
  // path would name a folder.
  if (rec.UUIDFileName.empty()) return res.envelope(404, kFileNotFound);
  auto reader = storage.GetFileReader(rec.FullFilePath());
  if (!reader) return res.envelope(404, kFileNotFound);
  // The response owns its own descriptor; the reader closes the original.
  http::UniqueFd fd(::fcntl(reader->fd(), F_DUPFD_CLOEXEC, 0));
  if (!fd) return res.envelope(404, kFileNotFound);
  const std::int64_t size = reader->size();
  res.setHeader("Content-Disposition", "attachment; filename*=UTF-8''" + urlEncode(rec.Prefix + rec.Suffix));
  res.setHeader("Content-Type", "application/octet-stream");
  res.setHeader("Content-Length", std::to_string(size));
  res.file(200, std::move(fd), 0, size);
}

std::int64_t atoiOrZero(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return 0;
  for (char c : digits)
    if (c < '0' || c > '9') return 0;
  // Parsed with its sign so that the most negative value fits.
  const std::string s = negative ? "-" + std::string(digits) : std::string(digits);
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return 0;
  return v;
}

}  // namespace stowly::handlers
