// The records in a PostgreSQL database that several instances of the
// service share: uniqueness, pickup counts and upserts are kept by the
// database, and locks are advisory locks that every instance sees.
#pragma once

#include <memory>
#include <string>

#include "pg/pg.hpp"
#include "store/store.hpp"

namespace stowly::store {

class PgStore final : public Store {
 public:
  // Connects once to check the URL (Unavailable when the server does not
  // answer); poolSize connections at most serve the statements, and each
  // held lock has a connection of its own besides.
  static Result<std::unique_ptr<PgStore>> open(const std::string& url, size_t poolSize = 8);

  // The connection pool, for what the interface does not cover (copying a
  // database in, tests).
  pg::Pool& pool() { return *pool_; }

  Result<void> migrate() override;

  Result<void> insertShare(models::FileCodes& rec, const Clock& clock) override;
  Result<std::optional<models::FileCodes>> shareByCode(std::string_view code) override;
  Result<std::optional<models::FileCodes>> shareById(std::uint64_t id) override;
  Result<bool> codeTaken(std::string_view code) override;
  Result<bool> codeFree(std::string_view code, SysTime now) override;
  Result<bool> countPickup(const models::FileCodes& asRead) override;
  Result<void> saveShare(const models::FileCodes& rec) override;
  Result<void> deleteShare(std::uint64_t id) override;
  Result<SharePage> listShares(std::int64_t offset, std::int64_t limit, std::string_view keyword) override;
  Result<Tally> tallyShares(std::optional<SysTime> from, std::optional<SysTime> to) override;
  Result<std::vector<DayTally>> dailyShares(SysTime since) override;
  Result<std::vector<StoredFileRef>> expiredShares(SysTime now, std::int64_t afterId, std::int64_t limit) override;
  Result<void> deleteShares(const std::vector<std::int64_t>& ids) override;
  Result<bool> fileReferenced(std::string_view filePath, std::string_view uuidFileName) override;

  Result<void> quarantineCodes(const std::vector<std::string>& codes, SysTime until) override;
  Result<bool> codeQuarantined(std::string_view code, SysTime now) override;
  Result<void> endQuarantines(SysTime now) override;

  Result<std::optional<models::UploadChunk>> session(std::string_view uploadId) override;
  Result<std::optional<models::UploadChunk>> sessionFor(std::string_view hash, std::int64_t size,
                                                        std::string_view name) override;
  Result<void> insertSession(models::UploadChunk& session, const Clock& clock) override;
  Result<std::optional<models::UploadChunk>> chunkRow(std::string_view uploadId, std::int64_t index) override;
  Result<void> recordChunk(const models::UploadChunk& session, std::int64_t index, std::string_view digest,
                           std::string_view tag, const Clock& clock) override;
  Result<std::vector<std::int64_t>> receivedChunks(std::string_view uploadId) override;
  Result<std::vector<models::UploadChunk>> chunkRows(std::string_view uploadId) override;
  Result<void> forgetChunk(std::string_view uploadId, std::int64_t index) override;
  Result<void> deleteUpload(std::string_view uploadId) override;
  Result<std::vector<models::UploadChunk>> sessionsBefore(SysTime cutoff) override;
  Result<std::vector<models::UploadChunk>> allSessions() override;
  Result<std::int64_t> countSessions(std::optional<std::string_view> client) override;

  Result<std::int64_t> uploadedBytes(std::string_view address, std::string_view day) override;
  Result<bool> chargeUpload(std::string_view address, std::string_view day, std::int64_t bytes,
                            std::int64_t limit) override;
  Result<void> refundUpload(std::string_view address, std::string_view day, std::int64_t bytes) override;
  Result<void> forgetUploadDays(std::string_view before) override;

  Result<std::optional<std::string>> value(std::string_view key) override;
  Result<void> putValue(std::string_view key, std::string_view value, const Clock& clock) override;

  Result<std::unique_ptr<Lock>> tryLock(std::string_view name) override;
  Result<std::unique_ptr<Lock>> lock(std::string_view name) override;

 private:
  PgStore(std::shared_ptr<pg::Pool> pool, std::shared_ptr<pg::Pool> locks)
      : pool_(std::move(pool)), locks_(std::move(locks)) {}
  Result<pg::Rows> exec(std::string_view sql, const std::vector<pg::Value>& params, std::string_view place);
  Result<std::unique_ptr<Lock>> take(std::string_view name, bool wait);

  std::shared_ptr<pg::Pool> pool_;
  std::shared_ptr<pg::Pool> locks_;  // one connection per held lock
};

// The condition of a keyword search, $1 being the LIKE pattern; the trigram
// indexes are built on its two expressions.
std::string keywordCondition();

// The advisory-lock key of a lock name (64-bit FNV-1a of its bytes), the
// same in every instance.
std::int64_t lockKey(std::string_view name);

}  // namespace stowly::store
