// The records in one SQLite file, for a single process: the embedded
// default. Locks are the process's own.
#pragma once

#include <memory>

#include "common/keyed_locks.hpp"
#include "db/database.hpp"
#include "store/store.hpp"

namespace stowly::store {

class SqliteStore final : public Store {
 public:
  // Keeps a reference and no ownership: the Database must outlive this store.
  explicit SqliteStore(db::Database& db) : db_(db) {}

  db::Database& database() { return db_; }

  Result<void> migrate() override;

  Result<void> insertShare(models::FileCodes& rec, const Clock& clock) override;
  Result<std::optional<models::FileCodes>> shareByCode(std::string_view code) override;
  Result<std::optional<models::FileCodes>> shareById(std::uint64_t id) override;
  Result<bool> codeTaken(std::string_view code) override;
  Result<bool> codeFree(std::string_view code, SysTime now) override;
  Result<bool> countPickup(const models::FileCodes& asRead) override;
  // Replaces the read-and-retry loop of Store::pickup but owes callers the same answers: a
  // verifiedId of 0 means no passphrase was checked.
  Result<PickupFound> pickup(std::string_view code, SysTime now, std::uint64_t verifiedId) override;
  // Its read and update run as one grouped write.
  bool pickupParks() const override { return true; }
  Result<void> saveShare(const models::FileCodes& rec) override;
  Result<void> deleteShare(std::uint64_t id) override;
  Result<SharePage> listShares(std::int64_t offset, std::int64_t limit, std::string_view keyword) override;
  Result<Tally> tallyShares(std::optional<SysTime> from, std::optional<SysTime> to) override;
  Result<std::vector<DayTally>> dailyShares(SysTime since) override;
  // Pages by id, not by offset, as the expired sweep deletes each batch before asking for the
  // next. It starts at afterId 0 and passes on the last id it got: after a batch ending at id 812
  // it asks for those above 812. Rows out of id order would be skipped, and a batch shorter than
  // limit ends the sweep.
  Result<std::vector<StoredFileRef>> expiredShares(SysTime now, std::int64_t afterId, std::int64_t limit) override;
  // A full disk has to come back as StorageFull: on that kind alone the expired sweep removes the
  // files first and tries once more.
  Result<void> deleteShares(const std::vector<std::int64_t>& ids) override;
  Result<bool> fileReferenced(std::string_view filePath, std::string_view uuidFileName) override;

  Result<void> quarantineCodes(const std::vector<std::string>& codes, SysTime until) override;
  Result<bool> codeQuarantined(std::string_view code, SysTime now) override;
  Result<void> endQuarantines(SysTime now) override;

  // An empty optional and an error mean different things to the leftover sweep: the first lets it
  // remove the upload's chunk files, the second keeps them.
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
  // The upload sweep calls this while holding the lock "upload:" plus the id, and a second time if
  // the first try met a full disk.
  Result<void> deleteUpload(std::string_view uploadId) override;
  Result<std::vector<models::UploadChunk>> sessionsBefore(SysTime cutoff) override;
  Result<std::vector<models::UploadChunk>> allSessions() override;
  Result<std::int64_t> countSessions(std::optional<std::string_view> client) override;

  Result<std::int64_t> uploadedBytes(std::string_view address, std::string_view day) override;
  // With 70 bytes stored and a limit of 100, a charge of 20 makes 90 and returns true; a charge of
  // 40 returns false and adds nothing.
  Result<bool> chargeUpload(std::string_view address, std::string_view day, std::int64_t bytes,
                            std::int64_t limit) override;
  Result<void> refundUpload(std::string_view address, std::string_view day, std::int64_t bytes) override;
  // Days written as "YYYY-MM-DD" sort as text in date order. The upload sweep passes today, so
  // today's bytes still count.
  Result<void> forgetUploadDays(std::string_view before) override;

  Result<std::optional<std::string>> value(std::string_view key) override;
  Result<void> putValue(std::string_view key, std::string_view value, const Clock& clock) override;

  // Callers test twice: for an error, then for the empty pointer of a lock held elsewhere.
  Result<std::unique_ptr<Lock>> tryLock(std::string_view name) override;
  Result<std::unique_ptr<Lock>> lock(std::string_view name) override;

 private:
  db::Database& db_;
  // Keyed by names such as "sweep:expired"; another process opening the same file is not held off
  // by them.
  KeyedLocks locks_;
};

}  // namespace stowly::store
