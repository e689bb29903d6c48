// Creating the tables and bringing older files up to date.
#include <fmt/format.h>

#include <set>

#include "models/tables.hpp"

namespace stowly::models {

namespace detail {

// Four static table descriptions drive the migration: migrate() hands each to migrateTable(),
// which compares it with what SQLite's own catalogue reports and creates the table or adds the
// missing columns and index. The search index comes last, because its triggers and its first fill
// read columns of filecodes. The first error ends the run and goes back to the caller. Since each
// step looks at what exists before it acts, a later run picks up where a failed one stopped.
const TableDef& fileCodesTable() {
  // Built on the first call and kept for the program's life, so migrate() may hold its address.
  // Only column names are compared with an existing table: a column added here reaches older
  // files, a changed type or constraint does not. The last three values describe the index, here a
  // unique one, so two rows cannot share a code.
  static const TableDef t{"filecodes",
                          {{"id", "integer", "PRIMARY KEY AUTOINCREMENT"},
                           {"code", "text", "NOT NULL"},
                           {"prefix", "text", "DEFAULT ''"},
                           {"suffix", "text", "DEFAULT ''"},
                           {"uuid_file_name", "text", ""},
                           {"file_path", "text", ""},
                           {"size", "integer", "DEFAULT 0"},
                           {"text", "text", ""},
                           {"expired_at", "datetime", ""},
                           {"expired_count", "integer", "DEFAULT 0"},
                           {"used_count", "integer", "DEFAULT 0"},
                           {"created_at", "datetime", ""},
                           {"file_hash", "text", ""},
                           {"is_chunked", "numeric", "DEFAULT false"},
                           {"upload_id", "text", ""},
                           {"storage", "text", "DEFAULT ''"},
                           {"passphrase_hash", "text", "DEFAULT ''"}},
                          "idx_filecodes_code",
                          "code",
                          true};
  return t;
}

const TableDef& uploadChunkTable() {
  // The index is not unique, because a session row and its chunk rows carry the same upload_id.
  static const TableDef t{"uploadchunk",
                          {{"id", "integer", "PRIMARY KEY AUTOINCREMENT"},
                           {"upload_id", "text", "NOT NULL"},
                           {"chunk_index", "integer", "NOT NULL"},
                           {"chunk_hash", "text", "NOT NULL"},
                           {"total_chunks", "integer", "NOT NULL"},
                           {"file_size", "integer", "NOT NULL"},
                           {"chunk_size", "integer", "NOT NULL"},
                           {"file_name", "text", "NOT NULL"},
                           {"created_at", "datetime", ""},
                           {"completed", "numeric", "NOT NULL DEFAULT false"},
                           {"storage", "text", "DEFAULT ''"},
                           {"store_state", "text", "DEFAULT ''"},
                           {"part_tag", "text", "DEFAULT ''"},
                           {"client", "text", "DEFAULT ''"}},
                          "idx_uploadchunk_upload_id",
                          "upload_id",
                          false};
  return t;
}

const TableDef& keyValueTable() {
  static const TableDef t{"keyvalue",
                          {{"id", "integer", "PRIMARY KEY AUTOINCREMENT"},
                           {"key", "text", "NOT NULL"},
                           {"value", "text", ""},
                           {"created_at", "datetime", ""}},
                          "idx_keyvalue_key",
                          "key",
                          true};
  return t;
}

const TableDef& codeQuarantineTable() {
  // The unique index allows one row per code, so a code has a single quarantine end.
  static const TableDef t{"codequarantine",
                          {{"id", "integer", "PRIMARY KEY AUTOINCREMENT"},
                           {"code", "text", "NOT NULL"},
                           {"quarantined_until", "datetime", "NOT NULL"}},
                          "idx_codequarantine_code",
                          "code",
                          true};
  return t;
}

}  // namespace detail

namespace {

using detail::ColumnDef;
using detail::TableDef;

// With adding false the text goes into CREATE TABLE, with true into ALTER TABLE. For upload_id
// that gives "`upload_id` text NOT NULL" and "`upload_id` text". Only a constraint that is exactly
// "NOT NULL" is dropped; "NOT NULL DEFAULT false" stays, since its default fills the existing
// rows.
std::string columnSql(const ColumnDef& c, bool adding) {
  std::string constraint = c.constraint;
  // Rows already in the table receive NULL for an added column that has no
  // default, so NOT NULL cannot hold for them.
  if (adding && constraint == "NOT NULL") constraint.clear();
  std::string out = fmt::format("`{}` {}", c.name, c.type);
  if (!constraint.empty()) out += " " + constraint;
  return out;
}

// Has no IF NOT EXISTS, so callers must know the index is missing. A unique index over a column
// that already holds duplicates fails, and that error ends the migration.
Result<void> createIndex(db::Database& db, const TableDef& t) {
  auto r = db.exec(fmt::format("CREATE {}INDEX `{}` ON `{}`(`{}`)", t.uniqueIndex ? "UNIQUE " : "", t.indexName, t.name,
                               t.indexColumn),
                   {}, "models.migrate");
  if (!r) return r.error();
  return {};
}

Result<void> migrateTable(db::Database& db, const TableDef& t) {
  const char* place = "models.migrate";
  auto exists =
      db.query("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ?", {std::string(t.name)}, place);
  if (!exists) return exists.error();
  // count(*) yields one row even when nothing matches, so at(0) exists once the query has
  // succeeded.
  if (exists->at(0).getInt(0) == 0) {
    std::string sql = fmt::format("CREATE TABLE `{}` (", t.name);
    for (size_t i = 0; i < t.columns.size(); ++i) {
      if (i) sql += ",";
      sql += columnSql(t.columns[i], false);
    }
    sql += ")";
    auto created = db.exec(sql, {}, place);
    if (!created) return created.error();
    // A new table has every column already, so the comparison below is skipped.
    return createIndex(db, t);
  }

  auto cols = db.query("SELECT name FROM pragma_table_info(?)", {std::string(t.name)}, place);
  if (!cols) return cols.error();
  std::set<std::string> have;
  for (auto& row : *cols) have.insert(row.getText(0));
  // Columns found in the file but not listed here are left alone. An uploadchunk table without
  // client gets "ADD COLUMN `client` text DEFAULT ''", and its old rows then read as ''.
  for (auto& c : t.columns) {
    if (have.count(c.name)) continue;
    auto added = db.exec(fmt::format("ALTER TABLE `{}` ADD COLUMN {}", t.name, columnSql(c, true)), {}, place);
    if (!added) return added.error();
  }

  // Looked up after the columns, as the indexed column may just have been added. The match is by
  // name, so a changed definition under the same name is not rebuilt.
  auto index = db.query("SELECT count(*) FROM sqlite_master WHERE type = 'index' AND tbl_name = ? AND name = ?",
                        {std::string(t.name), std::string(t.indexName)}, place);
  if (!index) return index.error();
  if (index->at(0).getInt(0) == 0) return createIndex(db, t);
  return {};
}

// The name (prefix and suffix together) and the code of every share in an
// FTS5 trigram index, which finds a substring without reading every row.
// The index holds them with ASCII letters lowered (SQLite's lower() folds
// nothing else) and compares trigrams exactly: a phrase match is then the
// same as the ASCII-case-insensitive LIKE the search has always been, so
// the index alone can count and page the matches. Triggers keep it in step
// with the table. A database from before it, or with the earlier index
// (which folded case the Unicode way, so that "kelvin" found a name written
// with the Kelvin sign), gets it built from the rows it holds.
Result<void> migrateSearchIndex(db::Database& db) {
  const char* place = "models.migrate";
  auto existing =
      db.query("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = 'filecodes_search'", {}, place);
  if (!existing) return existing.error();
  // SQLite keeps the text of the CREATE statement, so the tokenizer option in it tells the index's
  // generation. This text must stay a part of the statement below, or the index would be rebuilt
  // at every start.
  const bool current = !existing->empty() && existing->at(0).getText(0).find("case_sensitive 1") != std::string::npos;
  // Drop, create and fill succeed or fail together. Otherwise a failed fill could leave an empty
  // index that the next start takes for current and never fills.
  return db.transaction(
      [&](db::Database& tx) -> Result<void> {
        if (!current) {
          // The triggers belong to filecodes, so dropping the search table would not remove them,
          // and IF NOT EXISTS below would then keep the old ones.
          for (const char* sql :
               {"DROP TRIGGER IF EXISTS filecodes_search_insert", "DROP TRIGGER IF EXISTS filecodes_search_delete",
                "DROP TRIGGER IF EXISTS filecodes_search_update", "DROP TABLE IF EXISTS filecodes_search"}) {
            if (auto r = tx.exec(sql, {}, place); !r) return r.error();
          }
        }
        // Runs for a current index too, which restores a missing trigger but does not replace one
        // whose text changed. Without coalesce a NULL prefix or suffix would make the whole name
        // NULL; "Report" and ".PDF" are stored as "report.pdf". An UPDATE that sets none of the
        // four listed columns leaves the index untouched.
        for (const char* sql : {
                 "CREATE VIRTUAL TABLE IF NOT EXISTS filecodes_search USING fts5(name, code, "
                 "tokenize = 'trigram case_sensitive 1')",
                 "CREATE TRIGGER IF NOT EXISTS filecodes_search_insert AFTER INSERT ON filecodes BEGIN "
                 "INSERT INTO filecodes_search (rowid, name, code) "
                 "VALUES (new.id, lower(coalesce(new.prefix, '') || coalesce(new.suffix, '')), lower(new.code)); END",
                 "CREATE TRIGGER IF NOT EXISTS filecodes_search_delete AFTER DELETE ON filecodes BEGIN "
                 "DELETE FROM filecodes_search WHERE rowid = old.id; END",
                 "CREATE TRIGGER IF NOT EXISTS filecodes_search_update AFTER UPDATE OF id, prefix, suffix, code "
                 "ON filecodes BEGIN DELETE FROM filecodes_search WHERE rowid = old.id; "
                 "INSERT INTO filecodes_search (rowid, name, code) "
                 "VALUES (new.id, lower(coalesce(new.prefix, '') || coalesce(new.suffix, '')), lower(new.code)); END",
             }) {
          if (auto r = tx.exec(sql, {}, place); !r) return r.error();
        }
        // A current index already holds these rows, and filling it again would insert the same
        // rowids twice.
        if (current) return {};
        // The expressions must match those in the triggers, or old and new rows would be searched
        // differently.
        auto r = tx.exec(
            "INSERT INTO filecodes_search (rowid, name, code) "
            "SELECT id, lower(coalesce(prefix, '') || coalesce(suffix, '')), lower(code) FROM filecodes",
            {}, place);
        if (!r) return r.error();
        return {};
      },
      place);
}

}  // namespace

Result<void> migrate(db::Database& db) {
  for (const TableDef* t : {&detail::fileCodesTable(), &detail::uploadChunkTable(), &detail::keyValueTable(),
                            &detail::codeQuarantineTable()}) {
    // Tables finished before a failure stay as they are; no transaction spans the loop.
    auto r = migrateTable(db, *t);
    if (!r) return r;
  }
  return migrateSearchIndex(db);
}

}  // namespace stowly::models
