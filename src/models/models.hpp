// The three persisted records, their table names, their JSON form and the
// data-layer operations the services use (insert, first, list, count, save,
// update and delete by condition). Conditions are SQL fragments with "?"
// placeholders written in code; values are always bound.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "db/database.hpp"
#include "json/value.hpp"
#include "utils/clock.hpp"

namespace stowly::models {

// An instant together with the UTC offset it was written with.
struct DateTime {
  SysTime time{};
  int offsetSeconds = 0;
  bool isZero() const { return time.time_since_epoch().count() == 0; }
  friend bool operator==(const DateTime&, const DateTime&) = default;
};

// The instant in the host's local zone (offset taken from the zone).
DateTime localDateTime(SysTime t);
// Storage text: "2024-05-01 09:30:00.5+08:00" (fraction only when non-zero).
std::string formatDbTime(const DateTime& t);
// Accepts the storage form, without offset (taken as UTC), with "T", without
// seconds, or a date alone.
std::optional<DateTime> parseDbTime(std::string_view text);
// RFC 3339 with up to nine fraction digits, "Z" for UTC.
std::string formatRfc3339(const DateTime& t);
// Bound parameter for a date-time compared in SQL: the storage text of the
// instant in the local zone.
db::Param timeParam(SysTime t);

struct FileCodes {
  std::uint64_t ID = 0;
  std::string Code;
  std::string Prefix;
  std::string Suffix;
  std::string UUIDFileName;
  std::string FilePath;
  std::int64_t Size = 0;
  std::string Text;
  std::optional<DateTime> ExpiredAt;
  std::int64_t ExpiredCount = 0;
  std::int64_t UsedCount = 0;
  DateTime CreatedAt;
  std::string FileHash;
  bool IsChunked = false;
  std::string UploadID;
  // Where the bytes are: "" or "local" for the data root, "s3", "webdav".
  std::string Storage;
  // The salted hash of the passphrase a pickup needs ("" for none); never
  // sent to anyone.
  std::string PassphraseHash;

  static const char* TableName() { return "filecodes"; }
  bool IsExpired(SysTime now) const;
  std::string FullFilePath() const { return FilePath + "/" + UUIDFileName; }
  // Record form, declared key order; the passphrase only as whether there is one.
  json::Value toJson() const;
};

struct UploadChunk {
  std::uint64_t ID = 0;
  std::string UploadID;
  std::int64_t ChunkIndex = 0;
  std::string ChunkHash;
  std::int64_t TotalChunks = 0;
  std::int64_t FileSize = 0;
  std::int64_t ChunkSize = 0;
  std::string FileName;
  DateTime CreatedAt;
  bool Completed = false;
  // Session rows: the backend that receives the chunks and what it keeps
  // between requests (an S3 multipart upload id). Chunk rows: the tag the
  // backend gave the chunk (an S3 part's ETag).
  std::string Storage;
  std::string StoreState;
  std::string PartTag;
  // Session rows: the client address whose budgets the session counts
  // against; empty for an administrator's and for sessions from before.
  std::string Client;

  static const char* TableName() { return "uploadchunk"; }
};

struct KeyValue {
  std::uint64_t ID = 0;
  std::string Key;
  std::string Value;
  DateTime CreatedAt;

  static const char* TableName() { return "keyvalue"; }
};

// Creates missing tables, columns and indexes for the three records, in the
// order FileCodes, UploadChunk, KeyValue, and the code quarantine.
Result<void> migrate(db::Database& db);

// Generic operations, instantiated for the three records.
// insert: fills a zero CreatedAt with the current local time, writes every
// column but id, and sets the record's ID.
template <class T>
Result<void> insert(db::Database& db, T& rec, const Clock& clock = SystemClock::instance());
// first: condition ordered by id ascending, limit 1; "record not found" when none.
template <class T>
Result<T> first(db::Database& db, std::string_view where, const std::vector<db::Param>& params);
// list: where may be empty; order e.g. "id DESC"; limit < 0 means none; offset <= 0 means none.
template <class T>
Result<std::vector<T>> list(db::Database& db, std::string_view where, const std::vector<db::Param>& params,
                            std::string_view order = "", std::int64_t limit = -1, std::int64_t offset = -1);
template <class T>
Result<std::int64_t> count(db::Database& db, std::string_view where, const std::vector<db::Param>& params);
// save: updates every column of the row with rec.ID.
template <class T>
Result<void> save(db::Database& db, const T& rec);
template <class T>
Result<std::int64_t> deleteWhere(db::Database& db, std::string_view where, const std::vector<db::Param>& params);

}  // namespace stowly::models
