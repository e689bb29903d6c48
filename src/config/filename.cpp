/*
 * Turns names into forms that fit a path element, a header value or a dated folder.
 * SanitizeFilename works in a fixed order: it takes the last path element, replaces characters,
 * trims the ends and only then shortens, using GetFileExtension to save the ending.
 * ContentDisposition builds two spellings of one name in a single pass, with utf8SequenceLength
 * deciding which bytes belong together. The functions share no mutable state.
 */
#include "config/filename.hpp"

#include <fmt/format.h>

#include <cstdint>

#include "common/log.hpp"

namespace stowly::config {

namespace {

constexpr std::string_view kUnnamed = "unnamed_file";
constexpr std::string_view kUnsafe = "\\/:*?\"<>| ";
constexpr size_t kMaxNameBytes = 255;
constexpr size_t kMaxExtensionBytes = 32;

bool isControl(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b < 0x20 || b == 0x7f;
}

// Length of the valid UTF-8 sequence at s[i], or 0 when s[i] starts none
// (overlong forms, surrogates and values past U+10FFFF included).
size_t utf8SequenceLength(std::string_view s, size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  size_t len = 0;
  std::uint32_t cp = 0;
  // C0 and C1 could only start overlong forms, and F5 upwards would pass U+10FFFF, so these fall
  // through to 0 together with stray continuation bytes.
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
  // The lead byte alone cannot rule these out: E0 80 80 decodes to 0, below 0x800, and ED A0 80
  // decodes to the surrogate 0xD800.
  if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return len;
}

// Leaves out "%", which introduces an escape in the encoded value, so a literal one is written as
// "%25".
bool isAttrChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$&+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

std::string SanitizeFilename(std::string_view name) {
  if (name.empty()) return std::string(kUnnamed);

  if (auto slash = name.find_last_of("/\\"); slash != std::string_view::npos) name.remove_prefix(slash + 1);

  // Replacing and collapsing runs of "_" in one pass gives what repeated
  // "__" -> "_" replacement gives.
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    if (isControl(c)) continue;
    if (kUnsafe.find(c) != std::string_view::npos) c = '_';
    if (c == '_' && !out.empty() && out.back() == '_') continue;
    out.push_back(c);
  }

  // Trimming dots as well as "_" means "." and ".." cannot come out of here; ".env" becomes "env",
  // and "..." has nothing left.
  auto first = out.find_first_not_of("._");
  if (first == std::string::npos) return std::string(kUnnamed);
  auto last = out.find_last_not_of("._");
  out = out.substr(first, last - first + 1);

  if (out.size() > kMaxNameBytes) {
    // The extension says what the file is: it stays, unless it is itself
    // too long to be one; the rest is cut, never inside a UTF-8 character.
    std::string ext = GetFileExtension(out);
    if (ext.size() > kMaxExtensionBytes) ext.clear();
    size_t keep = kMaxNameBytes - ext.size();
    // out[keep] is the first byte to go. While it is a continuation byte the cut would split a
    // character, so keep moves back, at most three times because a UTF-8 character has no more of
    // them. With ".txt" as the extension, keep starts at 251.
    for (int back = 0; back < 3 && keep > 0 && (static_cast<unsigned char>(out[keep]) & 0xC0) == 0x80; ++back) --keep;
    out.resize(keep);
    out += ext;
  }
  return out;
}

std::string CleanNamePart(std::string_view part) {
  std::string out;
  out.reserve(part.size());
  for (char c : part) {
    if (isControl(c)) continue;
    out.push_back(c == '/' || c == '\\' ? '_' : c);
  }
  if (out.size() > kMaxNameBytes) out.resize(kMaxNameBytes);
  return out;
}

std::string ContentDisposition(std::string_view name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string fallback;
  std::string encoded;
  auto escape = [&](unsigned char b) {
    encoded += '%';
    encoded += kHex[b >> 4];
    encoded += kHex[b & 0x0F];
  };
  size_t i = 0;
  while (i < name.size()) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x80) {
      if (isAttrChar(c))
        encoded += static_cast<char>(c);
      else
        escape(c);
      fallback += (c < 0x20 || c == 0x7f || c == '"' || c == '\\') ? '_' : static_cast<char>(c);
      ++i;
      continue;
    }
    const size_t len = utf8SequenceLength(name, i);
    if (len == 0) {
      // Not UTF-8: U+FFFD stands in for the byte.
      for (unsigned char b : {0xEF, 0xBF, 0xBD}) escape(b);
      // Steps over one byte only, so that a character starting right after a bad byte is still
      // read whole.
      ++i;
    } else {
      // Each byte is escaped, but the fallback gets a single "_" for the whole character: "é",
      // stored as C3 A9, gives "%C3%A9" and "_".
      for (size_t k = 0; k < len; ++k) escape(static_cast<unsigned char>(name[i + k]));
      i += len;
    }
    fallback += '_';
  }
  if (fallback.empty()) fallback = "download";
  return fmt::format("attachment; filename=\"{}\"; filename*=UTF-8''{}", fallback, encoded);
}

std::string GetFileExtension(std::string_view name) {
  // Searching for separators along with the dot keeps a folder's dot from counting: "a.b/c" finds
  // the "/" and gives nothing, while "x.tar.gz" gives ".gz".
  auto pos = name.find_last_of("./\\");
  if (pos == std::string_view::npos || name[pos] != '.') return {};
  return std::string(name.substr(pos));
}

std::string GetFilePrefix(std::string_view name) {
  return std::string(name.substr(0, name.size() - GetFileExtension(name).size()));
}

std::string GetDatePath(SysTime now) {
  LocalTm t = toLocal(now);
  return fmt::format("{:04d}/{:02d}/{:02d}", t.year, t.month, t.day);
}

}  // namespace stowly::config
