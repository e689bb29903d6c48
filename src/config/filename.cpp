#include "config/filename.hpp"

#include <fmt/format.h>

#include "common/log.hpp"

namespace stowly::config {

namespace {

constexpr std::string_view kUnnamed = "unnamed_file";
constexpr std::string_view kUnsafe = "\\/:*?\"<>| ";
constexpr size_t kMaxNameBytes = 255;

}  // namespace

std::string SanitizeFilename(std::string_view name) {
  if (name.empty()) return std::string(kUnnamed);

  if (auto slash = name.find_last_of("/\\"); slash != std::string_view::npos) name.remove_prefix(slash + 1);

  // Replacing and collapsing runs of "_" in one pass gives what repeated
  // "__" -> "_" replacement gives.
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    if (kUnsafe.find(c) != std::string_view::npos) c = '_';
    if (c == '_' && !out.empty() && out.back() == '_') continue;
    out.push_back(c);
  }

  auto first = out.find_first_not_of("._");
  if (first == std::string::npos) return std::string(kUnnamed);
  auto last = out.find_last_not_of("._");
  out = out.substr(first, last - first + 1);

  // Cut by bytes, even inside a multi-byte character.
  if (out.size() > kMaxNameBytes) out.resize(kMaxNameBytes);
  return out;
}

std::string GetFileExtension(std::string_view name) {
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
