// The records' storage as the services see it: shares, upload sessions with
// their chunks, and key-value rows. Every guarantee the services rely on
// (unique codes, at most N pickups, one completion) is kept here by the
// database itself, so that it holds across processes sharing one database.
// Errors carry their kind: Conflict for a taken unique value, StorageFull
// when the database has no room, Unavailable when it cannot answer now.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "models/models.hpp"
#include "utils/clock.hpp"

namespace stowly::store {

// What the expired-share sweep needs of a record.
struct StoredFileRef {
  std::int64_t id = 0;
  std::string code;
  std::string filePath;
  std::string uuidFileName;
  std::string storage;  // "" for the local disk
};

struct SharePage {
  std::vector<models::FileCodes> rows;
  std::int64_t total = 0;
};

struct Tally {
  std::int64_t count = 0;
  std::int64_t bytes = 0;
};

// What a pickup found of the code.
struct PickupFound {
  // The live share with the code: as stored afterwards when counted, as read
  // when not.
  std::optional<models::FileCodes> share;
  // False for a share that carries a passphrase not checked yet.
  bool counted = false;
  // No share holds the code and it is in quarantine.
  bool quarantined = false;
};

struct DayTally {
  std::string date;  // local "YYYY-MM-DD"
  std::int64_t count = 0;
  std::int64_t bytes = 0;
};

// Held while alive; released on destruction.
class Lock {
 public:
  virtual ~Lock() = default;
};

class Store {
 public:
  virtual ~Store() = default;

  // Creates missing tables, columns and indexes.
  virtual Result<void> migrate() = 0;

  // ---- Shares ----
  // Fills a zero CreatedAt with now and sets the record's ID; Conflict when
  // another share holds the code.
  virtual Result<void> insertShare(models::FileCodes& rec, const Clock& clock) = 0;
  virtual Result<std::optional<models::FileCodes>> shareByCode(std::string_view code) = 0;
  virtual Result<std::optional<models::FileCodes>> shareById(std::uint64_t id) = 0;
  virtual Result<bool> codeTaken(std::string_view code) = 0;
  // True when no share holds the code and it is not in quarantine at now:
  // free to be drawn.
  virtual Result<bool> codeFree(std::string_view code, SysTime now) = 0;
  // Counts one pickup of the row as it was read (same used and remaining
  // counts); false when another pickup changed it in the meantime.
  virtual Result<bool> countPickup(const models::FileCodes& asRead) = 0;
  // Counts one pickup of the live share with this code and returns the
  // record as stored afterwards; no share when missing or expired at `now`.
  // Without a verifiedId a share with a passphrase comes back uncounted, to
  // be checked; with one (the id of the share whose passphrase was checked)
  // only that share is counted. When no share holds the code, says whether
  // it is in quarantine. By default a read and countPickup, again while
  // other pickups win.
  virtual Result<PickupFound> pickup(std::string_view code, SysTime now, std::uint64_t verifiedId);
  // True when pickup() waits only in ways that park a loop's task (see
  // common/parking.hpp) instead of blocking its thread.
  virtual bool pickupParks() const { return false; }
  // Writes every column of the row with rec.ID; Conflict when the code is
  // another share's.
  virtual Result<void> saveShare(const models::FileCodes& rec) = 0;
  virtual Result<void> deleteShare(std::uint64_t id) = 0;
  // Newest first; the keyword matches the name or the code as a plain
  // substring, ignoring case. limit 0 counts only, below 0 lists all.
  virtual Result<SharePage> listShares(std::int64_t offset, std::int64_t limit, std::string_view keyword) = 0;
  // Shares created in [from, to] (either end open when absent).
  virtual Result<Tally> tallyShares(std::optional<SysTime> from, std::optional<SysTime> to) = 0;
  // Shares created per local day since `since`, days without shares left out.
  virtual Result<std::vector<DayTally>> dailyShares(SysTime since) = 0;
  // Shares whose expiry time lies before now, by id, after afterId.
  virtual Result<std::vector<StoredFileRef>> expiredShares(SysTime now, std::int64_t afterId, std::int64_t limit) = 0;
  virtual Result<void> deleteShares(const std::vector<std::int64_t>& ids) = 0;
  // True when a share's stored file lies at filePath/uuidFileName.
  virtual Result<bool> fileReferenced(std::string_view filePath, std::string_view uuidFileName) = 0;

  // ---- Codes of removed shares, kept from being drawn again for a while ----
  // Each code stays in quarantine until `until` (a later removal of the same
  // code sets its own end).
  virtual Result<void> quarantineCodes(const std::vector<std::string>& codes, SysTime until) = 0;
  // True when the code is in quarantine at now.
  virtual Result<bool> codeQuarantined(std::string_view code, SysTime now) = 0;
  // Removes the quarantines ended before now.
  virtual Result<void> endQuarantines(SysTime now) = 0;

  // ---- Upload sessions (chunk_index -1) and their chunks ----
  virtual Result<std::optional<models::UploadChunk>> session(std::string_view uploadId) = 0;
  // The session announced with this digest, size and name, if any.
  virtual Result<std::optional<models::UploadChunk>> sessionFor(std::string_view hash, std::int64_t size,
                                                                std::string_view name) = 0;
  virtual Result<void> insertSession(models::UploadChunk& session, const Clock& clock) = 0;
  virtual Result<std::optional<models::UploadChunk>> chunkRow(std::string_view uploadId, std::int64_t index) = 0;
  // Records a received chunk: its row is written or updated as completed,
  // with its digest and the tag its backend gave it.
  virtual Result<void> recordChunk(const models::UploadChunk& session, std::int64_t index, std::string_view digest,
                                   std::string_view tag, const Clock& clock) = 0;
  // Indexes of the chunks received, ascending.
  virtual Result<std::vector<std::int64_t>> receivedChunks(std::string_view uploadId) = 0;
  // The rows of the chunks received, by index.
  virtual Result<std::vector<models::UploadChunk>> chunkRows(std::string_view uploadId) = 0;
  virtual Result<void> forgetChunk(std::string_view uploadId, std::int64_t index) = 0;
  // Removes the session and all its chunk rows.
  virtual Result<void> deleteUpload(std::string_view uploadId) = 0;
  virtual Result<std::vector<models::UploadChunk>> sessionsBefore(SysTime cutoff) = 0;
  virtual Result<std::vector<models::UploadChunk>> allSessions() = 0;
  // Sessions not completed or cancelled: all of them, or one client's.
  virtual Result<std::int64_t> countSessions(std::optional<std::string_view> client) = 0;

  // ---- Bytes each client address stored per local day ("YYYY-MM-DD") ----
  virtual Result<std::int64_t> uploadedBytes(std::string_view address, std::string_view day) = 0;
  // Adds bytes to the address's day when its total stays within limit (any
  // total when limit < 0), in one statement; false when it would not.
  virtual Result<bool> chargeUpload(std::string_view address, std::string_view day, std::int64_t bytes,
                                    std::int64_t limit) = 0;
  // Takes bytes off the address's day again, never below zero.
  virtual Result<void> refundUpload(std::string_view address, std::string_view day, std::int64_t bytes) = 0;
  // Forgets the days before this one.
  virtual Result<void> forgetUploadDays(std::string_view before) = 0;

  // ---- Key-value rows ----
  virtual Result<std::optional<std::string>> value(std::string_view key) = 0;
  // Inserts or replaces the row's value.
  virtual Result<void> putValue(std::string_view key, std::string_view value, const Clock& clock) = 0;

  // ---- Coordination ----
  // Taken at once or not at all (the periodic sweep: one runner at a time):
  // an empty pointer when someone else holds it.
  virtual Result<std::unique_ptr<Lock>> tryLock(std::string_view name) = 0;
  // Waits for the lock (completing one upload: once).
  virtual Result<std::unique_ptr<Lock>> lock(std::string_view name) = 0;
};

}  // namespace stowly::store
