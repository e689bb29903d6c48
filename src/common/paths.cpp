/*
 * Resolves paths purely as text, without asking the file system: joinPath and containedPath both
 * go through cleanPath, and containedPath judges the cleaned form, where any ".." left over can
 * only stand at the front.
 */
#include "common/paths.hpp"

#include <vector>

namespace stowly {

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view el = path.substr(i, j - i);
    i = j + 1;
    if (el.empty() || el == ".") continue;
    if (el == "..") {
      // Only a real name is popped; a ".." already kept stays. "a/../../b" pops "a", keeps the
      // second ".." and gives "../b", while "/../b" gives "/b".
      if (!parts.empty() && parts.back() != "..")
        parts.pop_back();
      else if (!rooted)
        parts.push_back(el);
      continue;
    }
    parts.push_back(el);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  if (out.empty()) out = ".";
  return out;
}

std::string joinPath(std::string_view a, std::string_view b) {
  std::string s(a);
  s += '/';
  s += b;
  return cleanPath(s);
}

std::optional<std::string> containedPath(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return std::nullopt;
  if (!path.empty() && path.front() == '/') return std::nullopt;
  std::string c = cleanPath(path);
  if (c == ".") return std::string();
  // The slash in "../" matters: a name such as "..a" is no climb and passes.
  if (c == ".." || c.rfind("../", 0) == 0) return std::nullopt;
  return c;
}

bool isPlainEntryName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

}  // namespace stowly
