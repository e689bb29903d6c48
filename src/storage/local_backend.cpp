/*
 * Keeps objects as files on the local disk through StorageService, with two ways of writing. A
 * whole object goes into a temporary file that commit moves to its key. The chunks of an upload
 * session go into one session file, each at its index times the chunk size, and completeSession
 * has the service turn that file into the finished object. Tags are empty here, because a chunk's
 * place follows from its index. Both writers remember their first error and answer it again from
 * commit.
 */
#include "storage/local_backend.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "utils/crypto.hpp"

namespace stowly::storage {

namespace {

// Bytes to a temporary file beside the object's place, renamed in by commit.
class LocalWriter final : public Writer {
 public:
  // tmp_ is made from key_, so key_ must stay declared before it. If the temporary file cannot be
  // created, the constructor still succeeds and the first write or commit reports the failure.
  LocalWriter(services::StorageService& disk, std::string key)
      : disk_(disk), key_(std::move(key)), tmp_(disk.CreateTempFile(key_)) {
    if (!tmp_.ok()) failure_ = *tmp_.error();
  }
  bool write(std::string_view data) override {
    written_ += static_cast<std::int64_t>(data.size());
    if (failure_) return false;
    if (!tmp_.write(data)) {
      failure_ = *tmp_.error();
      return false;
    }
    return true;
  }
  std::int64_t written() const override { return written_; }
  const std::optional<Error>& failure() const override { return failure_; }
  Result<std::string> commit() override {
    if (failure_) {
      tmp_.discard();
      return *failure_;
    }
    if (auto r = disk_.MoveIntoPlace(tmp_, key_); !r) return r.error();
    return std::string();
  }
  void abort() override { tmp_.discard(); }

 private:
  services::StorageService& disk_;
  std::string key_;
  services::TempFile tmp_;
  std::int64_t written_ = 0;
  std::optional<Error> failure_;
};

// One chunk written into the session file at its own offset: chunks of one
// upload may arrive at once, each in its own region.
class SessionChunkWriter final : public Writer {
 public:
  SessionChunkWriter(Result<UniqueFd> fd, std::int64_t offset) : offset_(offset) {
    if (fd)
      fd_ = std::move(*fd);
    else
      failure_ = fd.error();
  }
  bool write(std::string_view data) override {
    if (failure_) return false;
    while (!data.empty()) {
      // pwrite may take fewer bytes than offered, so the loop goes on with the rest: at offset
      // 2000 with 300 bytes written, the next byte goes to 2300. An interrupted call is simply
      // repeated.
      ssize_t n = ::pwrite(fd_.get(), data.data(), data.size(), offset_ + written_);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        failure_ = services::fsError("write", "session file", errno);
        return false;
      }
      written_ += n;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  std::int64_t written() const override { return written_; }
  const std::optional<Error>& failure() const override { return failure_; }
  Result<std::string> commit() override {
    if (failure_) return *failure_;
    return std::string();
  }
  // What was written stays in place: the chunk is not recorded, so it is
  // sent again and written over.
  void abort() override {}

 private:
  UniqueFd fd_;
  std::int64_t offset_;
  std::int64_t written_ = 0;
  std::optional<Error> failure_;
};

}  // namespace

std::unique_ptr<Writer> LocalBackend::create(const std::string& key, std::optional<std::int64_t>) {
  return std::make_unique<LocalWriter>(disk_, key);
}

Result<Readable> LocalBackend::open(const std::string& key) {
  auto reader = disk_.GetFileReader(key);
  if (!reader) return reader.error();
  Readable r;
  r.size = reader->size();
  // The Readable gets a descriptor of its own, independent of the reader's lifetime, and
  // close-on-exec keeps it out of programs started meanwhile.
  r.fd.reset(::fcntl(reader->fd(), F_DUPFD_CLOEXEC, 0));
  if (!r.fd) return services::fsError("dup", key, errno);
  return r;
}

Result<void> LocalBackend::remove(const std::string& key) {
  models::FileCodes rec;
  const auto slash = key.rfind('/');
  // DeleteFile takes a record instead of a key, so the key is split at its last slash: "a/b/c.txt"
  // gives the path "a/b" and the name "c.txt".
  rec.FilePath = slash == std::string::npos ? "" : key.substr(0, slash);
  rec.UUIDFileName = slash == std::string::npos ? key : key.substr(slash + 1);
  disk_.DeleteFile(rec);
  return {};
}

Result<void> LocalBackend::probe() {
  // The fresh UUID keeps probes running at the same time off each other's file.
  const std::string key = "tmp/.probe-" + utils::UUID();
  auto w = create(key, 5);
  // The result can be ignored, since commit answers a failed write too.
  w->write("probe");
  if (auto r = w->commit(); !r) return r.error();
  auto r = open(key);
  if (!r) return r.error();
  return remove(key);
}

std::unique_ptr<Writer> LocalBackend::writeChunk(const Session& s, std::int64_t index) {
  // With a chunk size of 1000, chunk 3 starts at byte 3000. A session file that cannot be opened
  // shows up as the writer's failure.
  return std::make_unique<SessionChunkWriter>(disk_.OpenSessionFile(s.key), index * s.chunkSize);
}

Result<Assembled> LocalBackend::completeSession(const Session& s, const std::vector<std::string>&) {
  models::UploadChunk session;
  session.UploadID = s.uploadId;
  session.FileSize = s.fileSize;
  session.ChunkSize = s.chunkSize;
  session.TotalChunks = s.totalChunks;
  auto merged = disk_.FinishSession(s.uploadId, session, s.key, s.prefix, s.prefixBytes);
  if (!merged) return merged.error();
  return Assembled{merged->digest, s.fileSize};
}

std::vector<std::int64_t> LocalBackend::lostChunks(const Session& s) {
  std::vector<std::int64_t> lost;
  std::error_code ec;
  namespace fs = std::filesystem;
  // Passing ec avoids exceptions; a check that fails counts as no directory here and as a lost
  // chunk below.
  if (fs::is_directory(disk_.getChunkDir(s.uploadId, s.key), ec)) {
    // A session begun before session files: one file per chunk.
    for (std::int64_t i = 0; i < s.totalChunks; ++i)
      if (!fs::is_regular_file(disk_.chunkFilePath(s.uploadId, i, s.key), ec)) lost.push_back(i);
    return lost;
  }
  // A chunk whose bytes lie beyond the session file's end never made it.
  struct stat st {};
  const std::string path = disk_.resolve(s.key) + std::string(services::kSessionSuffix);
  // A session file that cannot be examined counts as 0 bytes long.
  const std::int64_t have = ::stat(path.c_str(), &st) == 0 ? st.st_size : 0;
  // For a file of 2500 bytes in chunks of 1000, the chunks end at 1000, 2000 and 2500; if 2000
  // bytes are there, only chunk 2 is lost. Without the min, the short last chunk would be expected
  // to reach 3000 and be reported even when whole.
  for (std::int64_t i = 0; i < s.totalChunks; ++i)
    if (std::min(s.fileSize, (i + 1) * s.chunkSize) > have) lost.push_back(i);
  return lost;
}

void LocalBackend::discardSession(const Session& s) { disk_.DiscardSession(s.uploadId, s.key); }

Result<void> LocalBackend::digestChunk(const Session& s, std::int64_t index, utils::Sha256Stream& digest) {
  const std::int64_t offset = index * s.chunkSize;
  // The last chunk may be short: chunk 2 of 2500 bytes in chunks of 1000 covers min(1000, 500) =
  // 500 bytes. SHA-256 depends on order, so the caller must add chunks by rising index without
  // gaps.
  return disk_.DigestSessionRange(s.key, offset, std::min(s.chunkSize, s.fileSize - offset), digest);
}

}  // namespace stowly::storage
