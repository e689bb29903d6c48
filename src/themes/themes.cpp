#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

#include "common/log.hpp"
#include "themes/embedded.hpp"

namespace stowly::themes {

namespace fs = std::filesystem;

namespace {

bool cleanRelative(std::string_view p) {
  if (p.empty() || p.front() == '/' || p.back() == '/') return false;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    auto seg = p.substr(i, j - i);
    if (seg.empty() || seg == "." || seg == "..") return false;
    i = j + 1;
  }
  return true;
}

}  // namespace

std::optional<std::string_view> readEmbedded(std::string_view path) {
  if (!cleanRelative(path)) return std::nullopt;
  auto files = embeddedFiles();
  auto it = std::lower_bound(files.begin(), files.end(), path,
                             [](const EmbeddedFile& f, std::string_view p) { return std::string_view(f.path) < p; });
  if (it == files.end() || std::string_view(it->path) != path) return std::nullopt;
  return std::string_view(it->data, it->size);
}

std::optional<std::vector<Entry>> listEmbedded(std::string_view dir) {
  if (!dir.empty() && !cleanRelative(dir)) return std::nullopt;
  std::string prefix = dir.empty() ? "" : std::string(dir) + "/";
  std::set<std::pair<std::string, bool>> seen;
  bool found = dir.empty();
  for (auto& f : embeddedFiles()) {
    std::string_view p = f.path;
    if (p.substr(0, prefix.size()) != prefix) continue;
    found = true;
    auto rest = p.substr(prefix.size());
    auto slash = rest.find('/');
    if (slash == std::string_view::npos)
      seen.emplace(std::string(rest), false);
    else
      seen.emplace(std::string(rest.substr(0, slash)), true);
  }
  if (!found) return std::nullopt;
  std::vector<Entry> out;
  for (auto& [n, d] : seen) out.push_back({n, d});
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return out;
}

void InitThemes(const std::string& target) {
  std::error_code ec;
  if (fs::is_directory(target, ec)) {
    fs::directory_iterator it(target, ec);
    if (!ec && it != fs::directory_iterator()) {
      logLine("themes 目录已存在，跳过解压");
      return;
    }
  }
  logLine("正在解压 themes 资源到当前目录...");
  std::string error;
  // Depth first, a folder before its content, entries in byte order.
  std::function<bool(const std::string&)> walk = [&](const std::string& dir) -> bool {
    auto entries = listEmbedded(dir);
    if (!entries) {
      error = fmt::format("open {}: file does not exist", dir.empty() ? "." : dir);
      return false;
    }
    for (auto& e : *entries) {
      std::string rel = dir.empty() ? e.name : dir + "/" + e.name;
      fs::path dest = fs::path(target) / fs::path(rel);
      if (e.isDir) {
        fs::create_directories(dest, ec);
        if (ec) {
          error = fmt::format("mkdir {}: {}", dest.string(), ec.message());
          return false;
        }
        ::chmod(dest.c_str(), 0755);
        if (!walk(rel)) return false;
      } else {
        auto bytes = readEmbedded(rel);
        if (!bytes) {
          error = fmt::format("open {}: file does not exist", rel);
          return false;
        }
        fs::create_directories(dest.parent_path(), ec);
        if (ec) {
          error = fmt::format("mkdir {}: {}", dest.parent_path().string(), ec.message());
          return false;
        }
        std::ofstream out(dest, std::ios::binary | std::ios::trunc);
        if (!out || !out.write(bytes->data(), static_cast<std::streamsize>(bytes->size())) || !out.flush()) {
          error = fmt::format("open {}: {}", dest.string(), std::strerror(errno));
          return false;
        }
        out.close();
        ::chmod(dest.c_str(), 0644);
      }
    }
    return true;
  };
  if (!walk("")) {
    logLine("解压 themes 失败: " + error);
    return;
  }
  logLine("themes 解压完成");
}

}  // namespace stowly::themes
