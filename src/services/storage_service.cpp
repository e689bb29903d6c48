/*
 * Stores files below one data root, from plain saves to chunked uploads, and makes the download
 * keys for them. Data is written under a temporary, merging or session name and takes its final
 * name by a rename, so a half-written file does not appear at the final path. Chunked uploads end
 * in FinishSession, which renames the single session file, or hands over to MergeChunks when the
 * upload has a chunk folder. A TempFile remembers its first error until it is closed, so a caller
 * may ignore the result of each write.
 */
#include "services/storage_service.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "common/paths.hpp"
#include "utils/crypto.hpp"
#include "utils/secret.hpp"

namespace stowly::services {

namespace {

// Filler between the period and the password in a download key; changing it
// invalidates every link handed out.
constexpr std::string_view kKeyFiller = "stw";
// Length of the period a download key is bound to, about eleven and a half days. GetSelectToken
// and KeyValidFor must both use it, or the stated lifetime would not fit the key.
constexpr std::int64_t kKeyPeriodSeconds = 1'000'000;
// One MiB for each read; a kernel copy asks for 16 times as much at once, as it needs no buffer
// here.
constexpr size_t kMergeBufferSize = 1 << 20;

// The folder part without a trailing slash: "a/b" gives "a", "/a" gives "/", and a bare "a" gives
// ".", so the result can be passed to mkdirAll as it is.
std::string dirName(const std::string& path) {
  auto pos = path.rfind('/');
  if (pos == std::string::npos) return ".";
  if (pos == 0) return "/";
  return path.substr(0, pos);
}

// write may take fewer bytes than offered, so the loop goes on from where it stopped. On false,
// errno still holds the cause, and callers read it at once.
bool writeAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Opens a file for writing, creating its folder first. The empty-folder
// sweep may remove a folder between its creation and the open: create it
// again and try once more.
Result<int> openForWriting(const std::string& path, int flags, mode_t mode) {
  const std::string dir = dirName(path);
  for (int attempt = 0;; ++attempt) {
    if (auto r = mkdirAll(dir); !r) {
      if (attempt == 0) continue;
      return r.error();
    }
    int fd = ::open(path.c_str(), flags | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd >= 0) return fd;
    if (errno != ENOENT || attempt > 0) return fsError("open", path, errno);
  }
}

// Renames, creating the destination's folder again once if it vanished.
Result<void> renameInto(const std::string& from, const std::string& to) {
  const std::string dir = dirName(to);
  for (int attempt = 0;; ++attempt) {
    if (auto r = mkdirAll(dir); !r) {
      if (attempt == 0) continue;
      return r;
    }
    if (::rename(from.c_str(), to.c_str()) == 0) return {};
    // Kept before access is called, which may overwrite errno. ENOENT can also mean that the
    // source is missing, and then creating the destination's folder again would not help.
    int err = errno;
    if (err != ENOENT || attempt > 0 || ::access(from.c_str(), F_OK) != 0)
      return fsError("rename", fmt::format("{} {}", from, to), err);
  }
}

}  // namespace

std::string fsErrorText(std::string_view op, std::string_view path, int err) {
  return fmt::format("{} {}: {}", op, path, std::error_code(err, std::generic_category()).message());
}

Error fsError(std::string_view op, std::string_view path, int err) {
  // A full disk and an exhausted quota get a kind of their own, so callers can tell them from
  // other failures.
  const ErrorKind kind = err == ENOSPC || err == EDQUOT ? ErrorKind::StorageFull : ErrorKind::Internal;
  return makeError(kind, fsErrorText(op, path, err));
}

// Creates each missing folder of the path in turn. An existing folder is answered by the first
// stat, without any mkdir.
Result<void> mkdirAll(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fsError("mkdir", path, ENOTDIR);
  }
  size_t pos = 0;
  for (;;) {
    // Starting one past the last slash skips the leading one: "/a/b" yields "/a", then "/a/b" when
    // no slash is left. EEXIST is no failure, since another request may create the same folder at
    // the same moment.
    pos = path.find('/', pos + 1);
    std::string part = path.substr(0, pos);
    if (!part.empty() && ::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return fsError("mkdir", part, errno);
    if (pos == std::string::npos) break;
  }
  // The folder may already be gone again (the empty-folder sweep); report
  // that as ENOENT so the caller's create-and-retry applies.
  if (::stat(path.c_str(), &st) != 0) return fsError("mkdir", path, ENOENT);
  if (!S_ISDIR(st.st_mode)) return fsError("mkdir", path, ENOTDIR);
  return {};
}

// Closes the descriptor held so far before taking the other's. The source is left with -1, so its
// destructor closes nothing.
FileReader& FileReader::operator=(FileReader&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    size_ = o.size_;
    o.fd_ = -1;
  }
  return *this;
}

FileReader::~FileReader() {
  if (fd_ >= 0) ::close(fd_);
}

TempFile::TempFile(TempFile&& o) noexcept
    : path_(std::move(o.path_)), fd_(o.fd_), error_(std::move(o.error_)), removed_(o.removed_), faults_(o.faults_) {
  o.fd_ = -1;
  // The moved-from object must look finished, or its destructor would unlink the file that now
  // belongs to this one.
  o.removed_ = true;
}

TempFile& TempFile::operator=(TempFile&& o) noexcept {
  if (this != &o) {
    // The file held until now is given up, closed and unlinked, before its path and descriptor are
    // overwritten.
    discard();
    path_ = std::move(o.path_);
    fd_ = o.fd_;
    error_ = std::move(o.error_);
    removed_ = o.removed_;
    faults_ = o.faults_;
    o.fd_ = -1;
    o.removed_ = true;
  }
  return *this;
}

TempFile::~TempFile() { discard(); }

// After a first error nothing more is written and each call answers false. This also covers a file
// that could not be opened, which carries its error and the descriptor -1.
bool TempFile::write(std::string_view data) {
  if (error_) return false;
  if (faults_ && *faults_) {
    if (int err = (*faults_)("write")) {
      error_ = fsError("write", path_, err);
      return false;
    }
  }
  if (!writeAll(fd_, data.data(), data.size())) {
    error_ = fsError("write", path_, errno);
    return false;
  }
  return true;
}

void TempFile::fail(Error error) {
  // The first error stays, as later ones are often only its consequence.
  if (!error_) error_ = std::move(error);
}

// Answers whether everything so far went well, not just the close: an earlier write error makes it
// false too. May be called again, since the descriptor is cleared first.
bool TempFile::close() {
  if (fd_ >= 0) {
    int rc = ::close(fd_);
    fd_ = -1;
    if (rc != 0 && !error_) error_ = fsError("close", path_, errno);
  }
  return !error_;
}

// Closes and removes the file. A second call does nothing, so callers may discard early and leave
// the destructor to run as well.
void TempFile::discard() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!removed_ && !path_.empty()) ::unlink(path_.c_str());
  removed_ = true;
}

// Ends ownership without unlinking, for a file that has been renamed. Otherwise the destructor
// would unlink the old name, which another writer may have created again by then.
void TempFile::release() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  removed_ = true;
}

StorageService::StorageService(config::AppSettings& settings, std::string dataRoot, const Clock& clock,
                               std::string secret)
    : settings_(settings), root_(cleanPath(dataRoot)), clock_(clock), secret_(std::move(secret)) {}

// Does not fail by itself: an open error travels inside the TempFile and comes out when it is
// closed, so the callers need just one check.
TempFile StorageService::openTemp(const std::string& path) {
  if (int err = fault("create")) return TempFile(path, -1, fsError("open", path, err));
  auto fd = openForWriting(path, O_WRONLY, 0600);
  if (!fd) return TempFile(path, -1, fd.error());
  // Held while the file is written: the leftover sweep removes only
  // temporary files that nobody holds.
  ::flock(*fd, LOCK_EX | LOCK_NB);
  TempFile tmp(path, *fd, std::nullopt);
  if (faults_) tmp.setFaults(&faults_);
  return tmp;
}

Result<void> StorageService::SaveFile(std::string_view data, std::string_view savePath) {
  TempFile tmp = CreateTempFile(savePath);
  // The result can be ignored: a failed write is kept in tmp, and MoveIntoPlace finds it when it
  // closes the file.
  tmp.write(data);
  return MoveIntoPlace(tmp, savePath);
}

void StorageService::DeleteFile(const models::FileCodes& rec) {
  // Without a file name the path would name just the folder, so there is nothing to unlink.
  if (rec.UUIDFileName.empty()) return;
  if (fault("unlink")) return;
  ::unlink(resolve(rec.FilePath + "/" + rec.UUIDFileName).c_str());
}

Result<FileReader> StorageService::GetFileReader(std::string_view relPath) const {
  const std::string path = resolve(relPath);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR) return makeError(ErrorKind::NotFound, fsErrorText("open", path, err));
    return fsError("open", path, err);
  }
  // The reader owns the descriptor from here on, so the early returns below close it. Its size is
  // filled in at the end, from fstat on the open file rather than the path, which may be replaced
  // meanwhile.
  FileReader reader(fd, 0);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fsError("stat", path, errno);
  // A folder (the empty path of a text share) is nothing to download.
  if (S_ISDIR(st.st_mode)) return makeError(ErrorKind::NotFound, fsErrorText("read", path, EISDIR));
  return FileReader(std::move(reader), st.st_size);
}

std::string StorageService::GetLocalDir() const { return joinPath(root_, "local"); }

std::string StorageService::GetFileUrl(const models::FileCodes& rec) const {
  return fmt::format("/share/download?key={}&code={}", GetSelectToken(rec.Code), rec.Code);
}

// Seconds until the key of GetSelectToken changes, from 1 to 1,000,000. At second 1,700,000,123
// the period is 1700 and 123 seconds of it are gone, which leaves 999,877.
std::chrono::seconds StorageService::KeyValidFor() const {
  const std::int64_t seconds =
      std::chrono::duration_cast<std::chrono::seconds>(clock_.now().time_since_epoch()).count();
  return std::chrono::seconds(kKeyPeriodSeconds - seconds % kKeyPeriodSeconds);
}

// Hashes the code, the number of the current period, the filler and a password part. The same
// inputs give the same token within one period, so a key can be checked by computing it again. The
// admin token enters with or without a secret, so changing it ends the links handed out.
std::string StorageService::GetSelectToken(std::string_view code) const {
  const std::int64_t seconds =
      std::chrono::duration_cast<std::chrono::seconds>(clock_.now().time_since_epoch()).count();
  const std::string text =
      fmt::format("{}{}{}{}", code, seconds / kKeyPeriodSeconds, kKeyFiller,
                  secret_.empty() ? settings_.GetString("admin_token")
                                  : utils::DeriveKey(secret_, settings_.GetString("admin_token"), "download"));
  return utils::SHA256(text);
}

// The temporary file lies beside its target, in the same folder, so the later rename stays within
// one file system.
TempFile StorageService::CreateTempFile(std::string_view savePath) {
  return openTemp(resolve(savePath) + std::string(kUploadingSuffix));
}

// Closes first, so that a failed write or close is known before the file gets its final name. The
// rename then replaces an existing file in one step. On failure the temporary file is removed; on
// success tmp no longer owns anything.
Result<void> StorageService::MoveIntoPlace(TempFile& tmp, std::string_view savePath) {
  if (!tmp.close()) {
    Error err = *tmp.error();
    tmp.discard();
    return err;
  }
  if (int err = fault("rename")) {
    tmp.discard();
    return fsError("rename", tmp.path(), err);
  }
  if (auto r = renameInto(tmp.path(), resolve(savePath)); !r) {
    tmp.discard();
    return r;
  }
  tmp.release();
  return {};
}

// Takes the folder of savePath and adds "chunks" and the upload's id: "x/f.bin" with id "u1" gives
// "x/chunks/u1" below the root. A savePath without a slash, or with its only one in front, is used
// whole as the folder.
std::string StorageService::getChunkDir(std::string_view uploadId, std::string_view savePath) const {
  auto pos = savePath.rfind('/');
  std::string_view dir = (pos == std::string_view::npos || pos == 0) ? savePath : savePath.substr(0, pos);
  return cleanPath(fmt::format("{}/{}/chunks/{}", root_, dir, uploadId));
}

std::string StorageService::chunkFilePath(std::string_view uploadId, std::int64_t index,
                                          std::string_view savePath) const {
  return fmt::format("{}/{}.part", getChunkDir(uploadId, savePath), index);
}

Result<void> StorageService::SaveChunk(std::string_view uploadId, std::int64_t index, std::string_view data,
                                       std::string_view /*chunkHash*/, std::string_view savePath) {
  TempFile tmp = CreateChunkTempFile(uploadId, index, savePath);
  tmp.write(data);
  return CommitChunk(tmp, uploadId, index, savePath);
}

TempFile StorageService::CreateChunkTempFile(std::string_view uploadId, std::int64_t index, std::string_view savePath) {
  // A name of its own: the same chunk may arrive twice at once.
  return openTemp(fmt::format("{}.{}{}", chunkFilePath(uploadId, index, savePath), utils::UUID(), kTempSuffix));
}

// Gives the chunk its final name by a rename. When two copies of one chunk are committed, the
// later one replaces the earlier whole, and their bytes do not mix.
Result<void> StorageService::CommitChunk(TempFile& tmp, std::string_view uploadId, std::int64_t index,
                                         std::string_view savePath) {
  if (!tmp.close()) {
    Error err = *tmp.error();
    tmp.discard();
    return err;
  }
  if (int err = fault("commit")) {
    tmp.discard();
    return fsError("rename", tmp.path(), err);
  }
  if (auto r = renameInto(tmp.path(), chunkFilePath(uploadId, index, savePath)); !r) {
    tmp.discard();
    return r;
  }
  tmp.release();
  return {};
}

// Joins the chunk files 0 to TotalChunks - 1 into a merging file, digests them alongside and
// renames the result. A failed write, close or rename removes the merging file, while a chunk that
// cannot be read leaves it; the next try truncates it. The chunk files stay where they are, for
// CleanChunks to remove.
Result<MergeResult> StorageService::MergeChunks(std::string_view uploadId, const models::UploadChunk& session,
                                                std::string_view savePath) {
  const std::string finalPath = resolve(savePath);
  const std::string mergingPath = finalPath + std::string(kMergingSuffix);
  if (int err = fault("merge")) return fsError("open", mergingPath, err);
  auto fd = openForWriting(mergingPath, O_RDWR, 0600);
  if (!fd) return fd.error();
  ::flock(*fd, LOCK_EX | LOCK_NB);
  // Closes the merge file on every way out; removes it only when asked.
  struct Out {
    int fd;
    ~Out() {
      if (fd >= 0) ::close(fd);
    }
  } out{*fd};
  auto failAndRemove = [&](Error error) -> Result<MergeResult> {
    ::close(out.fd);
    // Tells the destructor of out that the descriptor is closed. A second close could hit a file
    // another thread has opened under the same number.
    out.fd = -1;
    ::unlink(mergingPath.c_str());
    return error;
  };

  // The digest runs on a thread of its own over the same chunk files while
  // this thread copies them in the kernel: one pass of each, side by side,
  // in bounded buffers.
  utils::Sha256Stream digest;
  // Written by the hasher alone and read only after the join, as is the digest, so neither needs a
  // lock.
  std::string hashError;
  std::thread hasher([&]() noexcept {
    try {
      // Allocated inside the try, so that running out of memory becomes a hashError: an exception
      // leaving the thread would end the process.
      std::unique_ptr<char[]> buf(new char[kMergeBufferSize]);
      for (std::int64_t i = 0; i < session.TotalChunks; ++i) {
        const std::string chunkPath = chunkFilePath(uploadId, i, savePath);
        int in = ::open(chunkPath.c_str(), O_RDONLY | O_CLOEXEC);
        if (in < 0) {
          hashError = fsErrorText("open", chunkPath, errno);
          return;
        }
        for (;;) {
          ssize_t n = ::read(in, buf.get(), kMergeBufferSize);
          if (n < 0 && errno == EINTR) continue;
          if (n < 0) {
            hashError = fsErrorText("read", chunkPath, errno);
            ::close(in);
            return;
          }
          if (n == 0) break;
          digest.update(buf.get(), static_cast<size_t>(n));
        }
        ::close(in);
      }
    } catch (const std::exception& e) {
      hashError = e.what();
    }
  });
  std::string copyError;
  int copyErrno = 0;
  bool writeFailed = false;
  std::unique_ptr<char[]> buf;
  for (std::int64_t i = 0; i < session.TotalChunks && copyError.empty(); ++i) {
    const std::string chunkPath = chunkFilePath(uploadId, i, savePath);
    int in = ::open(chunkPath.c_str(), O_RDONLY | O_CLOEXEC);
    // A chunk that cannot be read leaves the partial merge file behind.
    if (in < 0) {
      copyError = fsErrorText("open", chunkPath, errno);
      break;
    }
    // Once one chunk has needed the buffer, the remaining ones go straight to plain reads and
    // writes instead of trying the kernel copy again.
    bool kernelCopy = !buf;
    for (;;) {
      ssize_t n;
      if (kernelCopy) {
        // With null offsets both files advance their own positions, so chunks follow one another
        // in the output, and a fallback to read goes on exactly where the kernel copy stopped.
        n = ::copy_file_range(in, nullptr, out.fd, nullptr, kMergeBufferSize * 16, 0);
        if (n < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
          // No kernel copy between these files: plain reads and writes.
          kernelCopy = false;
          buf.reset(new char[kMergeBufferSize]);
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          copyErrno = errno;
          copyError = fsErrorText("write", mergingPath, errno);
          writeFailed = true;
          break;
        }
        if (n == 0) break;
        continue;
      }
      n = ::read(in, buf.get(), kMergeBufferSize);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        copyError = fsErrorText("read", chunkPath, errno);
        break;
      }
      if (n == 0) break;
      if (!writeAll(out.fd, buf.get(), static_cast<size_t>(n))) {
        // Saved at once, because closing the chunk and joining the thread may change errno before
        // the error is built.
        copyErrno = errno;
        copyError = fsErrorText("write", mergingPath, errno);
        writeFailed = true;
        break;
      }
    }
    ::close(in);
  }
  // Must come before any return below: destroying a thread that is still joinable ends the
  // process.
  hasher.join();
  if (writeFailed) return failAndRemove(fsError("write", mergingPath, copyErrno));
  if (!copyError.empty()) return makeError(ErrorKind::Internal, copyError);
  if (!hashError.empty()) return makeError(ErrorKind::Internal, hashError);
  // Closed before the rename, since some file systems report a failed write only at close.
  int rc = ::close(out.fd);
  out.fd = -1;
  if (rc != 0) return failAndRemove(fsError("close", mergingPath, errno));
  if (int err = fault("merge-rename")) return failAndRemove(fsError("rename", mergingPath, err));
  if (auto r = renameInto(mergingPath, finalPath); !r) return failAndRemove(r.error());
  return MergeResult{finalPath, digest.hexDigest()};
}

// Opens the session file for a writer, creating it when missing. There is no O_TRUNC, unlike in
// openForWriting, because chunks written through other descriptors must survive. The folder is
// created again once if it vanished before the open.
Result<UniqueFd> StorageService::OpenSessionFile(std::string_view savePath) {
  const std::string path = resolve(savePath) + std::string(kSessionSuffix);
  if (int err = fault("create")) return fsError("open", path, err);
  const std::string dir = dirName(path);
  for (int attempt = 0;; ++attempt) {
    if (auto r = mkdirAll(dir); !r) {
      if (attempt == 0) continue;
      return r.error();
    }
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (fd) return fd;
    if (errno != ENOENT || attempt > 0) return fsError("open", path, errno);
  }
}

// Completes an upload: finds the session file, brings it to exactly FileSize, digests it and
// renames it. The optional prefix is a digest already fed with the first prefixBytes bytes of the
// file; it is advanced here and is used up afterwards.
Result<MergeResult> StorageService::FinishSession(std::string_view uploadId, const models::UploadChunk& session,
                                                  std::string_view savePath, utils::Sha256Stream* prefix,
                                                  std::int64_t prefixBytes) {
  // A session begun before session files keeps its chunk files.
  std::error_code ec;
  if (std::filesystem::is_directory(getChunkDir(uploadId, savePath), ec))
    return MergeChunks(uploadId, session, savePath);
  const std::string finalPath = resolve(savePath);
  const std::string sessionPath = finalPath + std::string(kSessionSuffix);
  if (int err = fault("merge")) return fsError("open", sessionPath, err);
  UniqueFd fd;
  if (session.FileSize == 0) {
    // Nothing was ever sent: the file is empty.
    auto made = OpenSessionFile(savePath);
    if (!made) return made.error();
    fd = std::move(*made);
  } else {
    fd.reset(::open(sessionPath.c_str(), O_RDWR | O_CLOEXEC));
    if (!fd && errno == ENOENT) {
      // A completion stopped between the rename and its record: the file is
      // already in place.
      UniqueFd done(::open(finalPath.c_str(), O_RDONLY | O_CLOEXEC));
      struct stat st {};
      if (done && ::fstat(done.get(), &st) == 0 && st.st_size == session.FileSize) {
        auto digest = digestOf(done.get(), session.FileSize, finalPath);
        if (!digest) return digest.error();
        return MergeResult{finalPath, *digest};
      }
      // Set again because the open and fstat above may have changed it; the error below is about
      // the missing session file.
      errno = ENOENT;
    }
    if (!fd) return fsError("open", sessionPath, errno);
  }
  ::flock(fd.get(), LOCK_EX | LOCK_NB);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fsError("stat", sessionPath, errno);
  // Short means chunks were lost (a chunk is recorded only once written):
  // never fill the gap with zeros.
  if (st.st_size < session.FileSize) return fsError("read", sessionPath, EIO);
  // Bytes beyond the declared size are cut off before the digest is taken, so digest and file
  // cover the same range.
  if (st.st_size > session.FileSize && ::ftruncate(fd.get(), session.FileSize) != 0)
    return fsError("truncate", sessionPath, errno);
  // The digest goes on from what was digested while the chunks arrived (all
  // of it, when they came in order); the rest is read once. No copy.
  std::string digest;
  // With 8 MiB of a 10 MiB file digested, only the last 2 MiB are read; with all 10 nothing is. A
  // prefix longer than the file cannot belong to it, so the file is then digested from its start.
  if (prefix && prefixBytes >= 0 && prefixBytes <= session.FileSize) {
    if (auto r = digestRange(fd.get(), prefixBytes, session.FileSize, sessionPath, *prefix); !r) return r.error();
    digest = prefix->hexDigest();
  } else {
    auto whole = digestOf(fd.get(), session.FileSize, sessionPath);
    if (!whole) return whole.error();
    digest = std::move(*whole);
  }
  if (int err = fault("merge-rename")) return fsError("rename", sessionPath, err);
  // The rename comes last. If the process stops right after it, the next call finds no session
  // file and takes the finished one above.
  if (auto r = renameInto(sessionPath, finalPath); !r) return r.error();
  return MergeResult{finalPath, std::move(digest)};
}

// Feeds the bytes from offset up to offset + length into the digest. After an error part of them
// may already be in it, so the caller must not go on using that digest.
Result<void> StorageService::DigestSessionRange(std::string_view savePath, std::int64_t offset, std::int64_t length,
                                                utils::Sha256Stream& digest) {
  const std::string path = resolve(savePath) + std::string(kSessionSuffix);
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fsError("open", path, errno);
  return digestRange(fd.get(), offset, offset + length, path, digest);
}

Result<std::string> StorageService::digestOf(int fd, std::int64_t size, const std::string& path) {
  utils::Sha256Stream digest;
  if (auto r = digestRange(fd, 0, size, path, digest); !r) return r.error();
  return digest.hexDigest();
}

// Digests the bytes [from, to) in pieces of at most 1 MiB: a range of 2.5 MiB takes two full reads
// and one of half a MiB. An empty range leaves the digest as it is.
Result<void> StorageService::digestRange(int fd, std::int64_t from, std::int64_t to, const std::string& path,
                                         utils::Sha256Stream& digest) {
  std::unique_ptr<char[]> buf(new char[kMergeBufferSize]);
  for (off_t off = from; off < to;) {
    const auto want = static_cast<size_t>(std::min<std::int64_t>(kMergeBufferSize, to - off));
    // pread leaves the descriptor's position alone. It may return less than asked, so the offset
    // advances by what was really read.
    ssize_t n = ::pread(fd, buf.get(), want, off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fsError("read", path, errno);
    // The file ends before the range does. A digest over fewer bytes would pass for that of the
    // whole range, so this is an error.
    if (n == 0) return fsError("read", path, EIO);
    digest.update(buf.get(), static_cast<size_t>(n));
    off += n;
  }
  return {};
}

// Removes both forms an upload can have, the session file and the chunk folder; whichever does not
// exist is passed over silently.
void StorageService::DiscardSession(std::string_view uploadId, std::string_view savePath) {
  ::unlink((resolve(savePath) + std::string(kSessionSuffix)).c_str());
  CleanChunks(uploadId, savePath);
}

void StorageService::CleanChunks(std::string_view uploadId, std::string_view savePath) {
  namespace fs = std::filesystem;
  const std::string chunkDir = getChunkDir(uploadId, savePath);
  std::error_code ec;
  fs::remove_all(chunkDir, ec);
  const std::string chunksDir = dirName(chunkDir);
  if (!fs::exists(chunksDir, ec)) return;
  fs::directory_iterator it(chunksDir, ec);
  // Other uploads keep their folders beside this one, so the shared parent goes only when empty.
  // Should one appear after the look, rmdir refuses, as it removes only empty folders.
  if (ec || it == fs::directory_iterator()) ::rmdir(chunksDir.c_str());
}

}  // namespace stowly::services
