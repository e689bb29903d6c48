// The records' methods and the generic operations of the data layer.
#include <fmt/format.h>

#include "models/models.hpp"
#include "models/tables.hpp"

namespace stowly::models {

namespace {

db::Param timeValue(const DateTime& t) { return formatDbTime(t); }

// NULL and text that parseDbTime refuses both become the zero DateTime, so a bad value does not
// fail the whole read.
DateTime readTime(const db::Row& row, size_t i) {
  if (row.isNull(i)) return DateTime{};
  auto t = parseDbTime(row.getText(i));
  return t ? *t : DateTime{};
}

// Here NULL and unreadable text both give nullopt, which IsExpired takes as having no expiry date.
std::optional<DateTime> readOptionalTime(const db::Row& row, size_t i) {
  if (row.isNull(i)) return std::nullopt;
  return parseDbTime(row.getText(i));
}

std::int64_t boolValue(bool b) { return b ? 1 : 0; }

}  // namespace

// Without ExpiredAt the record does not expire, whatever its count. With it, a count of zero or
// more decides alone and the date is ignored: 3 is still valid, 0 is expired. Only a negative
// count leaves the decision to the clock.
bool FileCodes::IsExpired(SysTime now) const {
  if (!ExpiredAt) return false;
  if (ExpiredCount >= 0) return ExpiredCount <= 0;
  return now > ExpiredAt->time;
}

// An unset expiry is written as null, and an empty Storage is shown as "local", so readers of the
// JSON need not know that both spellings mean the data root.
json::Value FileCodes::toJson() const {
  return json::Record{
      {"id", ID},
      {"code", Code},
      {"prefix", Prefix},
      {"suffix", Suffix},
      {"uuid_file_name", UUIDFileName},
      {"file_path", FilePath},
      {"size", Size},
      {"text", Text},
      {"expired_at", ExpiredAt ? json::Value(formatRfc3339(*ExpiredAt)) : json::Value(nullptr)},
      {"expired_count", ExpiredCount},
      {"used_count", UsedCount},
      {"created_at", formatRfc3339(CreatedAt)},
      {"file_hash", FileHash},
      {"is_chunked", IsChunked},
      {"upload_id", UploadID},
      {"storage", Storage.empty() ? std::string("local") : Storage},
      {"has_passphrase", !PassphraseHash.empty()},
  };
}

namespace detail {

// The order must match the table's columns from index 1 on, because insert and save build their
// SQL from that list and bind these values by position. The id is left out: insert gets it from
// the database and save appends it last. A new column has to be added to the table, here and in
// fromRow together.
std::vector<db::Param> Mapping<FileCodes>::values(const FileCodes& r) {
  return {r.Code,
          r.Prefix,
          r.Suffix,
          r.UUIDFileName,
          r.FilePath,
          r.Size,
          r.Text,
          r.ExpiredAt ? timeValue(*r.ExpiredAt) : db::Param(nullptr),
          r.ExpiredCount,
          r.UsedCount,
          timeValue(r.CreatedAt),
          r.FileHash,
          boolValue(r.IsChunked),
          r.UploadID,
          r.Storage,
          r.PassphraseHash};
}

// The indexes are positions in the column list of selectSql, with id at 0, so each field sits one
// higher than in values: Size is at index 5 there and at 6 here.
FileCodes Mapping<FileCodes>::fromRow(const db::Row& row) {
  FileCodes r;
  r.ID = static_cast<std::uint64_t>(row.getInt(0));
  r.Code = row.getText(1);
  r.Prefix = row.getText(2);
  r.Suffix = row.getText(3);
  r.UUIDFileName = row.getText(4);
  r.FilePath = row.getText(5);
  r.Size = row.getInt(6);
  r.Text = row.getText(7);
  r.ExpiredAt = readOptionalTime(row, 8);
  r.ExpiredCount = row.getInt(9);
  r.UsedCount = row.getInt(10);
  r.CreatedAt = readTime(row, 11);
  r.FileHash = row.getText(12);
  r.IsChunked = row.getInt(13) != 0;
  r.UploadID = row.getText(14);
  r.Storage = row.getText(15);
  r.PassphraseHash = row.getText(16);
  return r;
}

// Same contract as for FileCodes: column order, no id. Session rows and chunk rows share this one
// layout, so fields that concern only one kind are written for the other too.
std::vector<db::Param> Mapping<UploadChunk>::values(const UploadChunk& r) {
  return {r.UploadID,
          r.ChunkIndex,
          r.ChunkHash,
          r.TotalChunks,
          r.FileSize,
          r.ChunkSize,
          r.FileName,
          timeValue(r.CreatedAt),
          boolValue(r.Completed),
          r.Storage,
          r.StoreState,
          r.PartTag,
          r.Client};
}

UploadChunk Mapping<UploadChunk>::fromRow(const db::Row& row) {
  UploadChunk r;
  r.ID = static_cast<std::uint64_t>(row.getInt(0));
  r.UploadID = row.getText(1);
  r.ChunkIndex = row.getInt(2);
  r.ChunkHash = row.getText(3);
  r.TotalChunks = row.getInt(4);
  r.FileSize = row.getInt(5);
  r.ChunkSize = row.getInt(6);
  r.FileName = row.getText(7);
  r.CreatedAt = readTime(row, 8);
  r.Completed = row.getInt(9) != 0;
  r.Storage = row.getText(10);
  r.StoreState = row.getText(11);
  r.PartTag = row.getText(12);
  r.Client = row.getText(13);
  return r;
}

// These three values pair with columns 1 to 3 of the table, read back by fromRow below.
std::vector<db::Param> Mapping<KeyValue>::values(const KeyValue& r) { return {r.Key, r.Value, timeValue(r.CreatedAt)}; }

KeyValue Mapping<KeyValue>::fromRow(const db::Row& row) {
  KeyValue r;
  r.ID = static_cast<std::uint64_t>(row.getInt(0));
  r.Key = row.getText(1);
  r.Value = row.getText(2);
  r.CreatedAt = readTime(row, 3);
  return r;
}

}  // namespace detail

namespace {

template <class T>
const detail::TableDef& tableOf() {
  return detail::Mapping<T>::table();
}

// Names the operation for the database layer and its log, such as "models.first filecodes".
template <class T>
std::string place(const char* op) {
  return fmt::format("models.{} {}", op, tableOf<T>().name);
}

// "SELECT `id`,`code`,... FROM `filecodes`"
template <class T>
const std::string& selectSql() {
  // Built on the first call for each record type and then reused; initialisation of a local static
  // is thread-safe. Naming the columns, rather than using "*", fixes the order that fromRow relies
  // on, even if the database holds them in another order.
  static const std::string sql = [] {
    const auto& t = tableOf<T>();
    std::string s = "SELECT ";
    for (size_t i = 0; i < t.columns.size(); ++i) {
      if (i) s += ",";
      s += fmt::format("`{}`", t.columns[i].name);
    }
    return s + fmt::format(" FROM `{}`", t.name);
  }();
  return sql;
}

// The leading space lets the result be appended straight after a table name, and an empty
// condition adds nothing, so the statement covers the whole table.
std::string whereSql(std::string_view where) { return where.empty() ? "" : fmt::format(" WHERE {}", where); }

template <class T>
Result<std::vector<T>> readAll(db::Database& db, const std::string& sql, const std::vector<db::Param>& params,
                               const std::string& placeName) {
  std::vector<T> out;
  auto r = db.each(
      sql, params,
      [&](const db::Row& row) {
        out.push_back(detail::Mapping<T>::fromRow(row));
        return true;
      },
      placeName);
  // A failure discards the rows collected so far; callers get a complete list or an error.
  if (!r) return r.error();
  return out;
}

}  // namespace

template <class T>
Result<void> insert(db::Database& db, T& rec, const Clock& clock) {
  // Changes the caller's record as well, and the filled-in time stays there even if the insert
  // then fails.
  if (rec.CreatedAt.isZero()) rec.CreatedAt = localDateTime(clock.now());
  static const std::string sql = [] {
    const auto& t = tableOf<T>();
    std::string cols, marks;
    // Starts at 1 to skip id. Each further column adds one name and one mark, so a record with
    // three values needs "?,?,?".
    for (size_t i = 1; i < t.columns.size(); ++i) {
      if (i > 1) {
        cols += ",";
        marks += ",";
      }
      cols += fmt::format("`{}`", t.columns[i].name);
      marks += "?";
    }
    return fmt::format("INSERT INTO `{}` ({}) VALUES ({})", t.name, cols, marks);
  }();
  auto r = db.exec(sql, detail::Mapping<T>::values(rec), place<T>("insert"));
  if (!r) return r.error();
  // Reached only after a successful insert; on failure the caller's ID stays as it was.
  rec.ID = static_cast<std::uint64_t>(r->lastInsertId);
  return {};
}

template <class T>
Result<T> first(db::Database& db, std::string_view where, const std::vector<db::Param>& params) {
  std::string sql = selectSql<T>() + whereSql(where) + fmt::format(" ORDER BY `{}`.`id` LIMIT 1", tableOf<T>().name);
  // Taken before the read so that the "record not found" entry below can report how long the
  // search took.
  auto start = std::chrono::steady_clock::now();
  auto rows = readAll<T>(db, sql, params, place<T>("first"));
  if (!rows) return rows.error();
  // An empty result is no error to readAll, so it is logged and turned into NotFound here. That
  // lets callers tell a missing record from a database failure, which is returned above unchanged.
  if (rows->empty()) {
    db::logStatement(place<T>("first"), "record not found", sql, params, std::chrono::steady_clock::now() - start, 0);
    return makeError(ErrorKind::NotFound, "record not found");
  }
  return std::move(rows->front());
}

template <class T>
Result<std::vector<T>> list(db::Database& db, std::string_view where, const std::vector<db::Param>& params,
                            std::string_view order, std::int64_t limit, std::int64_t offset) {
  std::string sql = selectSql<T>() + whereSql(where);
  if (!order.empty()) sql += fmt::format(" ORDER BY {}", order);
  // A copy, because the limit and offset are bound as well. They must follow the condition's
  // values, since the placeholders are filled from left to right.
  std::vector<db::Param> args = params;
  // An offset needs a LIMIT clause before it, so one is added even when no limit was asked for:
  // limit -1 with offset 20 binds -1 and 20. A limit of 0 is a real limit and returns no rows.
  if (limit >= 0 || offset > 0) {
    sql += " LIMIT ?";
    args.emplace_back(limit >= 0 ? limit : std::int64_t{-1});
  }
  if (offset > 0) {
    sql += " OFFSET ?";
    args.emplace_back(offset);
  }
  return readAll<T>(db, sql, args, place<T>("list"));
}

template <class T>
Result<std::int64_t> count(db::Database& db, std::string_view where, const std::vector<db::Param>& params) {
  auto rows = db.query(fmt::format("SELECT count(*) FROM `{}`{}", tableOf<T>().name, whereSql(where)), params,
                       place<T>("count"));
  if (!rows) return rows.error();
  // count(*) without grouping yields exactly one row, even when nothing matches, so the first row
  // is there whenever the query succeeded.
  return rows->at(0).getInt(0);
}

// Overwrites all columns but id with what rec holds, CreatedAt included, so pass a fully loaded
// record, such as one from first, and not one with only the changed fields set.
template <class T>
Result<void> save(db::Database& db, const T& rec) {
  static const std::string sql = [] {
    const auto& t = tableOf<T>();
    std::string sets;
    for (size_t i = 1; i < t.columns.size(); ++i) {
      if (i > 1) sets += ",";
      sets += fmt::format("`{}`=?", t.columns[i].name);
    }
    return fmt::format("UPDATE `{}` SET {} WHERE `id` = ?", t.name, sets);
  }();
  auto args = detail::Mapping<T>::values(rec);
  // The id fills the last placeholder, the one in the WHERE clause, so it has to come after all
  // the column values.
  args.emplace_back(static_cast<std::int64_t>(rec.ID));
  auto r = db.exec(sql, args, place<T>("save"));
  if (!r) return r.error();
  return {};
}

template <class T>
Result<std::int64_t> deleteWhere(db::Database& db, std::string_view where, const std::vector<db::Param>& params) {
  // A delete without a condition would empty the table; no caller means that.
  if (where.empty()) return makeError("WHERE conditions required");
  auto r = db.exec(fmt::format("DELETE FROM `{}` WHERE {}", tableOf<T>().name, where), params, place<T>("delete"));
  if (!r) return r.error();
  // The number of rows removed; zero is a success and means that nothing matched.
  return r->changes;
}

// The templates' bodies are in this source file, so other files can link only against the
// instantiations made here. A further record type needs its Mapping and a line below; without that
// line its callers compile but do not link.
#define STOWLY_INSTANTIATE(T)                                                                             \
  template Result<void> insert<T>(db::Database&, T&, const Clock&);                                       \
  template Result<T> first<T>(db::Database&, std::string_view, const std::vector<db::Param>&);            \
  template Result<std::vector<T>> list<T>(db::Database&, std::string_view, const std::vector<db::Param>&, \
                                          std::string_view, std::int64_t, std::int64_t);                  \
  template Result<std::int64_t> count<T>(db::Database&, std::string_view, const std::vector<db::Param>&); \
  template Result<void> save<T>(db::Database&, const T&);                                                 \
  template Result<std::int64_t> deleteWhere<T>(db::Database&, std::string_view, const std::vector<db::Param>&);

STOWLY_INSTANTIATE(FileCodes)
STOWLY_INSTANTIATE(UploadChunk)
STOWLY_INSTANTIATE(KeyValue)

#undef STOWLY_INSTANTIATE

}  // namespace stowly::models
