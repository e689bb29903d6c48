/*
 * Keeps shares, upload sessions, key-value rows, code quarantines, daily byte counts and named
 * locks in PostgreSQL. Most methods go through exec, which borrows a pooled connection for one
 * parameterized statement, and turn the result into records with shareAt or chunkAt. An upload's
 * session and its chunks share the table uploadchunk, the session being the row with chunk_index
 * -1. Decisions that instances could race for, such as counting a pickup or charging bytes, are
 * made inside a single SQL statement and read back from the affected row count. On a new database
 * migrate has to run before the methods that read or write tables.
 */
#include "store/pg_store.hpp"

#include <fmt/format.h>
#include <time.h>

#include <set>

#include "models/tables.hpp"

namespace stowly::store {

namespace {

using pg::Value;

// The columns of a record as the services read them; date-times come as
// microseconds since the Unix epoch, so no date text is parsed.
#define STOWLY_MICROS(col) "(EXTRACT(EPOCH FROM " col ") * 1000000)::int8"
// The order is a contract with shareAt, which reads by position from id at 0 to passphrase_hash at
// 16. A column put in the middle shifts those after it; chunkAt depends on kChunkColumns in the
// same way.
constexpr const char* kShareColumns = "id, code, prefix, suffix, uuid_file_name, file_path, size, text, " STOWLY_MICROS(
    "expired_at") ", expired_count, used_count, " STOWLY_MICROS(
    "created_at") ", file_hash, is_chunked, upload_id, storage, passphrase_hash";
constexpr const char* kChunkColumns =
    "id, upload_id, chunk_index, chunk_hash, total_chunks, file_size, chunk_size, file_name, " STOWLY_MICROS(
        "created_at") ", completed, storage, store_state, part_tag, client";
#undef STOWLY_MICROS

// The keyword search folds ASCII letters only, as SQLite's LIKE does, the
// same way whatever the database's locale; the trigram indexes are built on
// these very expressions so that the search can use them.
#define STOWLY_FOLD(expr) "translate(" expr ", 'ABCDEFGHIJKLMNOPQRSTUVWXYZ', 'abcdefghijklmnopqrstuvwxyz')"
// Prefix and suffix are joined before the search, so a keyword may span both: "rt.pd" finds the
// prefix "report" with the suffix ".pdf".
constexpr const char* kFoldedName = STOWLY_FOLD("prefix || suffix");
constexpr const char* kFoldedCode = STOWLY_FOLD("code");
#undef STOWLY_FOLD

Value timeValue(const models::DateTime& t) { return pg::toTimestamp(t.time); }

// A date-time read back: the instant, with the offset of the local zone
// at that instant, as the services write them.
models::DateTime readTime(const pg::Rows& r, int row, int col) {
  if (r.isNull(row, col)) return models::DateTime{};
  return models::localDateTime(pg::fromMicros(r.int64(row, col)));
}

std::string text(const pg::Rows& r, int row, int col) { return std::string(r.text(row, col)); }

models::FileCodes shareAt(const pg::Rows& r, int i) {
  models::FileCodes s;
  s.ID = static_cast<std::uint64_t>(r.int64(i, 0));
  s.Code = text(r, i, 1);
  s.Prefix = text(r, i, 2);
  s.Suffix = text(r, i, 3);
  s.UUIDFileName = text(r, i, 4);
  s.FilePath = text(r, i, 5);
  s.Size = r.int64(i, 6);
  s.Text = text(r, i, 7);
  // A null expiry leaves the optional empty. Passed through readTime it would become a default
  // DateTime, and saveShare would then write that back as a real date, which expiredShares could
  // pick up.
  if (!r.isNull(i, 8)) s.ExpiredAt = readTime(r, i, 8);
  s.ExpiredCount = r.int64(i, 9);
  s.UsedCount = r.int64(i, 10);
  s.CreatedAt = readTime(r, i, 11);
  s.FileHash = text(r, i, 12);
  s.IsChunked = r.boolean(i, 13);
  s.UploadID = text(r, i, 14);
  s.Storage = text(r, i, 15);
  s.PassphraseHash = text(r, i, 16);
  return s;
}

// The values for $1 to $16 of both insertShare and saveShare, so the column lists of those two
// statements must keep this order. The id is left out: an insert receives it from the sequence,
// and saveShare appends it as $17.
std::vector<Value> shareValues(const models::FileCodes& s) {
  return {s.Code,
          s.Prefix,
          s.Suffix,
          s.UUIDFileName,
          s.FilePath,
          s.Size,
          s.Text,
          s.ExpiredAt ? timeValue(*s.ExpiredAt) : Value(nullptr),
          s.ExpiredCount,
          s.UsedCount,
          timeValue(s.CreatedAt),
          s.FileHash,
          s.IsChunked,
          s.UploadID,
          s.Storage,
          s.PassphraseHash};
}

models::UploadChunk chunkAt(const pg::Rows& r, int i) {
  models::UploadChunk c;
  c.ID = static_cast<std::uint64_t>(r.int64(i, 0));
  c.UploadID = text(r, i, 1);
  c.ChunkIndex = r.int64(i, 2);
  c.ChunkHash = text(r, i, 3);
  c.TotalChunks = r.int64(i, 4);
  c.FileSize = r.int64(i, 5);
  c.ChunkSize = r.int64(i, 6);
  c.FileName = text(r, i, 7);
  c.CreatedAt = readTime(r, i, 8);
  c.Completed = r.boolean(i, 9);
  c.Storage = text(r, i, 10);
  c.StoreState = text(r, i, 11);
  c.PartTag = text(r, i, 12);
  c.Client = text(r, i, 13);
  return c;
}

// The values for $1 to $13 in insertSession and recordChunk, in the order of their column lists.
std::vector<Value> chunkValues(const models::UploadChunk& c) {
  return {c.UploadID, c.ChunkIndex,           c.ChunkHash, c.TotalChunks, c.FileSize,   c.ChunkSize,
          c.FileName, timeValue(c.CreatedAt), c.Completed, c.Storage,     c.StoreState, c.PartTag,
          c.Client};
}

template <class T, class F>
std::vector<T> all(const pg::Rows& r, F at) {
  std::vector<T> out;
  out.reserve(static_cast<size_t>(r.size()));
  for (int i = 0; i < r.size(); ++i) out.push_back(at(r, i));
  return out;
}

// Meant for queries that yield one row at most; no row is an ordinary answer here, not an error.
template <class T, class F>
std::optional<T> firstOf(const pg::Rows& r, F at) {
  if (r.size() == 0) return std::nullopt;
  return at(r, 0);
}

// A LIKE pattern matching the text anywhere, its own wildcards escaped.
std::string containsPattern(std::string_view text) {
  std::string out = "%";
  for (char c : text) {
    // Backslash is LIKE's default escape character and so needs escaping itself. The keyword 50%_A
    // becomes %50\%\_a%, which matches those characters literally.
    if (c == '%' || c == '_' || c == '\\') out.push_back('\\');
    // Lowers the same 26 letters as the translate() in the folded columns. The bytes of a
    // multi-byte UTF-8 character lie outside A to Z and pass unchanged.
    out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  out.push_back('%');
  return out;
}

// LIMIT NULL means no limit, so a negative limit returns all rows, while 0 stays a real limit of
// no rows.
Value limitValue(std::int64_t limit) { return limit < 0 ? Value(nullptr) : Value(limit); }

// ---- Schema ----

// The PostgreSQL form of a column of the shared table layout.
std::string columnSql(const models::detail::ColumnDef& c, bool adding) {
  const std::string_view type = c.type;
  std::string constraint = c.constraint;
  // bigserial creates the sequence that later ids come from, the one pg_get_serial_sequence finds
  // for copyIntoPostgres. The constraint text must match exactly to get here.
  if (constraint == "PRIMARY KEY AUTOINCREMENT") return fmt::format("{} bigserial PRIMARY KEY", c.name);
  const char* pgType = type == "integer"    ? "bigint"
                       : type == "datetime" ? "timestamptz"
                       : type == "numeric"  ? "boolean"
                       : type == "text"     ? "text"
                                            : nullptr;
  // An unknown type throws instead of returning a Result. A type added to the shared layout needs
  // an entry here and in encode in pg_copy.cpp.
  if (!pgType) throw std::logic_error(fmt::format("no PostgreSQL type for column {} ({})", c.name, c.type));
  // Rows already in the table receive NULL for an added column that has no
  // default, so NOT NULL cannot hold for them.
  if (adding && constraint == "NOT NULL") constraint.clear();
  // Other constraints go into the statement word for word, so a default in the shared layout also
  // has to be valid for the PostgreSQL type chosen above.
  return fmt::format("{} {}{}{}", c.name, pgType, constraint.empty() ? "" : " ", constraint);
}

// Every statement brings a database of any earlier layout up to date and
// does nothing on one that is: a later column goes into the shared table
// layout, a later index into this list.
std::vector<std::string> schemaStatements() {
  using models::detail::TableDef;
  // Has to come first: the trigram indexes further down use gin_trgm_ops, which this extension
  // provides.
  std::vector<std::string> out{"CREATE EXTENSION IF NOT EXISTS pg_trgm"};
  for (const TableDef* t : {&models::detail::fileCodesTable(), &models::detail::uploadChunkTable(),
                            &models::detail::keyValueTable(), &models::detail::codeQuarantineTable()}) {
    std::string create = fmt::format("CREATE TABLE IF NOT EXISTS {} (", t->name);
    for (size_t i = 0; i < t->columns.size(); ++i) {
      if (i) create += ", ";
      create += columnSql(t->columns[i], false);
    }
    out.push_back(create + ")");
    // Starts at 1, so the layout's first column only comes from CREATE TABLE and new columns
    // belong after it. On a table just created, each of these statements finds its column present
    // and changes nothing.
    for (size_t i = 1; i < t->columns.size(); ++i)
      out.push_back(fmt::format("ALTER TABLE {} ADD COLUMN IF NOT EXISTS {}", t->name, columnSql(t->columns[i], true)));
    // The upserts in putValue and quarantineCodes name key and code as conflict targets, which
    // PostgreSQL accepts only with a matching unique index; for those two tables it has to come
    // from the shared layout.
    out.push_back(fmt::format("CREATE {}INDEX IF NOT EXISTS {} ON {} ({})", t->uniqueIndex ? "UNIQUE " : "",
                              t->indexName, t->name, t->indexColumn));
  }
  // The leftover sweep asks whether a stored file has a share, by folder.
  out.push_back("CREATE INDEX IF NOT EXISTS idx_filecodes_file_path ON filecodes (file_path)");
  // The bytes each client address stored per local day (the daily upload
  // budget); the unfinished sessions counted by client address.
  out.push_back(
      "CREATE TABLE IF NOT EXISTS uploadbytes (address text NOT NULL, day text NOT NULL, "
      "bytes bigint NOT NULL DEFAULT 0, PRIMARY KEY (address, day))");
  // Holds session rows only. A query can use it when its text contains chunk_index = -1, as the
  // one in countSessions does.
  out.push_back(
      "CREATE INDEX IF NOT EXISTS idx_uploadchunk_session_client ON uploadchunk (client) WHERE chunk_index = -1");
  out.push_back(fmt::format(
      "CREATE INDEX IF NOT EXISTS idx_filecodes_name_trgm ON filecodes USING gin (({}) gin_trgm_ops)", kFoldedName));
  out.push_back(fmt::format(
      "CREATE INDEX IF NOT EXISTS idx_filecodes_code_trgm ON filecodes USING gin (({}) gin_trgm_ops)", kFoldedCode));
  // One row per chunk of an upload, whoever records it: the upsert's key.
  out.push_back(
      "CREATE UNIQUE INDEX IF NOT EXISTS idx_uploadchunk_upload_chunk ON uploadchunk (upload_id, chunk_index)");
  return out;
}

// Local midnight starting the day that holds t.
SysTime localDayStart(SysTime t, int daysLater = 0) {
  // Rounds down, so an instant before 1970 with a fraction of a second still falls into the right
  // second.
  const time_t secs = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  struct tm tm {};
  localtime_r(&secs, &tm);
  tm.tm_hour = 0;
  tm.tm_min = 0;
  tm.tm_sec = 0;
  // mktime carries an overflowing day into the next month: 31 January plus one is day 32, which
  // becomes 1 February.
  tm.tm_mday += daysLater;
  // Lets mktime work out whether summer time applies at that midnight. The flag left by
  // localtime_r belongs to t and may be wrong for the new day, as a local day can last 23 or 25
  // hours.
  tm.tm_isdst = -1;
  return SysTime(std::chrono::seconds(mktime(&tm)));
}

std::string localDate(SysTime t) {
  const time_t secs = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  struct tm tm {};
  localtime_r(&secs, &tm);
  // struct tm counts years from 1900 and months from 0: 124, 2 and 5 give "2024-03-05". The zero
  // padding makes these strings sort in calendar order.
  return fmt::format("{:04d}-{:02d}-{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

// An int8[] literal: 3 and 7 give {3,7}, no values give {}. Passing a list as one parameter keeps
// the SQL text the same for any number of values.
std::string intArray(const std::vector<std::int64_t>& values) {
  std::string out = "{";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) out.push_back(',');
    out += std::to_string(values[i]);
  }
  return out + "}";
}

// A text[] literal: every element quoted, its quotes and backslashes escaped.
std::string textArray(const std::set<std::string_view>& values) {
  std::string out = "{";
  for (auto v : values) {
    // Only the opening brace is there before the first element. An empty element still adds its
    // two quotes, so the test holds for it too.
    if (out.size() > 1) out.push_back(',');
    out.push_back('"');
    for (char c : v) {
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(c);
    }
    out.push_back('"');
  }
  return out + "}";
}

// Held on a connection of its own until destroyed.
class AdvisoryLock final : public Lock {
 public:
  AdvisoryLock(pg::Pool::Lease lease, std::int64_t key) : lease_(std::move(lease)), key_(key) {}
  ~AdvisoryLock() override {
    // Must run on the connection that took the lock, because a session-level advisory lock belongs
    // to its session. The lease ends only after this body, so the connection is unlocked or
    // discarded before it can serve anyone else.
    auto r = lease_->exec("SELECT pg_advisory_unlock($1)", {key_}, "store.unlock");
    // A connection that could not say so is closed: the server releases
    // a session's locks when it ends.
    if (!r || r->size() != 1 || !r->boolean(0, 0)) lease_.discard();
  }

 private:
  pg::Pool::Lease lease_;
  std::int64_t key_;
};

}  // namespace

// Both halves use the same $1, so callers pass the pattern once. The OR is not in parentheses; a
// caller that adds an AND has to supply them.
std::string keywordCondition() { return fmt::format("{} LIKE $1 OR {} LIKE $1", kFoldedName, kFoldedCode); }

// A 64-bit FNV-1a hash, which depends on nothing but the bytes of the name, so all instances
// derive the same key. Changing it would let instances running different builds hold the "same"
// lock at once. Two names that collided would merely exclude each other.
std::int64_t lockKey(std::string_view name) {
  std::uint64_t h = 14695981039346656037ull;
  for (char c : name) {
    // Through unsigned char, because the sign of plain char differs between platforms and would
    // change the key for bytes above 127.
    h ^= static_cast<unsigned char>(c);
    h *= 1099511628211ull;
  }
  return static_cast<std::int64_t>(h);
}

// A pool size of 0 is raised to 1. The schema is left alone here; that is the work of migrate.
Result<std::unique_ptr<PgStore>> PgStore::open(const std::string& url, size_t poolSize) {
  auto pool = pg::Pool::make(url, poolSize < 1 ? 1 : poolSize, poolSize < 1 ? 1 : poolSize);
  {
    // Connects once now, so that a wrong address or an unreachable server fails here and not at
    // the first statement. The inner block ends the lease at once, which frees the connection for
    // others.
    auto first = pool->acquire();
    if (!first) return first.error();
  }
  // Lock connections wait on the server for as long as a lock is held
  // elsewhere, so they never take from the statements' share.
  auto locks = pg::Pool::make(url, 0, 4);
  return std::unique_ptr<PgStore>(new PgStore(std::move(pool), std::move(locks)));
}

// The lease lasts for one statement, so two calls in a row may run on different connections. Work
// that needs a transaction or session state must hold a connection itself, as migrate and take do.
Result<pg::Rows> PgStore::exec(std::string_view sql, const std::vector<pg::Value>& params, std::string_view place) {
  auto lease = pool_->acquire();
  if (!lease) return lease.error();
  return (*lease)->exec(sql, params, place);
}

Result<void> PgStore::migrate() {
  return pg::transaction(
      *pool_,
      [](pg::Connection& c) -> Result<void> {
        // Two instances starting together update the schema one after the other.
        if (auto r = c.run("SELECT pg_advisory_xact_lock($1)", {lockKey("stowly:migrate")}, "models.migrate"); !r)
          return r.error();
        // All statements share the transaction that holds the lock, and the server frees the lock
        // when that transaction ends. An instance that waited then finds everything in place.
        for (const auto& sql : schemaStatements()) {
          if (auto r = c.run(sql, {}, "models.migrate"); !r) return r.error();
        }
        return {};
      },
      "models.migrate");
}

// ---- Shares ----

Result<void> PgStore::insertShare(models::FileCodes& rec, const Clock& clock) {
  // Filled in on the caller's record, so the caller sees the same creation time that is stored. A
  // time already set is kept.
  if (rec.CreatedAt.isZero()) rec.CreatedAt = models::localDateTime(clock.now());
  auto r = exec(
      "INSERT INTO filecodes (code, prefix, suffix, uuid_file_name, file_path, size, text, expired_at, expired_count, "
      "used_count, created_at, file_hash, is_chunked, upload_id, storage, passphrase_hash) "
      "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16) RETURNING id",
      shareValues(rec), "models.insert filecodes");
  if (!r) return r.error();
  // The id chosen by the sequence goes back into the record, as saveShare and countPickup find the
  // row by it.
  rec.ID = static_cast<std::uint64_t>(r->int64(0, 0));
  return {};
}

Result<std::optional<models::FileCodes>> PgStore::shareByCode(std::string_view code) {
  // What PostgreSQL cannot store, no share holds.
  if (!pg::storableText(code)) return std::optional<models::FileCodes>();
  auto r = exec(fmt::format("SELECT {} FROM filecodes WHERE code = $1 ORDER BY id LIMIT 1", kShareColumns),
                {std::string(code)}, "models.first filecodes");
  if (!r) return r.error();
  return firstOf<models::FileCodes>(*r, shareAt);
}

Result<std::optional<models::FileCodes>> PgStore::shareById(std::uint64_t id) {
  // The column is a signed bigint. A larger id would turn negative in the cast, 2^63 becoming
  // -2^63, and no share has such an id, so the answer is "none" without a query.
  if (id > static_cast<std::uint64_t>(INT64_MAX)) return std::optional<models::FileCodes>();
  auto r = exec(fmt::format("SELECT {} FROM filecodes WHERE id = $1", kShareColumns), {static_cast<std::int64_t>(id)},
                "models.first filecodes");
  if (!r) return r.error();
  return firstOf<models::FileCodes>(*r, shareAt);
}

Result<bool> PgStore::codeTaken(std::string_view code) {
  if (!pg::storableText(code)) return false;
  auto r =
      exec("SELECT EXISTS (SELECT 1 FROM filecodes WHERE code = $1)", {std::string(code)}, "models.count filecodes");
  if (!r) return r.error();
  return r->boolean(0, 0);
}

Result<bool> PgStore::codeFree(std::string_view code, SysTime now) {
  // A code that cannot be stored is neither taken nor free: codeTaken says false as no row can
  // hold it, and this says false as no share could be given it.
  if (!pg::storableText(code)) return false;
  auto r = exec(
      "SELECT NOT EXISTS (SELECT 1 FROM filecodes WHERE code = $1) AND "
      "NOT EXISTS (SELECT 1 FROM codequarantine WHERE code = $1 AND quarantined_until > $2)",
      {std::string(code), pg::toTimestamp(now)}, "FileService.codeFree");
  if (!r) return r.error();
  return r->boolean(0, 0);
}

// With used_count 2 and expired_count 3 as read, the row becomes 3 and 2. A second caller that
// read the same 2 and 3 then matches nothing. An expired_count of 0 or below is left as it is.
Result<bool> PgStore::countPickup(const models::FileCodes& asRead) {
  // Applies only when nobody counted a pickup since the read: a concurrent
  // update makes this one see the new row, which no longer matches.
  auto r = exec(
      "UPDATE filecodes SET used_count = used_count + 1, "
      "expired_count = CASE WHEN expired_count > 0 THEN expired_count - 1 ELSE expired_count END "
      "WHERE id = $1 AND used_count = $2 AND expired_count = $3",
      {static_cast<std::int64_t>(asRead.ID), asRead.UsedCount, asRead.ExpiredCount}, "FileService.Pickup");
  if (!r) return r.error();
  // False is no failure: the counters have moved on or the share is gone, and the caller's copy is
  // out of date.
  return r->affected() == 1;
}

// Writes each column but the id from rec, the counters included, so rec has to be a complete
// record. An id that matches no row still returns success.
Result<void> PgStore::saveShare(const models::FileCodes& rec) {
  auto params = shareValues(rec);
  params.emplace_back(static_cast<std::int64_t>(rec.ID));
  auto r = exec(
      "UPDATE filecodes SET code = $1, prefix = $2, suffix = $3, uuid_file_name = $4, file_path = $5, size = $6, "
      "text = $7, expired_at = $8, expired_count = $9, used_count = $10, created_at = $11, file_hash = $12, "
      "is_chunked = $13, upload_id = $14, storage = $15, passphrase_hash = $16 WHERE id = $17",
      params, "models.save filecodes");
  if (!r) return r.error();
  return {};
}

Result<void> PgStore::deleteShare(std::uint64_t id) {
  // No row can have such an id, so there is nothing to delete. Deleting an absent share succeeds
  // as well.
  if (id > static_cast<std::uint64_t>(INT64_MAX)) return {};
  auto r = exec("DELETE FROM filecodes WHERE id = $1", {static_cast<std::int64_t>(id)}, "models.delete filecodes");
  if (!r) return r.error();
  return {};
}

Result<SharePage> PgStore::listShares(std::int64_t offset, std::int64_t limit, std::string_view keyword) {
  SharePage out;
  const Value off = offset > 0 ? offset : 0;
  // One connection serves both the count and the page, where two calls of exec could take two.
  // They remain separate statements, so the total may differ from the rows if shares change in
  // between.
  auto lease = pool_->acquire();
  if (!lease) return lease.error();
  pg::Connection& c = **lease;
  if (keyword.empty()) {
    auto n = c.exec("SELECT count(*) FROM filecodes", {}, "models.count filecodes");
    if (!n) return n.error();
    out.total = n->int64(0, 0);
    // A limit of 0 asks for the total alone and saves the second query.
    if (limit == 0) return out;
    auto rows = c.exec(fmt::format("SELECT {} FROM filecodes ORDER BY id DESC LIMIT $1 OFFSET $2", kShareColumns),
                       {limitValue(limit), off}, "models.list filecodes");
    if (!rows) return rows.error();
    out.rows = all<models::FileCodes>(*rows, shareAt);
    return out;
  }
  if (!pg::storableText(keyword)) return out;
  // Not prepared: planned for the pattern at hand, the search takes the
  // trigram indexes whenever they help.
  const std::string where = keywordCondition();
  const std::string pattern = containsPattern(keyword);
  auto n = c.run(fmt::format("SELECT count(*) FROM filecodes WHERE {}", where), {pattern}, "models.count filecodes");
  if (!n) return n.error();
  out.total = n->int64(0, 0);
  if (limit == 0) return out;
  auto rows =
      c.run(fmt::format("SELECT {} FROM filecodes WHERE {} ORDER BY id DESC LIMIT $2 OFFSET $3", kShareColumns, where),
            {pattern, limitValue(limit), off}, "models.list filecodes");
  if (!rows) return rows.error();
  out.rows = all<models::FileCodes>(*rows, shareAt);
  return out;
}

Result<Tally> PgStore::tallyShares(std::optional<SysTime> from, std::optional<SysTime> to) {
  // A missing bound is sent as null, which switches its condition off; given bounds are both
  // inclusive. The casts tell PostgreSQL the type of a parameter that is first used in IS NULL.
  // Summing bigints gives a numeric, hence the cast back to int8, and COALESCE covers the case of
  // no rows.
  auto r = exec(
      "SELECT count(*), COALESCE(sum(size), 0)::int8 FROM filecodes "
      "WHERE ($1::timestamptz IS NULL OR created_at >= $1) AND ($2::timestamptz IS NULL OR created_at <= $2)",
      {from ? Value(pg::toTimestamp(*from)) : Value(nullptr), to ? Value(pg::toTimestamp(*to)) : Value(nullptr)},
      "AdminHandler.Dashboard");
  if (!r) return r.error();
  return Tally{r->int64(0, 0), r->int64(0, 1)};
}

Result<std::vector<DayTally>> PgStore::dailyShares(SysTime since) {
  // The local days are counted here, not by the server, which knows the
  // zone by no name: the first query finds the span of the shares, the
  // second counts them into the local midnights of that span.
  auto span = exec(
      "SELECT "
      "(EXTRACT(EPOCH FROM min(created_at)) * 1000000)::int8, "
      "(EXTRACT(EPOCH FROM max(created_at)) * 1000000)::int8 FROM filecodes WHERE created_at >= $1",
      {pg::toTimestamp(since)}, "AdminHandler.Daily");
  if (!span) return span.error();
  std::vector<DayTally> out;
  // min() over no rows still returns one row, holding null, so this is how "no shares since then"
  // shows.
  if (span->isNull(0, 0)) return out;
  const SysTime first = pg::fromMicros(span->int64(0, 0));
  const SysTime last = pg::fromMicros(span->int64(0, 1));
  std::vector<SysTime> starts;
  std::vector<std::int64_t> bounds;
  // Collects one midnight per local day in ascending order, as width_bucket needs. Shares on 1 and
  // 3 March give the midnights of 1, 2 and 3 March.
  for (SysTime day = localDayStart(first); day <= last;) {
    starts.push_back(day);
    bounds.push_back(pg::toTimestamp(day).micros);
    const SysTime next = localDayStart(day, 1);
    // Ends the loop if the step does not move forward, for instance when mktime fails and returns
    // -1; without this the loop would not end.
    if (next <= day) break;
    day = next;
  }
  auto rows = exec(
      "SELECT width_bucket((EXTRACT(EPOCH FROM created_at) * 1000000)::int8, $2::int8[]) AS day, count(*), "
      "COALESCE(sum(size), 0)::int8 FROM filecodes WHERE created_at >= $1 GROUP BY day ORDER BY day",
      {pg::toTimestamp(since), intArray(bounds)}, "AdminHandler.Daily");
  if (!rows) return rows.error();
  for (int i = 0; i < rows->size(); ++i) {
    const std::int64_t bucket = rows->int64(i, 0);  // 1 for the first day
    // Bucket 0 means earlier than the first midnight, which a share added between the two queries
    // can produce. It would index the vector at -1.
    if (bucket < 1 || bucket > static_cast<std::int64_t>(starts.size())) continue;
    // Bucket 1 is starts[0]. In the March example buckets 1 and 3 come back and 2 March gets no
    // entry, because GROUP BY yields no row for a day without shares.
    out.push_back(DayTally{localDate(starts[static_cast<size_t>(bucket - 1)]), rows->int64(i, 1), rows->int64(i, 2)});
  }
  return out;
}

// Pages by id: the caller passes the last id it saw as afterId, so deleting the rows of one page
// does not shift the next. An expiry equal to now does not count as passed yet.
Result<std::vector<StoredFileRef>> PgStore::expiredShares(SysTime now, std::int64_t afterId, std::int64_t limit) {
  auto r = exec(
      "SELECT id, code, file_path, uuid_file_name, storage FROM filecodes WHERE expired_at IS NOT NULL "
      "AND expired_at < $1 AND id > $2 ORDER BY id LIMIT $3",
      {pg::toTimestamp(now), afterId, limitValue(limit)}, "tasks.cleanExpiredFiles");
  if (!r) return r.error();
  return all<StoredFileRef>(*r, [](const pg::Rows& rows, int i) {
    return StoredFileRef{rows.int64(i, 0), text(rows, i, 1), text(rows, i, 2), text(rows, i, 3), text(rows, i, 4)};
  });
}

Result<void> PgStore::deleteShares(const std::vector<std::int64_t>& ids) {
  if (ids.empty()) return {};
  auto r = exec("DELETE FROM filecodes WHERE id = ANY ($1::int8[])", {intArray(ids)}, "tasks.cleanExpiredFiles");
  if (!r) return r.error();
  return {};
}

// Folder and name must match within the same row. Text that PostgreSQL cannot store is in no row,
// so such a file counts as not referenced.
Result<bool> PgStore::fileReferenced(std::string_view filePath, std::string_view uuidFileName) {
  if (!pg::storableText(filePath) || !pg::storableText(uuidFileName)) return false;
  auto r = exec("SELECT EXISTS (SELECT 1 FROM filecodes WHERE file_path = $1 AND uuid_file_name = $2)",
                {std::string(filePath), std::string(uuidFileName)}, "tasks.cleanLeftovers");
  if (!r) return r.error();
  return r->boolean(0, 0);
}

// ---- Code quarantine ----

Result<void> PgStore::quarantineCodes(const std::vector<std::string>& codes, SysTime until) {
  // One statement for a whole batch of the sweep; each code once, as an
  // upsert may touch a row only once.
  std::set<std::string_view> unique;
  for (const auto& code : codes)
    if (pg::storableText(code)) unique.insert(code);
  // Nothing left to write, either because the batch was empty or because no code in it can be
  // stored.
  if (unique.empty()) return {};
  // A code already in quarantine takes the new end time even if it is earlier than the old one.
  // The set holds views into codes, which stay valid until textArray has copied them.
  auto r = exec(
      "INSERT INTO codequarantine (code, quarantined_until) SELECT unnest($1::text[]), $2 "
      "ON CONFLICT (code) DO UPDATE SET quarantined_until = EXCLUDED.quarantined_until",
      {textArray(unique), pg::toTimestamp(until)}, "FileService.quarantine");
  if (!r) return r.error();
  return {};
}

Result<bool> PgStore::codeQuarantined(std::string_view code, SysTime now) {
  if (!pg::storableText(code)) return false;
  // Compares the end time instead of merely looking for a row, since a row that has run out stays
  // until endQuarantines removes it.
  auto r = exec("SELECT EXISTS (SELECT 1 FROM codequarantine WHERE code = $1 AND quarantined_until > $2)",
                {std::string(code), pg::toTimestamp(now)}, "FileService.codeQuarantined");
  if (!r) return r.error();
  return r->boolean(0, 0);
}

Result<void> PgStore::endQuarantines(SysTime now) {
  // The exact opposite of the "later than now" test in codeFree and codeQuarantined, so removing
  // these rows changes neither answer for this time or a later one.
  auto r = exec("DELETE FROM codequarantine WHERE quarantined_until <= $1", {pg::toTimestamp(now)},
                "tasks.cleanExpiredFiles");
  if (!r) return r.error();
  return {};
}

// ---- Upload sessions and chunks ----

Result<std::optional<models::UploadChunk>> PgStore::session(std::string_view uploadId) {
  // -1 is the index reserved for the session's own row; real chunks count from 0.
  return chunkRow(uploadId, -1);
}

// Finds a session for the same content by hash, size and name together. If several match, the one
// with the lowest id is returned, so repeated calls agree while it exists.
Result<std::optional<models::UploadChunk>> PgStore::sessionFor(std::string_view hash, std::int64_t size,
                                                               std::string_view name) {
  if (!pg::storableText(hash) || !pg::storableText(name)) return std::optional<models::UploadChunk>();
  auto r = exec(fmt::format("SELECT {} FROM uploadchunk WHERE chunk_hash = $1 AND chunk_index = -1 AND file_size = $2 "
                            "AND file_name = $3 ORDER BY id LIMIT 1",
                            kChunkColumns),
                {std::string(hash), size, std::string(name)}, "models.first uploadchunk");
  if (!r) return r.error();
  return firstOf<models::UploadChunk>(*r, chunkAt);
}

// The chunk index is stored as the caller set it and must be -1, or session and the other session
// queries will not find the row. The unique index on upload_id and chunk_index makes a second
// session row with the same upload id fail.
Result<void> PgStore::insertSession(models::UploadChunk& session, const Clock& clock) {
  if (session.CreatedAt.isZero()) session.CreatedAt = models::localDateTime(clock.now());
  auto r = exec(
      "INSERT INTO uploadchunk (upload_id, chunk_index, chunk_hash, total_chunks, file_size, chunk_size, file_name, "
      "created_at, completed, storage, store_state, part_tag, client) "
      "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13) RETURNING id",
      chunkValues(session), "models.insert uploadchunk");
  if (!r) return r.error();
  session.ID = static_cast<std::uint64_t>(r->int64(0, 0));
  return {};
}

Result<std::optional<models::UploadChunk>> PgStore::chunkRow(std::string_view uploadId, std::int64_t index) {
  if (!pg::storableText(uploadId)) return std::optional<models::UploadChunk>();
  auto r = exec(fmt::format("SELECT {} FROM uploadchunk WHERE upload_id = $1 AND chunk_index = $2 ORDER BY id LIMIT 1",
                            kChunkColumns),
                {std::string(uploadId), index}, "models.first uploadchunk");
  if (!r) return r.error();
  return firstOf<models::UploadChunk>(*r, chunkAt);
}

Result<void> PgStore::recordChunk(const models::UploadChunk& s, std::int64_t index, std::string_view digest,
                                  std::string_view tag, const Clock& clock) {
  // The chunk's row repeats the session's sizes, name and storage, while client and store_state
  // keep their defaults. When the chunk already has a row, only the digest, tag and completed flag
  // change, so its id and creation time stay those of the first arrival.
  models::UploadChunk row;
  row.UploadID = s.UploadID;
  row.ChunkIndex = index;
  row.ChunkHash = std::string(digest);
  row.TotalChunks = s.TotalChunks;
  row.FileSize = s.FileSize;
  row.ChunkSize = s.ChunkSize;
  row.FileName = s.FileName;
  row.CreatedAt = models::localDateTime(clock.now());
  row.Completed = true;
  row.Storage = s.Storage;
  row.PartTag = std::string(tag);
  // A chunk recorded again keeps its row and takes the new digest and tag.
  auto r = exec(
      "INSERT INTO uploadchunk (upload_id, chunk_index, chunk_hash, total_chunks, file_size, chunk_size, file_name, "
      "created_at, completed, storage, store_state, part_tag, client) "
      "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13) "
      "ON CONFLICT (upload_id, chunk_index) DO UPDATE SET chunk_hash = EXCLUDED.chunk_hash, "
      "part_tag = EXCLUDED.part_tag, completed = true",
      chunkValues(row), "ChunkService.UploadChunk");
  if (!r) return r.error();
  return {};
}

Result<std::vector<std::int64_t>> PgStore::receivedChunks(std::string_view uploadId) {
  if (!pg::storableText(uploadId)) return std::vector<std::int64_t>();
  // The test for 0 and above leaves out the session's own row. After chunks 0, 1 and 3 the result
  // is {0, 1, 3}, and the gap shows that 2 is still to come.
  auto r = exec(
      "SELECT chunk_index FROM uploadchunk WHERE upload_id = $1 AND completed AND chunk_index >= 0 "
      "ORDER BY chunk_index",
      {std::string(uploadId)}, "ChunkService.receivedChunks");
  if (!r) return r.error();
  return all<std::int64_t>(*r, [](const pg::Rows& rows, int i) { return rows.int64(i, 0); });
}

Result<std::vector<models::UploadChunk>> PgStore::chunkRows(std::string_view uploadId) {
  if (!pg::storableText(uploadId)) return std::vector<models::UploadChunk>();
  auto r = exec(fmt::format("SELECT {} FROM uploadchunk WHERE upload_id = $1 AND completed AND chunk_index >= 0 "
                            "ORDER BY chunk_index",
                            kChunkColumns),
                {std::string(uploadId)}, "ChunkService.chunkRows");
  if (!r) return r.error();
  return all<models::UploadChunk>(*r, chunkAt);
}

Result<void> PgStore::forgetChunk(std::string_view uploadId, std::int64_t index) {
  if (!pg::storableText(uploadId)) return {};
  // The extra test on chunk_index makes a call with -1 delete nothing; without it the session row
  // itself would go.
  auto r = exec("DELETE FROM uploadchunk WHERE upload_id = $1 AND chunk_index = $2 AND chunk_index >= 0",
                {std::string(uploadId), index}, "models.delete uploadchunk");
  if (!r) return r.error();
  return {};
}

Result<void> PgStore::deleteUpload(std::string_view uploadId) {
  if (!pg::storableText(uploadId)) return {};
  // Takes the session row and its chunk rows in one statement, so no reader sees chunks left
  // without their session.
  auto r = exec("DELETE FROM uploadchunk WHERE upload_id = $1", {std::string(uploadId)}, "models.delete uploadchunk");
  if (!r) return r.error();
  return {};
}

Result<std::vector<models::UploadChunk>> PgStore::sessionsBefore(SysTime cutoff) {
  // Only the age of the session row counts. Chunks that arrived later do not extend it.
  auto r = exec(
      fmt::format("SELECT {} FROM uploadchunk WHERE chunk_index = -1 AND created_at < $1 ORDER BY id", kChunkColumns),
      {pg::toTimestamp(cutoff)}, "models.list uploadchunk");
  if (!r) return r.error();
  return all<models::UploadChunk>(*r, chunkAt);
}

Result<std::vector<models::UploadChunk>> PgStore::allSessions() {
  auto r = exec(fmt::format("SELECT {} FROM uploadchunk WHERE chunk_index = -1 ORDER BY id", kChunkColumns), {},
                "models.list uploadchunk");
  if (!r) return r.error();
  return all<models::UploadChunk>(*r, chunkAt);
}

Result<std::int64_t> PgStore::countSessions(std::optional<std::string_view> client) {
  // An absent client means all sessions; a client given as an empty string counts just the rows
  // stored with an empty client.
  if (client && !pg::storableText(*client)) return 0;
  auto r = client ? exec("SELECT count(*) FROM uploadchunk WHERE chunk_index = -1 AND client = $1",
                         {std::string(*client)}, "ChunkService.countSessions")
                  : exec("SELECT count(*) FROM uploadchunk WHERE chunk_index = -1", {}, "ChunkService.countSessions");
  if (!r) return r.error();
  return r->int64(0, 0);
}

// ---- Bytes stored per client address and day ----

Result<std::int64_t> PgStore::uploadedBytes(std::string_view address, std::string_view day) {
  if (!pg::storableText(address)) return 0;
  auto r = exec("SELECT bytes FROM uploadbytes WHERE address = $1 AND day = $2",
                {std::string(address), std::string(day)}, "UploadBudget.uploaded");
  if (!r) return r.error();
  // A row exists only once something was charged that day, so a missing one means 0 bytes.
  return r->size() == 0 ? 0 : r->int64(0, 0);
}

Result<bool> PgStore::chargeUpload(std::string_view address, std::string_view day, std::int64_t bytes,
                                   std::int64_t limit) {
  // Needed because the limit in the statement below guards only the update of an existing row; the
  // first charge of a day is a plain insert. A negative limit means no limit.
  if (limit >= 0 && bytes > limit) return false;
  if (!pg::storableText(address)) return false;
  // With 70 stored and a limit of 100, charging 30 gives 100 and passes, while 31 would give 101,
  // so the row stays at 70. Test and addition share one statement, so simultaneous charges cannot
  // pass the limit together.
  auto r = exec(
      "INSERT INTO uploadbytes (address, day, bytes) VALUES ($1, $2, $3) ON CONFLICT (address, day) DO UPDATE SET "
      "bytes = uploadbytes.bytes + EXCLUDED.bytes WHERE $4 < 0 OR uploadbytes.bytes + EXCLUDED.bytes <= $4",
      {std::string(address), std::string(day), bytes, limit}, "UploadBudget.charge");
  if (!r) return r.error();
  // No affected row means that the limit turned the charge down and nothing was added.
  return r->affected() == 1;
}

Result<void> PgStore::refundUpload(std::string_view address, std::string_view day, std::int64_t bytes) {
  if (!pg::storableText(address)) return {};
  // Stops at 0, so refunding 50 from 20 leaves 0. Being an update, it creates no row for a day
  // that has none.
  auto r = exec("UPDATE uploadbytes SET bytes = GREATEST(bytes - $1, 0) WHERE address = $2 AND day = $3",
                {bytes, std::string(address), std::string(day)}, "UploadBudget.refund");
  if (!r) return r.error();
  return {};
}

Result<void> PgStore::forgetUploadDays(std::string_view before) {
  // The days are compared as text, which follows the calendar as long as they are written with
  // zero padding, year first.
  auto r = exec("DELETE FROM uploadbytes WHERE day < $1", {std::string(before)}, "tasks.cleanIncompleteUploads");
  if (!r) return r.error();
  return {};
}

// ---- Key-value rows ----

Result<std::optional<std::string>> PgStore::value(std::string_view key) {
  if (!pg::storableText(key)) return std::optional<std::string>();
  auto r = exec("SELECT value FROM keyvalue WHERE key = $1 ORDER BY id LIMIT 1", {std::string(key)},
                "models.first keyvalue");
  if (!r) return r.error();
  // An absent key gives an empty optional, which callers can tell apart from a key stored with an
  // empty value.
  if (r->size() == 0) return std::optional<std::string>();
  return std::optional<std::string>(text(*r, 0, 0));
}

Result<void> PgStore::putValue(std::string_view key, std::string_view value, const Clock& clock) {
  // Overwriting a key changes only its value; created_at stays that of the first write.
  auto r = exec(
      "INSERT INTO keyvalue (key, value, created_at) VALUES ($1, $2, $3) "
      "ON CONFLICT (key) DO UPDATE SET value = EXCLUDED.value",
      {std::string(key), std::string(value), pg::toTimestamp(clock.now())}, "models.keyvalue");
  if (!r) return r.error();
  return {};
}

// ---- Coordination ----

Result<std::unique_ptr<Lock>> PgStore::take(std::string_view name, bool wait) {
  // Each lock gets a connection of its own, so two callers in one process exclude each other as
  // two instances do. On a shared session PostgreSQL would grant the second request at once.
  auto lease = locks_->acquire();
  if (!lease) return lease.error();
  const std::int64_t key = lockKey(name);
  auto r = (*lease)->exec(wait ? "SELECT pg_advisory_lock($1)" : "SELECT pg_try_advisory_lock($1)", {key},
                          wait ? "store.lock" : "store.tryLock");
  if (!r) {
    // After an error it is unknown whether the server granted the lock. Closing the connection
    // ends the session and with it any lock it holds.
    lease->discard();
    return r.error();
  }
  // Success with a null pointer means that somebody else holds the lock, as opposed to an error.
  // The boolean is read only for the try form, as pg_advisory_lock returns void.
  if (!wait && !r->boolean(0, 0)) return std::unique_ptr<Lock>();
  // The lease moves into the lock object, which keeps the session, and so the lock, until the
  // caller destroys it.
  return std::unique_ptr<Lock>(std::make_unique<AdvisoryLock>(std::move(lease.value()), key));
}

Result<std::unique_ptr<Lock>> PgStore::tryLock(std::string_view name) { return take(name, false); }

Result<std::unique_ptr<Lock>> PgStore::lock(std::string_view name) { return take(name, true); }

}  // namespace stowly::store
