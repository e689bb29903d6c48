/*
 * Serves the embedded theme files by path and copies the whole tree to disk. A single file is
 * found by binary search in the sorted table, while a folder exists only as a prefix of file
 * paths, so listing one means scanning the table. InitThemes walks those listings recursively,
 * makes folders before the files in them and stops at the first error, whose text reaches the log
 * through one shared string.
 */
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>

#include "common/log.hpp"
#include "themes/embedded.hpp"

namespace stowly::themes {

namespace fs = std::filesystem;

namespace {

// Each segment must be non-empty and neither "." nor "..", so "a//b" and "a/../b" are refused and
// an accepted path can be compared byte for byte with the table's.
bool cleanRelative(std::string_view p) {
  if (p.empty() || p.front() == '/' || p.back() == '/') return false;
  size_t i = 0;
  // The step past the last segment sets i to size() + 1, which ends the loop: for "a/b" i goes 0,
  // 2, 4.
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

const EmbeddedFile* findEmbedded(std::string_view path) {
  if (!cleanRelative(path)) return nullptr;
  auto files = embeddedFiles();
  auto it = std::lower_bound(files.begin(), files.end(), path,
                             [](const EmbeddedFile& f, std::string_view p) { return std::string_view(f.path) < p; });
  // lower_bound yields the first path not less than the wanted one, so a folder such as "2024" may
  // land on "2024/assets/logo.png"; only equality makes it a hit.
  if (it == files.end() || std::string_view(it->path) != path) return nullptr;
  return &*it;
}

std::optional<std::string_view> readEmbedded(std::string_view path) {
  const EmbeddedFile* f = findEmbedded(path);
  if (!f) return std::nullopt;
  return std::string_view(f->data, f->size);
}

std::optional<std::vector<Entry>> listEmbedded(std::string_view dir) {
  if (!dir.empty() && !cleanRelative(dir)) return std::nullopt;
  // The trailing slash keeps "20" from matching files under "2024/".
  std::string prefix = dir.empty() ? "" : std::string(dir) + "/";
  // A folder turns up once for each file beneath it; the set reduces these to one entry.
  std::set<std::pair<std::string, bool>> seen;
  // The root exists even with an empty table; another folder exists only if some file lies under
  // it.
  bool found = dir.empty();
  for (auto& f : embeddedFiles()) {
    std::string_view p = f.path;
    if (p.substr(0, prefix.size()) != prefix) continue;
    found = true;
    // For dir "2024" and path "2024/assets/logo.png" the rest is "assets/logo.png", which adds the
    // folder "assets".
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

namespace {

// Creates a folder and any missing parents with mode bits 0755 (less the
// umask); an existing folder is left as it is.
bool makeDirs(const std::string& path, std::string& error) {
  // The parent of a bare file name is the empty path, meaning the current folder, so there is
  // nothing to make.
  if (path.empty()) return true;
  if (::mkdir(path.c_str(), 0755) == 0) return true;
  int err = errno;
  struct stat st;
  if (err == EEXIST) {
    // EEXIST is also reported for a plain file, so the type decides; stat follows links, so a link
    // to a folder counts as one.
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
    error = fmt::format("mkdir {}: {}", path, std::strerror(ENOTDIR));
    return false;
  }
  if (err == ENOENT) {
    auto parent = fs::path(path).parent_path().string();
    // A path that is its own parent, such as "/", would otherwise recurse without end.
    if (!parent.empty() && parent != path) {
      if (!makeDirs(parent, error)) return false;
      if (::mkdir(path.c_str(), 0755) == 0) return true;
      err = errno;
      // The folder can appear between the two mkdir calls, made by another process or, for "a/b/",
      // by the recursion on its parent "a/b".
      if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
    }
  }
  error = fmt::format("mkdir {}: {}", path, std::strerror(err));
  return false;
}

// Creates or truncates a file (mode bits 0644 less the umask) and writes all bytes.
bool writeWhole(const std::string& path, std::string_view bytes, std::string& error) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    error = fmt::format("open {}: {}", path, std::strerror(errno));
    return false;
  }
  size_t done = 0;
  while (done < bytes.size()) {
    // write may take fewer bytes than offered, so done marks where the next call goes on.
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The message is built before close, which may overwrite errno.
      error = fmt::format("write {}: {}", path, std::strerror(errno));
      ::close(fd);
      return false;
    }
    done += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only at close, so this too counts as a failure.
  if (::close(fd) != 0) {
    error = fmt::format("close {}: {}", path, std::strerror(errno));
    return false;
  }
  return true;
}

}  // namespace

void InitThemes(const std::string& target) {
  std::error_code ec;
  if (fs::is_directory(target, ec)) {
    fs::directory_iterator it(target, ec);
    // An existing but empty folder is still filled.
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
        if (!makeDirs(dest.string(), error) || !walk(rel)) return false;
      } else {
        auto bytes = readEmbedded(rel);
        if (!bytes) {
          error = fmt::format("open {}: file does not exist", rel);
          return false;
        }
        // Files at the top of the tree have no folder entry before them, so this call is what
        // creates the target itself.
        if (!makeDirs(dest.parent_path().string(), error) || !writeWhole(dest.string(), *bytes, error)) return false;
        // Dated by the build, not by the extraction: a new folder or a
        // restart must not look like new files to every browser.
        if (const long long built = embeddedTreeTime(); built > 0) {
          // Access and modification time, set after writeWhole has closed the file, since writing
          // would move the modification time again.
          const struct timespec times[2] = {{built, 0}, {built, 0}};
          ::utimensat(AT_FDCWD, dest.c_str(), times, 0);
        }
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
