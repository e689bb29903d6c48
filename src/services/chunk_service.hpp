// Resumable uploads: sessions announced by name, size and digest, chunks
// stored one request each, completion into a share.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/byte_sink.hpp"
#include "common/result.hpp"
#include "config/app_settings.hpp"
#include "db/database.hpp"
#include "json/value.hpp"
#include "models/models.hpp"
#include "services/expire.hpp"
#include "services/file_service.hpp"
#include "services/storage_service.hpp"
#include "utils/clock.hpp"
#include "utils/crypto.hpp"

namespace stowly::services {

// An index no session accepts: what a chunk index that does not read as a
// 64-bit signed decimal integer becomes.
inline constexpr std::int64_t kInvalidChunkIndex = INT64_MIN;

// An optional "+" or "-" followed by decimal digits, fitting 64 bits.
std::optional<std::int64_t> parseChunkIndex(std::string_view text);
// parseChunkIndex, or kInvalidChunkIndex.
std::int64_t chunkIndexOrInvalid(std::string_view text);

// One lock per key (upload id), held across calls when needed; it may be
// released on another thread than the one that took it.
class KeyedLocks {
 public:
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& o) noexcept : owner_(o.owner_), key_(std::move(o.key_)) { o.owner_ = nullptr; }
    Guard& operator=(Guard&& o) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { release(); }
    void release();

   private:
    friend class KeyedLocks;
    Guard(KeyedLocks* owner, std::string key) : owner_(owner), key_(std::move(key)) {}
    KeyedLocks* owner_ = nullptr;
    std::string key_;
  };

  Guard acquire(std::string key);
  size_t size() const;  // keys held or awaited

 private:
  struct Entry {
    bool busy = false;
    int waiters = 0;
  };
  void unlock(const std::string& key);
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Entry, std::less<>> entries_;
};

class ChunkService;

// A chunk arriving as a stream: digested and written to a temporary chunk
// file up to the session's chunk size; bytes beyond are only counted, so the
// oversize answer can name the real size. Holds the upload's lock until it
// is finished or destroyed; destroyed unfinished, it leaves nothing behind.
class ChunkUpload final : public ByteSink {
 public:
  ~ChunkUpload() override;
  bool write(std::string_view data) override;
  std::int64_t size() const { return size_; }
  std::int64_t index() const { return index_; }

 private:
  friend class ChunkService;
  ChunkUpload() = default;
  void cleanup();

  KeyedLocks::Guard guard_;
  StorageService* storage_ = nullptr;
  models::UploadChunk session_;
  std::optional<models::UploadChunk> existing_;  // an unfinished row of this index
  std::int64_t index_ = 0;
  std::string savePath_;
  TempFile tmp_;
  utils::Sha256Stream digest_;
  std::int64_t size_ = 0;
  bool finished_ = false;
  bool stored_ = false;
  bool cleaned_ = false;
};

// What BeginChunk found: either the chunk is recorded already (the answer is
// ready), or an upload to write the bytes into.
struct ChunkStart {
  std::optional<json::Object> skipped;  // {"chunk_hash", "skipped": true}
  std::unique_ptr<ChunkUpload> upload;
};

class ChunkService {
 public:
  ChunkService(db::Database& db, config::AppSettings& settings, StorageService& storage, FileService& fileSvc,
               const Clock& clock = SystemClock::instance());

  // A malformed announcement (chunk size 0 or below, file size below 0),
  // which the endpoint answers with 400 "参数错误".
  static bool isBadRequest(const Error& e);

  // {"existed", "upload_id", "chunk_size", "total_chunks", "uploaded_chunks"}
  Result<json::Object> InitChunkUpload(std::string_view fileName, std::int64_t chunkSize, std::int64_t fileSize,
                                       std::string_view fileHash);
  // {"chunk_hash"} or {"chunk_hash", "skipped": true}
  Result<json::Object> UploadChunk(std::string_view uploadId, std::int64_t index, std::string_view data);
  // Streaming form of UploadChunk: checks the session, the index and whether
  // the chunk is recorded; then the caller writes the bytes into the upload
  // and calls FinishChunk.
  Result<ChunkStart> BeginChunk(std::string_view uploadId, std::int64_t index);
  Result<json::Object> FinishChunk(ChunkUpload& upload);
  // {"upload_id", "file_name", "file_size", "chunk_size", "total_chunks", "uploaded_chunks", "progress"}
  Result<json::Object> GetUploadStatus(std::string_view uploadId);
  // {"code", "name"}
  Result<json::Object> CompleteUpload(std::string_view uploadId, std::int64_t expireValue,
                                      std::string_view expireStyle);
  Result<void> CancelUpload(std::string_view uploadId);

  Result<ExpireInfo> getExpireInfo(std::int64_t expireValue, std::string_view expireStyle) const {
    return rules_.getExpireInfo(expireValue, expireStyle);
  }
  std::string getRandomCode(std::string_view kind) const { return rules_.getRandomCode(kind); }
  // Paths of a session's final file, on the local date of its creation.
  FilePathInfo sessionPaths(const models::UploadChunk& session) const;

 private:
  Result<models::UploadChunk> findSession(std::string_view uploadId);
  std::vector<std::int64_t> receivedIndexes(std::string_view uploadId);
  std::int64_t receivedCount(std::string_view uploadId);
  std::string limitMessage(std::string_view head) const;

  db::Database& db_;
  config::AppSettings& settings_;
  StorageService& storage_;
  FileService& fileSvc_;
  const Clock& clock_;
  ExpiryRules rules_;
  KeyedLocks locks_;
};

}  // namespace stowly::services
