// Resumable uploads: sessions announced by name, size and digest, chunks
// stored one request each (several at once), completion into a share.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/byte_sink.hpp"
#include "common/result.hpp"
#include "config/app_settings.hpp"
#include "models/models.hpp"
#include "services/expire.hpp"
#include "services/file_service.hpp"
#include "services/hash_lanes.hpp"
#include "services/session_digests.hpp"
#include "services/storage_service.hpp"
#include "services/upload_budget.hpp"
#include "store/store.hpp"
#include "utils/clock.hpp"
#include "utils/crypto.hpp"

namespace stowly::services {

// What an announcement answers: the session, new or found again.
struct UploadSession {
  bool existed = false;
  std::string uploadId;
  std::int64_t chunkSize = 0;
  std::int64_t totalChunks = 0;
  std::vector<std::int64_t> uploadedChunks;
  bool resumed = false;  // an earlier announcement of the same file
};

struct UploadStatus {
  std::string uploadId;
  std::string fileName;
  std::int64_t fileSize = 0;
  std::int64_t chunkSize = 0;
  std::int64_t totalChunks = 0;
  std::vector<std::int64_t> uploadedChunks;
  double progress = 0;
};

struct ChunkStored {
  std::string chunkHash;
  bool skipped = false;  // recorded before: the bytes were not kept
};

// An upload id as the service makes them (32 lower-case hexadecimal
// digits): anything else names no session, and is never looked up.
bool isUploadId(std::string_view id);
// A file's digest as an announcement gives it: 64 hexadecimal digits.
bool isFileHash(std::string_view hash);

class ChunkService;

// A chunk arriving as a stream: digested and written to a temporary chunk
// file of its own up to the session's chunk size; bytes beyond are only
// counted, so the oversize answer can name the real size. No lock is held
// while the bytes arrive, so chunks of one upload can come in parallel.
// Destroyed unfinished, it leaves nothing behind.
class ChunkUpload final : public ByteSink {
 public:
  ~ChunkUpload() override;
  bool write(std::string_view data) override;
  std::int64_t size() const { return size_; }
  std::int64_t index() const { return index_; }

 private:
  friend class ChunkService;
  ChunkUpload() = default;
  // The digests hold every byte written: the hashing lane, if any, is done
  // and given back. False when its hashing failed (the digests are then
  // not to be used).
  bool settle() noexcept;

  models::UploadChunk session_;
  std::int64_t index_ = 0;
  std::unique_ptr<storage::Writer> writer_;
  utils::Sha256Stream digest_;
  std::int64_t size_ = 0;
  bool finished_ = false;
  // Set while the session's running digest counts this writer: told how it
  // ended, once.
  SessionDigests* digests_ = nullptr;
  // The session's running digest, when this chunk is the next one it needs:
  // fed with the same bytes as digest_, in the same pass.
  std::optional<SessionDigests::Lease> fileDigest_;
  // Where the digests are computed while the bytes arrive, when a lane was
  // given; otherwise on the writing thread. lanes_: set until the upload
  // has left them.
  HashLanes* lanes_ = nullptr;
  HashLanes::Lane* lane_ = nullptr;
  bool hashFailed_ = false;
  // Watches the free space while the bytes arrive; set once it stopped them.
  UploadMeter meter_;
  std::optional<Error> cut_;
};

// What BeginChunk found: either the chunk is recorded already (the answer is
// ready), or an upload to write the bytes into.
struct ChunkStart {
  std::optional<ChunkStored> skipped;
  std::unique_ptr<ChunkUpload> upload;
};

class ChunkService {
 public:
  // budget: what guests may hold (unfinished sessions, a day's bytes); none
  // holds them to nothing.
  ChunkService(store::Store& store, config::AppSettings& settings, StorageService& storage, FileService& fileSvc,
               storage::Backends& backends, const Clock& clock = SystemClock::instance(),
               UploadBudget* budget = nullptr);

  // A new session counts against the uploader's budgets; announcing a file
  // whose session exists resumes it, whoever announces it.
  Result<UploadSession> InitChunkUpload(std::string_view fileName, std::int64_t chunkSize, std::int64_t fileSize,
                                        std::string_view fileHash, const Uploader& uploader = {});
  Result<ChunkStored> UploadChunk(std::string_view uploadId, std::int64_t index, std::string_view data);
  // Streaming form of UploadChunk: checks the session, the index and whether
  // the chunk is recorded; then the caller writes the bytes into the upload
  // and calls FinishChunk. The meter may stop the bytes (the free space).
  Result<ChunkStart> BeginChunk(std::string_view uploadId, std::int64_t index, UploadMeter meter = {});
  Result<ChunkStored> FinishChunk(ChunkUpload& upload);
  Result<UploadStatus> GetUploadStatus(std::string_view uploadId);
  // The chunk size of a session, none when there is no such session.
  std::optional<std::int64_t> chunkSizeOf(std::string_view uploadId);
  // A passphrase given (not empty) is then needed to pick the share up.
  Result<ShareCreated> CompleteUpload(std::string_view uploadId, std::int64_t expireValue, std::string_view expireStyle,
                                      std::string_view passphrase = {});
  Result<void> CancelUpload(std::string_view uploadId);

  Result<ExpireInfo> getExpireInfo(std::int64_t expireValue, std::string_view expireStyle) const {
    return rules_.getExpireInfo(expireValue, expireStyle);
  }
  // Paths of a session's final file, on the local date of its creation.
  FilePathInfo sessionPaths(const models::UploadChunk& session) const;
  // The session as its backend sees it.
  storage::Session sessionRef(const models::UploadChunk& session) const;

 private:
  std::string limitMessage(std::string_view format) const;

  store::Store& store_;
  config::AppSettings& settings_;
  StorageService& storage_;
  FileService& fileSvc_;
  storage::Backends& backends_;
  const Clock& clock_;
  ExpiryRules rules_;
  SessionDigests digests_;
  HashLanes lanes_;
  UploadBudget* budget_;
};

}  // namespace stowly::services
