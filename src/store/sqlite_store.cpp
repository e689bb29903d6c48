/*
 * Keeps shares, code quarantines, upload sessions with their chunks, daily byte counts and
 * key-value settings in one SQLite database, and hands out named locks. Lookups go through the
 * models helpers or plain SQL on db_; a missing row comes back as an empty optional, a failed
 * query as an error. Steps that must agree, such as reading a share and counting its pickup, run
 * inside one grouped or transaction body and use the tx handle passed to it. An upload is a set of
 * uploadchunk rows sharing an upload_id: index -1 is the session, 0 and up are its chunks.
 * migrate() has to run before the upload budget is used.
 */
#include "store/sqlite_store.hpp"

#include <fmt/format.h>

namespace stowly::store {

namespace {

// Turns NotFound into a successful, empty optional and passes other errors on. Callers therefore
// test twice: first the Result for a failed query, then the optional for a missing row.
template <class T>
Result<std::optional<T>> optionalRow(Result<T> r) {
  if (r) return std::optional<T>(std::move(r).value());
  if (r.kind() == ErrorKind::NotFound) return std::optional<T>();
  return r.error();
}

// A LIKE pattern matching the text anywhere, its own wildcards escaped.
std::string containsPattern(std::string_view text) {
  // The backslash escapes work only in a LIKE that says ESCAPE '\', as the one in listShares does.
  // The text 5%_a becomes %5\%\_a%, where just the outer two percent signs are wildcards.
  std::string out = "%";
  for (char c : text) {
    if (c == '%' || c == '_' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('%');
  return out;
}

// Applies only when nobody counted a pickup since the read, so a share
// limited to N pickups is never handed out more than N times.
Result<bool> countPickupIn(db::Database& db, const models::FileCodes& asRead) {
  // The WHERE clause compares both counters with the values read earlier. With used_count 2 and
  // expired_count 3 the row becomes 3 and 2; a second caller still holding 2 and 3 then matches no
  // row. An expired_count of zero or below is left as it is, while used_count still rises.
  auto r = db.exec(
      "UPDATE filecodes SET used_count = used_count + 1, "
      "expired_count = CASE WHEN expired_count > 0 THEN expired_count - 1 ELSE expired_count END "
      "WHERE id = ? AND used_count = ? AND expired_count = ?",
      {static_cast<std::int64_t>(asRead.ID), asRead.UsedCount, asRead.ExpiredCount}, "FileService.Pickup");
  if (!r) return r.error();
  // False is not a failure: it means the row was gone or its counters had moved, so the caller
  // holds stale data and must read again before another try.
  return r->changes == 1;
}

// Takes the database handle as a parameter so that pickup can ask inside its transaction and
// codeQuarantined outside one. The comparison is strict: a quarantine ending exactly at now is
// over, which matches endQuarantines deleting rows with an end at or before now.
Result<bool> quarantinedIn(db::Database& db, std::string_view code, SysTime now) {
  auto rows = db.query("SELECT EXISTS (SELECT 1 FROM codequarantine WHERE code = ? AND quarantined_until > ?)",
                       {std::string(code), models::timeParam(now)}, "FileService.codeQuarantined");
  if (!rows) return rows.error();
  return rows->at(0).getInt(0) != 0;
}

// True for valid UTF-8 of at least three characters and no NUL: what a
// trigram index can look up (a NUL would end the FTS5 query early).
bool usesTrigrams(std::string_view text) {
  size_t chars = 0;
  for (size_t i = 0; i < text.size(); ++chars) {
    const auto c = static_cast<unsigned char>(text[i]);
    // The lead byte gives the length of the sequence: 0xC3 shifted right by 5 is 6, so two bytes.
    // NUL, a stray continuation byte and other unknown leads give 0 and are refused, as is a
    // sequence running past the end of the text.
    const size_t len = c == 0 ? 0 : c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
    if (len == 0 || i + len > text.size()) return false;
    for (size_t k = 1; k < len; ++k)
      if ((static_cast<unsigned char>(text[i + k]) & 0xc0) != 0x80) return false;
    // Moves by whole characters while the loop header counts them, so the result depends on
    // characters and not bytes: two 2-byte letters are four bytes but two characters, and return
    // false.
    i += len;
  }
  return chars >= 3;
}

// The text as one FTS5 phrase: a literal substring for the trigram index,
// with ASCII letters lowered as the index holds them.
std::string phrase(std::string_view text) {
  // A quote inside the text is doubled, otherwise it would end the phrase and the rest would be
  // read as query syntax. For example, a"B becomes "a""b" with the outer quotes included. Bytes
  // outside A to Z pass through unchanged, so multi-byte characters stay whole.
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out.push_back('"');
    out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  out.push_back('"');
  return out;
}

// Wraps the guard of a keyed lock in the Lock interface. The guard is moved in and lives exactly
// as long as this object, so the caller has to keep the returned pointer for as long as it needs
// the lock.
class HeldLock final : public Lock {
 public:
  explicit HeldLock(KeyedLocks::Guard g) : guard_(std::move(g)) {}

 private:
  KeyedLocks::Guard guard_;
};

}  // namespace

Result<void> SqliteStore::migrate() {
  // The models schema comes first, because the statements below put indexes on filecodes and
  // uploadchunk. They use IF NOT EXISTS, so running the migration again on a finished database
  // changes nothing there.
  if (auto r = models::migrate(db_); !r) return r;
  // The leftover sweep asks whether a stored file has a share, by folder.
  // The bytes each client address stored per local day (the daily upload
  // budget); the unfinished sessions counted by client address.
  for (const char* sql : {"CREATE INDEX IF NOT EXISTS idx_filecodes_file_path ON filecodes(file_path)",
                          "CREATE TABLE IF NOT EXISTS uploadbytes (address text NOT NULL, day text NOT NULL, "
                          "bytes integer NOT NULL DEFAULT 0, PRIMARY KEY (address, day))",
                          "CREATE INDEX IF NOT EXISTS idx_uploadchunk_session_client ON uploadchunk(client) "
                          "WHERE chunk_index = -1"}) {
    auto r = db_.exec(sql, {}, "models.migrate");
    if (!r) return r.error();
  }
  return {};
}

Result<void> SqliteStore::insertShare(models::FileCodes& rec, const Clock& clock) {
  // Through group commit: concurrent new shares share one commit.
  return db_.grouped([&](db::Database& tx) { return models::insert(tx, rec, clock); }, "FileService.insertShare");
}

Result<std::optional<models::FileCodes>> SqliteStore::shareByCode(std::string_view code) {
  return optionalRow(models::first<models::FileCodes>(db_, "code = ?", {std::string(code)}));
}

Result<std::optional<models::FileCodes>> SqliteStore::shareById(std::uint64_t id) {
  // SQLite integers are signed 64-bit, so a larger id cannot belong to a row. Without this test
  // the cast would turn it into a negative number and query for that instead.
  if (id > static_cast<std::uint64_t>(INT64_MAX)) return std::optional<models::FileCodes>();
  return optionalRow(models::first<models::FileCodes>(db_, "id = ?", {static_cast<std::int64_t>(id)}));
}

// Counts rows whatever their expiry, so an expired share still occupies its code until its row is
// deleted.
Result<bool> SqliteStore::codeTaken(std::string_view code) {
  auto n = models::count<models::FileCodes>(db_, "code = ?", {std::string(code)});
  if (!n) return n.error();
  return *n > 0;
}

Result<bool> SqliteStore::codeFree(std::string_view code, SysTime now) {
  // Both tables are asked in one statement, so the answer describes a single state of the
  // database. It reserves nothing: another caller may take the code between this check and the
  // insert.
  auto rows = db_.query(
      "SELECT NOT EXISTS (SELECT 1 FROM filecodes WHERE code = ?) AND "
      "NOT EXISTS (SELECT 1 FROM codequarantine WHERE code = ? AND quarantined_until > ?)",
      {std::string(code), std::string(code), models::timeParam(now)}, "FileService.codeFree");
  if (!rows) return rows.error();
  return rows->at(0).getInt(0) != 0;
}

Result<bool> SqliteStore::countPickup(const models::FileCodes& asRead) { return countPickupIn(db_, asRead); }

Result<PickupFound> SqliteStore::pickup(std::string_view code, SysTime now, std::uint64_t verifiedId) {
  // The read and the conditional update run in the writer's transaction,
  // which holds the database's write lock: no other pickup, here or in
  // another process, comes between them, so the update applies on the
  // first try. A missing code's quarantine is read there too, so that the
  // whole look-up parks instead of blocking a loop.
  PickupFound out;
  auto r = db_.grouped(
      [&](db::Database& tx) -> Result<void> {
        // Clears what an earlier run of this body may have left in out, so the result describes
        // the last run alone.
        out = PickupFound{};
        auto found = optionalRow(models::first<models::FileCodes>(tx, "code = ?", {std::string(code)}));
        if (!found) return found.error();
        if (!*found) {
          auto quarantined = quarantinedIn(tx, code, now);
          if (!quarantined) return quarantined.error();
          out.quarantined = *quarantined;
          return {};
        }
        // An expired share is reported like an unknown code that is not quarantined: no share, and
        // both flags at their defaults.
        if ((*found)->IsExpired(now)) return {};
        // Decides whether the pickup may be counted. A non-zero verifiedId must equal the share's
        // ID; with zero, the share must have no passphrase. Otherwise the share is returned with
        // counted unset and its counters untouched. If verifiedId is 7 but the code now belongs to
        // share 9, the earlier verification does not carry over.
        if (verifiedId != 0 ? (*found)->ID != verifiedId : !(*found)->PassphraseHash.empty()) {
          out.share = std::move(*found);
          return {};
        }
        auto counted = countPickupIn(tx, **found);
        if (!counted) return counted.error();
        if (!*counted) return makeError(ErrorKind::Unavailable, "the share changed during its pickup");
        out.share = std::move(*found);
        // Repeats on the copy what the UPDATE did to the row, so the caller sees the counts after
        // this pickup without a second read. The two must change together with the SQL in
        // countPickupIn.
        out.share->UsedCount += 1;
        if (out.share->ExpiredCount > 0) out.share->ExpiredCount -= 1;
        out.counted = true;
        return {};
      },
      "FileService.Pickup");
  if (!r) return r.error();
  return out;
}

Result<void> SqliteStore::saveShare(const models::FileCodes& rec) { return models::save(db_, rec); }

Result<void> SqliteStore::deleteShare(std::uint64_t id) {
  // No row can have an id beyond the signed range, so there is nothing to delete and the call
  // succeeds.
  if (id > static_cast<std::uint64_t>(INT64_MAX)) return {};
  auto r = models::deleteWhere<models::FileCodes>(db_, "id = ?", {static_cast<std::int64_t>(id)});
  if (!r) return r.error();
  return {};
}

// Fills total with the number of matches and rows with one page, newest id first. A limit of 0
// asks for the total alone. Keywords that the trigram index can look up use it, others use LIKE,
// and an empty keyword lists without a condition.
Result<SharePage> SqliteStore::listShares(std::int64_t offset, std::int64_t limit, std::string_view keyword) {
  SharePage out;
  if (!keyword.empty() && usesTrigrams(keyword)) {
    // The index matches exactly the rows whose name or code holds the
    // keyword, ASCII case folded, as the LIKE below (see the schema): it
    // counts and pages alone, and only the page's rows are read from the
    // table, whatever its size.
    const std::string match = phrase(keyword);
    auto n = db_.query("SELECT count(*) FROM filecodes_search WHERE filecodes_search MATCH ?", {match},
                       "models.count filecodes");
    if (!n) return n.error();
    out.total = n->at(0).getInt(0);
    if (limit == 0) return out;
    // The inner query picks the page from the index; the outer order is still needed, because IN
    // does not keep the order of its subquery. With limit 10 and offset 20 it selects the 21st to
    // 30th highest matching ids. A negative offset counts as 0.
    auto rows =
        models::list<models::FileCodes>(db_,
                                        "id IN (SELECT rowid FROM filecodes_search WHERE filecodes_search MATCH ? "
                                        "ORDER BY rowid DESC LIMIT ? OFFSET ?)",
                                        {match, limit, offset > 0 ? offset : 0}, "id DESC");
    if (!rows) return rows.error();
    out.rows = std::move(rows).value();
    return out;
  }
  // Also reached by keywords that usesTrigrams refuses for their bytes, such as malformed UTF-8.
  // With no keyword, where and params stay empty and no row is filtered out.
  std::string where;
  std::vector<db::Param> params;
  if (!keyword.empty()) {
    // Shorter than a trigram: the LIKE (ASCII case folded) reads every row.
    const std::string pattern = containsPattern(keyword);
    where = "(prefix || suffix) LIKE ? ESCAPE '\\' OR code LIKE ? ESCAPE '\\'";
    params = {pattern, pattern};
  }
  auto n = models::count<models::FileCodes>(db_, where, params);
  if (!n) return n.error();
  out.total = *n;
  if (limit == 0) return out;
  auto rows = models::list<models::FileCodes>(db_, where, params, "id DESC", limit, offset);
  if (!rows) return rows.error();
  out.rows = std::move(rows).value();
  return out;
}

// Both bounds are inclusive and either may be absent. A share created exactly on a bound shared by
// two adjoining ranges is therefore counted in both.
Result<Tally> SqliteStore::tallyShares(std::optional<SysTime> from, std::optional<SysTime> to) {
  // SUM over no rows is NULL in SQL; COALESCE makes it 0, so a range without shares gives a count
  // and a size of zero.
  std::string sql = "SELECT COUNT(*), COALESCE(SUM(size), 0) FROM filecodes";
  std::vector<db::Param> params;
  if (from && to) {
    sql += " WHERE created_at BETWEEN ? AND ?";
    params = {models::timeParam(*from), models::timeParam(*to)};
  } else if (from) {
    sql += " WHERE created_at >= ?";
    params = {models::timeParam(*from)};
  } else if (to) {
    sql += " WHERE created_at <= ?";
    params = {models::timeParam(*to)};
  }
  auto rows = db_.query(sql, params, "AdminHandler.Dashboard");
  if (!rows) return rows.error();
  if (rows->empty()) return Tally{};
  return Tally{(*rows)[0].getInt(0), (*rows)[0].getInt(1)};
}

// Days without shares have no entry, so a caller that wants a continuous series has to fill the
// gaps. If since falls in the middle of a day, that first day counts only the shares from then on.
Result<std::vector<DayTally>> SqliteStore::dailyShares(SysTime since) {
  // created_at is stored in local time, so its first ten characters are
  // the local date.
  auto rows = db_.query(
      "SELECT substr(created_at, 1, 10) AS day, COUNT(*), COALESCE(SUM(size), 0) FROM filecodes "
      "WHERE created_at >= ? GROUP BY day ORDER BY day",
      {models::timeParam(since)}, "AdminHandler.Daily");
  if (!rows) return rows.error();
  std::vector<DayTally> out;
  for (const auto& r : *rows) out.push_back(DayTally{r.getText(0), r.getInt(1), r.getInt(2)});
  return out;
}

// Pages by id instead of by offset, so rows deleted between calls do not shift the next page. The
// caller passes the last id it got: with expired ids 3, 8 and 11 and a limit of 2, afterId 0 gives
// 3 and 8, then afterId 8 gives 11. Shares without an expiry time are left out.
Result<std::vector<StoredFileRef>> SqliteStore::expiredShares(SysTime now, std::int64_t afterId, std::int64_t limit) {
  std::vector<StoredFileRef> out;
  auto r = db_.each(
      "SELECT id, code, file_path, uuid_file_name, storage FROM filecodes WHERE expired_at IS NOT NULL AND "
      "expired_at < ? AND id > ? ORDER BY id LIMIT ?",
      {models::timeParam(now), afterId, limit},
      [&](const db::Row& row) {
        // The fields are filled by position, so the column order of the SELECT and the member
        // order of StoredFileRef have to stay in step.
        out.push_back(StoredFileRef{row.getInt(0), row.getText(1), row.getText(2), row.getText(3), row.getText(4)});
        return true;
      },
      "tasks.cleanExpiredFiles");
  if (!r) return r.error();
  return out;
}

Result<void> SqliteStore::deleteShares(const std::vector<std::int64_t>& ids) {
  if (ids.empty()) return {};
  // One transaction for the batch: a commit per row would make a large
  // sweep take minutes.
  return db_.transaction(
      [&](db::Database& tx) -> Result<void> {
        for (auto id : ids) {
          auto r = models::deleteWhere<models::FileCodes>(tx, "id = ?", {id});
          if (!r) return r.error();
        }
        return {};
      },
      "tasks.cleanExpiredFiles");
}

// Both the path and the name must match. The condition on file_path is what the index created in
// migrate serves.
Result<bool> SqliteStore::fileReferenced(std::string_view filePath, std::string_view uuidFileName) {
  auto n = models::count<models::FileCodes>(db_, "file_path = ? AND uuid_file_name = ?",
                                            {std::string(filePath), std::string(uuidFileName)});
  if (!n) return n.error();
  return *n > 0;
}

Result<void> SqliteStore::quarantineCodes(const std::vector<std::string>& codes, SysTime until) {
  if (codes.empty()) return {};
  return db_.transaction(
      [&](db::Database& tx) -> Result<void> {
        // A code already in quarantine gets the new end time, even if it is earlier than the old
        // one. The same code twice in the list is harmless, since the second insert becomes an
        // update.
        for (const auto& code : codes) {
          auto r = tx.exec(
              "INSERT INTO codequarantine (code, quarantined_until) VALUES (?, ?) "
              "ON CONFLICT (code) DO UPDATE SET quarantined_until = excluded.quarantined_until",
              {code, models::timeParam(until)}, "FileService.quarantine");
          if (!r) return r.error();
        }
        return {};
      },
      "FileService.quarantine");
}

Result<bool> SqliteStore::codeQuarantined(std::string_view code, SysTime now) { return quarantinedIn(db_, code, now); }

Result<void> SqliteStore::endQuarantines(SysTime now) {
  auto r = db_.exec("DELETE FROM codequarantine WHERE quarantined_until <= ?", {models::timeParam(now)},
                    "tasks.cleanExpiredFiles");
  if (!r) return r.error();
  return {};
}

Result<std::optional<models::UploadChunk>> SqliteStore::session(std::string_view uploadId) {
  return optionalRow(
      models::first<models::UploadChunk>(db_, "upload_id = ? AND chunk_index = -1", {std::string(uploadId)}));
}

// chunk_hash has two uses: here it is compared with the hash the session was stored under, while
// chunk rows keep the digest of their chunk in it. The test for index -1 stops a chunk with an
// equal digest from being taken for a session.
Result<std::optional<models::UploadChunk>> SqliteStore::sessionFor(std::string_view hash, std::int64_t size,
                                                                   std::string_view name) {
  return optionalRow(
      models::first<models::UploadChunk>(db_, "chunk_hash = ? AND chunk_index = -1 AND file_size = ? AND file_name = ?",
                                         {std::string(hash), size, std::string(name)}));
}

Result<void> SqliteStore::insertSession(models::UploadChunk& session, const Clock& clock) {
  return models::insert(db_, session, clock);
}

Result<std::optional<models::UploadChunk>> SqliteStore::chunkRow(std::string_view uploadId, std::int64_t index) {
  return optionalRow(
      models::first<models::UploadChunk>(db_, "upload_id = ? AND chunk_index = ?", {std::string(uploadId), index}));
}

// Stores a finished chunk, whether or not it has a row already. The index must be 0 or more, since
// -1 would find the session's own row and overwrite its hash.
Result<void> SqliteStore::recordChunk(const models::UploadChunk& s, std::int64_t index, std::string_view digest,
                                      std::string_view tag, const Clock& clock) {
  return db_.transaction(
      [&](db::Database& tx) -> Result<void> {
        auto existing = optionalRow(
            models::first<models::UploadChunk>(tx, "upload_id = ? AND chunk_index = ?", {s.UploadID, index}));
        if (!existing) return existing.error();
        if (*existing) {
          // A chunk sent again updates its existing row, so the upload does not gain a second row
          // for the same index. The new digest and tag replace the old ones, and the other fields
          // stay as read.
          models::UploadChunk row = std::move(**existing);
          row.ChunkHash = std::string(digest);
          row.PartTag = std::string(tag);
          row.Completed = true;
          return models::save(tx, row);
        }
        models::UploadChunk row;
        row.UploadID = s.UploadID;
        row.ChunkIndex = index;
        row.ChunkHash = std::string(digest);
        row.TotalChunks = s.TotalChunks;
        row.FileSize = s.FileSize;
        row.ChunkSize = s.ChunkSize;
        row.FileName = s.FileName;
        row.Completed = true;
        row.Storage = s.Storage;
        row.PartTag = std::string(tag);
        return models::insert(tx, row, clock);
      },
      "ChunkService.UploadChunk");
}

// Returns indexes in ascending order, so gaps show what is still to come: 0, 1, 3 means chunk 2 is
// not recorded as complete. The session row is kept out by the test for 0 and above.
Result<std::vector<std::int64_t>> SqliteStore::receivedChunks(std::string_view uploadId) {
  std::vector<std::int64_t> out;
  auto r = db_.each(
      "SELECT chunk_index FROM uploadchunk WHERE upload_id = ? AND completed = 1 AND chunk_index >= 0 "
      "ORDER BY chunk_index",
      {std::string(uploadId)},
      [&](const db::Row& row) {
        out.push_back(row.getInt(0));
        return true;
      },
      "ChunkService.receivedChunks");
  if (!r) return r.error();
  return out;
}

// Uses the same filter and order as receivedChunks, but returns whole rows.
Result<std::vector<models::UploadChunk>> SqliteStore::chunkRows(std::string_view uploadId) {
  return models::list<models::UploadChunk>(db_, "upload_id = ? AND completed = 1 AND chunk_index >= 0",
                                           {std::string(uploadId)}, "chunk_index");
}

Result<void> SqliteStore::forgetChunk(std::string_view uploadId, std::int64_t index) {
  // The extra test for 0 and above protects the session row: an index of -1 deletes nothing here.
  // Removing the session is left to deleteUpload, which has no index condition and takes the
  // session and its chunks together.
  auto r = models::deleteWhere<models::UploadChunk>(db_, "upload_id = ? AND chunk_index = ? AND chunk_index >= 0",
                                                    {std::string(uploadId), index});
  if (!r) return r.error();
  return {};
}

Result<void> SqliteStore::deleteUpload(std::string_view uploadId) {
  auto r = models::deleteWhere<models::UploadChunk>(db_, "upload_id = ?", {std::string(uploadId)});
  if (!r) return r.error();
  return {};
}

// The age is that of the session row, which recordChunk does not touch for chunk indexes, so a
// recent chunk does not make an old session count as new.
Result<std::vector<models::UploadChunk>> SqliteStore::sessionsBefore(SysTime cutoff) {
  return models::list<models::UploadChunk>(db_, "chunk_index = ? AND created_at < ?",
                                           {std::int64_t{-1}, models::timeParam(cutoff)});
}

Result<std::vector<models::UploadChunk>> SqliteStore::allSessions() {
  return models::list<models::UploadChunk>(db_, "chunk_index = ?", {std::int64_t{-1}});
}

// No client means the sessions of all clients; an empty string is still a client value and is
// compared as such.
Result<std::int64_t> SqliteStore::countSessions(std::optional<std::string_view> client) {
  // "chunk_index = -1" as written in the partial index, which then counts.
  auto rows =
      client ? db_.query("SELECT count(*) FROM uploadchunk WHERE chunk_index = -1 AND client = ?",
                         {std::string(*client)}, "ChunkService.countSessions")
             : db_.query("SELECT count(*) FROM uploadchunk WHERE chunk_index = -1", {}, "ChunkService.countSessions");
  if (!rows) return rows.error();
  return rows->at(0).getInt(0);
}

Result<std::int64_t> SqliteStore::uploadedBytes(std::string_view address, std::string_view day) {
  auto rows = db_.query("SELECT bytes FROM uploadbytes WHERE address = ? AND day = ?",
                        {std::string(address), std::string(day)}, "UploadBudget.uploaded");
  if (!rows) return rows.error();
  return rows->empty() ? 0 : rows->at(0).getInt(0);
}

Result<bool> SqliteStore::chargeUpload(std::string_view address, std::string_view day, std::int64_t bytes,
                                       std::int64_t limit) {
  // The WHERE in the statement below guards only the update of an existing row, so the first
  // charge of a day would be inserted unchecked. This test covers that case. A negative limit
  // means no limit.
  if (limit >= 0 && bytes > limit) return false;
  // Through group commit, as the shares it goes with.
  bool charged = false;
  auto r = db_.grouped(
      [&](db::Database& tx) -> Result<void> {
        auto e = tx.exec(
            "INSERT INTO uploadbytes (address, day, bytes) VALUES (?, ?, ?) ON CONFLICT (address, day) DO UPDATE SET "
            "bytes = bytes + excluded.bytes WHERE ? < 0 OR uploadbytes.bytes + excluded.bytes <= ?",
            {std::string(address), std::string(day), bytes, limit, limit}, "UploadBudget.charge");
        if (!e) return e.error();
        // An upsert whose WHERE fails changes no row, and that is how a refusal shows. With a
        // limit of 100 and 70 stored, a charge of 30 gives 100 and is accepted; a charge of 31
        // leaves 70 and returns false.
        charged = e->changes == 1;
        return {};
      },
      "UploadBudget.charge");
  if (!r) return r.error();
  return charged;
}

Result<void> SqliteStore::refundUpload(std::string_view address, std::string_view day, std::int64_t bytes) {
  return db_.grouped(
      [&](db::Database& tx) -> Result<void> {
        // The total never drops below zero through a refund: 80 taken from 50 leaves 0. If the
        // address has no row for that day, nothing is changed and the call still succeeds.
        auto e = tx.exec(
            "UPDATE uploadbytes SET bytes = CASE WHEN bytes > ? THEN bytes - ? ELSE 0 END WHERE address = ? AND day = "
            "?",
            {bytes, bytes, std::string(address), std::string(day)}, "UploadBudget.refund");
        if (!e) return e.error();
        return {};
      },
      "UploadBudget.refund");
}

Result<void> SqliteStore::forgetUploadDays(std::string_view before) {
  // Days are compared as text, so they need a form whose alphabetical order is the order of time,
  // with fixed-width year, month and day. The day given as before is itself kept.
  auto r = db_.exec("DELETE FROM uploadbytes WHERE day < ?", {std::string(before)}, "tasks.cleanIncompleteUploads");
  if (!r) return r.error();
  return {};
}

Result<std::optional<std::string>> SqliteStore::value(std::string_view key) {
  // The column name is quoted because KEY is an SQL keyword. A stored empty value comes back as an
  // empty string, which callers can tell from a key that has no row.
  auto row = optionalRow(models::first<models::KeyValue>(db_, "`key` = ?", {std::string(key)}));
  if (!row) return row.error();
  if (!*row) return std::optional<std::string>();
  return std::optional<std::string>((*row)->Value);
}

Result<void> SqliteStore::putValue(std::string_view key, std::string_view value, const Clock& clock) {
  return db_.transaction(
      [&](db::Database& tx) -> Result<void> {
        // The look-up and the write share a transaction, so the choice between updating and
        // inserting rests on the row seen there. An existing row keeps its other fields and gets
        // the new value.
        auto row = optionalRow(models::first<models::KeyValue>(tx, "`key` = ?", {std::string(key)}));
        if (!row) return row.error();
        if (*row) {
          models::KeyValue kv = std::move(**row);
          kv.Value = std::string(value);
          return models::save(tx, kv);
        }
        models::KeyValue kv;
        kv.Key = std::string(key);
        kv.Value = std::string(value);
        return models::insert(tx, kv, clock);
      },
      "models.keyvalue");
}

Result<std::unique_ptr<Lock>> SqliteStore::tryLock(std::string_view name) {
  auto g = locks_.tryAcquire(std::string(name));
  // A lock that could not be taken is a successful Result holding a null pointer, so callers have
  // to test the pointer as well as the Result.
  if (!g) return std::unique_ptr<Lock>();
  return std::unique_ptr<Lock>(std::make_unique<HeldLock>(std::move(*g)));
}

// Unlike tryLock, this has no empty outcome: acquire returns a guard directly, and the pointer
// handed back is never null.
Result<std::unique_ptr<Lock>> SqliteStore::lock(std::string_view name) {
  return std::unique_ptr<Lock>(std::make_unique<HeldLock>(locks_.acquire(std::string(name))));
}

}  // namespace stowly::store
