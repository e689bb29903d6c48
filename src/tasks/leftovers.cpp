#include "tasks/leftovers.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <vector>

#include "common/log.hpp"
#include "common/unique_fd.hpp"
#include "services/storage_service.hpp"

namespace stowly::tasks {

namespace {

using Clock = std::chrono::system_clock;

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

struct Entry {
  std::string name;
  bool isDir = false;
};

std::vector<Entry> listFolder(const std::string& dir) {
  std::vector<Entry> out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    struct stat st {};
    // Links are never followed: nothing outside the data root is touched.
    if (::fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode))
      out.push_back(Entry{std::string(n), true});
    else if (S_ISREG(st.st_mode))
      out.push_back(Entry{std::string(n), false});
  }
  ::closedir(d);
  return out;
}

// Removes the file when nobody holds it and it is older than minAge; the
// lock is held while it goes, so a writer cannot take it in between.
bool removeUnheld(const std::string& path, std::chrono::seconds minAge) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return false;
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return false;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return false;
  const auto modified = Clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec));
  if (Clock::now() - modified < minAge) return false;
  return ::unlink(path.c_str()) == 0;
}

class Sweep {
 public:
  Sweep(store::Store& store, std::string root, LeftoverLimits limits)
      : store_(store), root_(std::move(root)), limits_(limits) {}

  LeftoverReport run() {
    for (const auto& e : listFolder(root_)) {
      if (!e.isDir) continue;  // the database, the secret: not ours to judge
      if (e.name == "local" || e.name == "themes") continue;
      if (e.name == "tmp") {
        sweepSpills(root_ + "/tmp");
        continue;
      }
      walk(root_ + "/" + e.name, e.name, false);
    }
    return report_;
  }

 private:
  // Returns true when the folder is empty afterwards.
  bool walk(const std::string& dir, const std::string& rel, bool inShares) {
    auto entries = listFolder(dir);
    size_t left = entries.size();
    for (const auto& e : entries) {
      const std::string path = dir + "/" + e.name;
      const std::string childRel = rel + "/" + e.name;
      if (e.isDir) {
        const bool shares = inShares || endsWith(childRel, "share/data");
        // Only folders that became empty in this walk, and never the
        // stored-file root itself.
        if (walk(path, childRel, shares) && shares && !endsWith(childRel, "share/data") && ::rmdir(path.c_str()) == 0)
          --left;
        continue;
      }
      if (inShares && judge(path, rel, e.name)) --left;
    }
    return left == 0;
  }

  // Decides about one file below a stored-file root; true when removed.
  bool judge(const std::string& path, const std::string& rel, const std::string& name) {
    if (endsWith(name, services::kUploadingSuffix) || endsWith(name, services::kMergingSuffix)) {
      return count(removeUnheld(path, limits_.temporaryAge), report_.temporaries);
    }
    // A session file lives as long as its session ("…/<upload id>/<name>.session").
    if (endsWith(name, services::kSessionSuffix)) {
      const auto at = rel.rfind('/');
      if (sessionExists(at == std::string::npos ? rel : rel.substr(at + 1))) return false;
      return count(removeUnheld(path, std::chrono::seconds(0)), report_.chunks);
    }
    // Chunk files lie in ".../chunks/<upload id>/".
    const auto slash = rel.rfind('/');
    const std::string folder = slash == std::string::npos ? rel : rel.substr(slash + 1);
    const std::string parent = slash == std::string::npos ? "" : rel.substr(0, slash);
    if (endsWith(parent, "/chunks") || parent == "chunks") {
      if (endsWith(name, services::kTempSuffix))
        return count(removeUnheld(path, limits_.temporaryAge), report_.temporaries);
      if (sessionExists(folder)) return false;
      return count(removeUnheld(path, std::chrono::seconds(0)), report_.chunks);
    }
    auto referenced = store_.fileReferenced(rel, name);
    if (!referenced || *referenced) return false;  // in doubt, it stays
    // A completion cut short after its rename left the file of a live session.
    if (sessionExists(folder)) return false;
    return count(removeUnheld(path, limits_.orphanAge), report_.orphans);
  }

  bool sessionExists(const std::string& uploadId) {
    auto it = sessions_.find(uploadId);
    if (it != sessions_.end()) return it->second;
    auto s = store_.session(uploadId);
    // A failed look-up counts as a session: nothing is removed in doubt.
    const bool exists = !s || s->has_value();
    sessions_.emplace(uploadId, exists);
    return exists;
  }

  // Everything in the data root's "tmp" is temporary: spilled form parts,
  // spooled chunks, probes.
  void sweepSpills(const std::string& dir) {
    for (const auto& e : listFolder(dir)) {
      if (e.isDir) continue;
      count(removeUnheld(dir + "/" + e.name, limits_.temporaryAge), report_.temporaries);
    }
  }

  static bool count(bool removed, std::int64_t& counter) {
    if (removed) ++counter;
    return removed;
  }

  store::Store& store_;
  std::string root_;
  LeftoverLimits limits_;
  LeftoverReport report_;
  std::map<std::string, bool> sessions_;
};

}  // namespace

LeftoverReport cleanLeftovers(store::Store& store, const std::string& dataRoot, LeftoverLimits limits) {
  LeftoverReport r = Sweep(store, dataRoot, limits).run();
  if (r.temporaries || r.chunks || r.orphans)
    logLine(
        fmt::format("已清理残留文件：临时文件 {} 个，分片 {} 个，无主文件 {} 个", r.temporaries, r.chunks, r.orphans));
  return r;
}

}  // namespace stowly::tasks
