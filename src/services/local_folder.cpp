/*
 * Lists, deletes and shares the files of one server-side folder. Each call opens the folder afresh
 * through openFolder and works relative to that descriptor, so a path that changes midway cannot
 * redirect it. When the folder cannot be opened, listing answers an empty list, while deleting and
 * sharing answer the same NotFound as for a bad name.
 */
#include "services/local_folder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "common/messages.hpp"
#include "common/paths.hpp"
#include "common/unique_fd.hpp"

namespace stowly::services {

namespace {

Error notFound() { return makeError(ErrorKind::NotFound, std::string(msg::kFileNotFound)); }

// The folder itself may be anything the operator made it (a link to a disk
// elsewhere included); only what lies in it is held to the rules.
Result<UniqueFd> openFolder(const std::string& dir) {
  (void)mkdirAll(dir);
  // The result of mkdirAll is dropped because this open decides: a folder still missing, or a path
  // that is no folder (O_DIRECTORY), fails here.
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return fsError("open", dir, errno);
  return fd;
}

}  // namespace

Result<std::vector<LocalEntry>> LocalFolder::List() {
  auto dir = openFolder(storage_.GetLocalDir());
  if (!dir) return std::vector<LocalEntry>{};
  // fdopendir takes the descriptor over.
  DIR* d = ::fdopendir(::dup(dir->get()));
  if (!d) return std::vector<LocalEntry>{};
  std::vector<LocalEntry> out;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    struct stat st {};
    // A link is examined itself, is no regular file and so drops out. An entry removed since
    // readdir returned it fails the call and is skipped too.
    if (::fstatat(dir->get(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    out.push_back(LocalEntry{
        std::string(n), SysTime(std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)),
        static_cast<std::int64_t>(st.st_size)});
  }
  ::closedir(d);
  std::sort(out.begin(), out.end(), [](const LocalEntry& a, const LocalEntry& b) { return a.name < b.name; });
  return out;
}

Result<void> LocalFolder::Delete(std::string_view name) {
  if (!isPlainEntryName(name)) return notFound();
  auto dir = openFolder(storage_.GetLocalDir());
  if (!dir) return notFound();
  const std::string n(name);
  // unlinkat removes a link itself, never what it points at.
  if (::unlinkat(dir->get(), n.c_str(), 0) == 0) return {};
  // Unlinking a folder gives EISDIR on Linux and EPERM by POSIX. The second try removes it only
  // when empty; a folder with entries ends as NotFound.
  if ((errno == EISDIR || errno == EPERM) && ::unlinkat(dir->get(), n.c_str(), AT_REMOVEDIR) == 0) return {};
  return notFound();
}

Result<ShareCreated> LocalFolder::Share(std::string_view name, std::int64_t expireValue, std::string_view expireStyle,
                                        std::string_view passphrase, UploadMeter meter) {
  if (!isPlainEntryName(name)) return notFound();
  auto dir = openFolder(storage_.GetLocalDir());
  if (!dir) return notFound();
  return files_.ShareLocalFile(dir->get(), name, expireValue, expireStyle, passphrase, std::move(meter));
}

}  // namespace stowly::services
