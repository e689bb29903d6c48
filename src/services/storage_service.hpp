// Stored files under the data root: writing, reading, removing, download
// keys, and the chunk store of resumable uploads.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/paths.hpp"
#include "common/result.hpp"
#include "common/unique_fd.hpp"
#include "config/app_settings.hpp"
#include "models/models.hpp"
#include "utils/clock.hpp"
#include "utils/crypto.hpp"

namespace stowly::services {

// "op path: reason", the way file-system errors read in the log.
std::string fsErrorText(std::string_view op, std::string_view path, int err);
// The same as an error: StorageFull for a full disk or quota, else Internal.
Error fsError(std::string_view op, std::string_view path, int err);
// Creates a folder and its missing parents with mode 0755.
Result<void> mkdirAll(const std::string& path);

// Names of files being written; whatever carries them and is not held by a
// live request is a leftover of a crash.
inline constexpr std::string_view kUploadingSuffix = ".uploading";
inline constexpr std::string_view kMergingSuffix = ".merging";
inline constexpr std::string_view kTempSuffix = ".tmp";
// A chunked upload's file while its chunks arrive, each written at its own
// place; it lives as long as its session.
inline constexpr std::string_view kSessionSuffix = ".session";

// Steps where stored data moves, for fault injection in tests: the hook is
// asked before each step and answers an errno to make the step fail as if
// the system had said so, or 0.
using FaultHook = std::function<int(std::string_view step)>;

// An open stored file for reading; closed on destruction.
class FileReader {
 public:
  FileReader(int fd, std::int64_t size) : fd_(fd), size_(size) {}
  FileReader(FileReader&& o) noexcept : fd_(o.fd_), size_(o.size_) { o.fd_ = -1; }
  FileReader(FileReader&& o, std::int64_t size) noexcept : fd_(o.fd_), size_(size) { o.fd_ = -1; }
  FileReader& operator=(FileReader&& o) noexcept;
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;
  ~FileReader();
  int fd() const { return fd_; }
  std::int64_t size() const { return size_; }

 private:
  int fd_ = -1;
  std::int64_t size_ = 0;
};

// A file being written beside its final place. It is removed on destruction
// unless it was moved into place. A failure to create or write it is kept
// and reported when asked, so that the caller can run its own checks first.
class TempFile {
 public:
  TempFile() = default;
  TempFile(TempFile&& o) noexcept;
  TempFile& operator=(TempFile&& o) noexcept;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile();

  bool ok() const { return !error_; }
  const std::optional<Error>& error() const { return error_; }
  const std::string& path() const { return path_; }
  int fd() const { return fd_; }
  // Writes everything or records the error; false once anything failed.
  bool write(std::string_view data);
  void setFaults(const FaultHook* faults) { faults_ = faults; }
  // Records an error found by someone writing through fd().
  void fail(Error error);
  // Closes the file, recording a failure.
  bool close();
  // Closes and removes the file now.
  void discard();
  // The file now lives elsewhere: nothing to remove.
  void release();

 private:
  friend class StorageService;
  TempFile(std::string path, int fd, std::optional<Error> error)
      : path_(std::move(path)), fd_(fd), error_(std::move(error)) {}
  std::string path_;
  int fd_ = -1;
  std::optional<Error> error_;
  bool removed_ = false;
  const FaultHook* faults_ = nullptr;
};

struct MergeResult {
  std::string finalPath;
  std::string digest;
};

class StorageService {
 public:
  // secret: the signing secret download keys are derived from, with the
  // password hash (empty: the hash alone).
  explicit StorageService(config::AppSettings& settings, std::string dataRoot = "./data",
                          const Clock& clock = SystemClock::instance(), std::string secret = {});

  // The data root, cleaned (for "./data": "data").
  const std::string& dataRoot() const { return root_; }
  // The data root joined with a path relative to it.
  std::string resolve(std::string_view relPath) const { return joinPath(root_, relPath); }

  Result<void> SaveFile(std::string_view data, std::string_view savePath);
  void DeleteFile(const models::FileCodes& rec);
  Result<FileReader> GetFileReader(std::string_view relPath) const;
  std::string GetLocalDir() const;
  std::string GetFileUrl(const models::FileCodes& rec) const;
  std::string GetSelectToken(std::string_view code) const;
  // How long a download key made now stays valid.
  std::chrono::seconds KeyValidFor() const;

  // A temporary file beside savePath ("<savePath>.uploading"), its folders
  // created first.
  TempFile CreateTempFile(std::string_view savePath);
  // Moves a finished temporary file to savePath, replacing what is there.
  // Closes it first; on failure the temporary file is removed.
  Result<void> MoveIntoPlace(TempFile& tmp, std::string_view savePath);

  Result<void> SaveChunk(std::string_view uploadId, std::int64_t index, std::string_view data,
                         std::string_view chunkHash, std::string_view savePath);
  // Temporary file for chunk `index` ("<index>.part.<random>.tmp"), moved
  // to "<index>.part" by CommitChunk.
  TempFile CreateChunkTempFile(std::string_view uploadId, std::int64_t index, std::string_view savePath);
  Result<void> CommitChunk(TempFile& tmp, std::string_view uploadId, std::int64_t index, std::string_view savePath);
  Result<MergeResult> MergeChunks(std::string_view uploadId, const models::UploadChunk& session,
                                  std::string_view savePath);
  void CleanChunks(std::string_view uploadId, std::string_view savePath);

  // The session file of a chunked upload ("<savePath>.session"), made on
  // first use; chunks are written into it at index × chunk size.
  Result<UniqueFd> OpenSessionFile(std::string_view savePath);
  // Turns the session file (or, for a session begun before session files,
  // its chunk files) into the file at savePath, with its digest.
  // prefix: the digest of the file's first prefixBytes bytes, when known.
  Result<MergeResult> FinishSession(std::string_view uploadId, const models::UploadChunk& session,
                                    std::string_view savePath, utils::Sha256Stream* prefix = nullptr,
                                    std::int64_t prefixBytes = 0);
  // Adds [offset, offset + length) of the session file to a digest.
  Result<void> DigestSessionRange(std::string_view savePath, std::int64_t offset, std::int64_t length,
                                  utils::Sha256Stream& digest);
  // Removes the session file and any chunk files.
  void DiscardSession(std::string_view uploadId, std::string_view savePath);
  std::string getChunkDir(std::string_view uploadId, std::string_view savePath) const;
  // Tests only: makes the steps of stored data fail on demand.
  void setFaults(FaultHook faults) { faults_ = std::move(faults); }
  std::string chunkFilePath(std::string_view uploadId, std::int64_t index, std::string_view savePath) const;

 private:
  TempFile openTemp(const std::string& path);
  static Result<std::string> digestOf(int fd, std::int64_t size, const std::string& path);
  static Result<void> digestRange(int fd, std::int64_t from, std::int64_t to, const std::string& path,
                                  utils::Sha256Stream& digest);

  int fault(std::string_view step) const { return faults_ ? faults_(step) : 0; }

  config::AppSettings& settings_;
  std::string root_;
  const Clock& clock_;
  std::string secret_;
  FaultHook faults_;
};

}  // namespace stowly::services
