/*
 * Checks what migrate does to a SQLite file in three states: empty, already migrated, and holding
 * older tables with fewer columns. The fixture opens the file but leaves the migration to each
 * test, so a test can first lay down old tables with exec. Helpers read the result back from
 * SQLite's own catalogue and compare it with the expected tables written out below. A last case
 * makes sure that a migration that cannot be done returns an error.
 */
#include <gtest/gtest.h>

#include "models/models.hpp"
#include "unit/db/temp_dir.hpp"

namespace stowly::models {
namespace {

// SQLite reports the standard type names in upper case.
std::string lower(std::string s) {
  // tolower is undefined for negative values other than EOF, and a plain char may be negative,
  // hence the cast to unsigned char.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Equality lets whole column lists be compared at once, order included, and the stream operator
// lets GoogleTest print a readable list when they differ.
struct ColumnInfo {
  std::string name, type;
  bool notNull;
  std::string dflt;  // "-" for none
  bool pk;
  friend bool operator==(const ColumnInfo&, const ColumnInfo&) = default;
  friend std::ostream& operator<<(std::ostream& os, const ColumnInfo& c) {
    return os << c.name << " " << c.type << (c.notNull ? " NOT NULL" : "") << " default=" << c.dflt
              << (c.pk ? " PK" : "");
  }
};

class SchemaTest : public ::testing::Test {
 protected:
  void SetUp() override { open(); }
  void open() {
    // The old connection is closed before the same file is opened again, so a second call in a
    // test sees what reached the file and not the state of the old connection.
    db.reset();
    auto opened = db::Database::open(dir.file("stowly.db"));
    ASSERT_TRUE(opened.ok()) << opened.message();
    db = std::move(opened.value());
  }
  // A failed ASSERT leaves only this helper; the calling test is marked as failed but goes on.
  void exec(const std::string& sql) { ASSERT_TRUE(db->exec(sql).ok()) << sql; }

  std::vector<ColumnInfo> columns(const std::string& table) {
    std::vector<ColumnInfo> out;
    auto rows = db->query("SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?)", {table});
    EXPECT_TRUE(rows.ok());
    // dflt_value is the SQL text of the default, so an empty string default reads as two quotes,
    // while a NULL means that no default was declared and becomes "-". pk is the column's position
    // in the primary key, 0 when it is not part of it.
    for (auto& r : *rows)
      out.push_back(
          {r.getText(0), lower(r.getText(1)), r.getInt(2) != 0, r.isNull(3) ? "-" : r.getText(3), r.getInt(4) != 0});
    return out;
  }

  // "name:table:unique" for every index SQLite did not make itself.
  std::vector<std::string> indexes() {
    std::vector<std::string> out;
    auto rows = db->query(
        "SELECT m.name, m.tbl_name, il.\"unique\" FROM sqlite_master m, pragma_index_list(m.tbl_name) il "
        "WHERE m.type = 'index' AND il.name = m.name AND m.name NOT LIKE 'sqlite_%' ORDER BY m.name");
    EXPECT_TRUE(rows.ok());
    for (auto& r : *rows) out.push_back(r.getText(0) + ":" + r.getText(1) + ":" + r.getText(2));
    return out;
  }

  std::vector<std::string> tables() {
    std::vector<std::string> out;
    auto rows = db->query("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name");
    for (auto& r : *rows) out.push_back(r.getText(0));
    return out;
  }

  // The stored CREATE statements in a fixed order make a snapshot, so two schemas can be compared
  // as plain strings.
  std::string schemaText() {
    std::string out;
    auto rows = db->query("SELECT type, name, sql FROM sqlite_master ORDER BY name");
    for (auto& r : *rows) out += r.getText(0) + " " + r.getText(1) + " " + r.getText(2) + "\n";
    return out;
  }

  testing::TempDir dir;
  std::unique_ptr<db::Database> db;
};

// The order is that of the columns in a new table. A column added to the schema needs its line
// here, and the test of older tables also takes its expected names from this list.
const std::vector<ColumnInfo> kFileCodes = {
    {"id", "integer", false, "-", true},
    {"code", "text", true, "-", false},
    {"prefix", "text", false, "''", false},
    {"suffix", "text", false, "''", false},
    {"uuid_file_name", "text", false, "-", false},
    {"file_path", "text", false, "-", false},
    {"size", "integer", false, "0", false},
    {"text", "text", false, "-", false},
    {"expired_at", "datetime", false, "-", false},
    {"expired_count", "integer", false, "0", false},
    {"used_count", "integer", false, "0", false},
    {"created_at", "datetime", false, "-", false},
    {"file_hash", "text", false, "-", false},
    {"is_chunked", "numeric", false, "false", false},
    {"upload_id", "text", false, "-", false},
    {"storage", "text", false, "''", false},
    {"passphrase_hash", "text", false, "''", false},
};
const std::vector<ColumnInfo> kUploadChunk = {
    {"id", "integer", false, "-", true},           {"upload_id", "text", true, "-", false},
    {"chunk_index", "integer", true, "-", false},  {"chunk_hash", "text", true, "-", false},
    {"total_chunks", "integer", true, "-", false}, {"file_size", "integer", true, "-", false},
    {"chunk_size", "integer", true, "-", false},   {"file_name", "text", true, "-", false},
    {"created_at", "datetime", false, "-", false}, {"completed", "numeric", true, "false", false},
    {"storage", "text", false, "''", false},       {"store_state", "text", false, "''", false},
    {"part_tag", "text", false, "''", false},      {"client", "text", false, "''", false},
};
const std::vector<ColumnInfo> kKeyValue = {
    {"id", "integer", false, "-", true},
    {"key", "text", true, "-", false},
    {"value", "text", false, "-", false},
    {"created_at", "datetime", false, "-", false},
};
const std::vector<ColumnInfo> kCodeQuarantine = {
    {"id", "integer", false, "-", true},
    {"code", "text", true, "-", false},
    {"quarantined_until", "datetime", true, "-", false},
};
// Sorted by name, as the query returns them. The index on upload_id is the one that is not unique,
// since an upload has a row for each of its chunks.
const std::vector<std::string> kIndexes = {
    "idx_codequarantine_code:codequarantine:1",
    "idx_filecodes_code:filecodes:1",
    "idx_keyvalue_key:keyvalue:1",
    "idx_uploadchunk_upload_id:uploadchunk:0",
};

TEST_F(SchemaTest, FreshDatabaseGetsItsTablesIndexesAndTheSearchIndex) {
  ASSERT_TRUE(migrate(*db).ok());
  // filecodes_search is the FTS5 trigram index of names and codes, the
  // others its own tables.
  EXPECT_EQ(tables(),
            (std::vector<std::string>{"codequarantine", "filecodes", "filecodes_search", "filecodes_search_config",
                                      "filecodes_search_content", "filecodes_search_data", "filecodes_search_docsize",
                                      "filecodes_search_idx", "keyvalue", "sqlite_sequence", "uploadchunk"}));
  EXPECT_EQ(columns("filecodes"), kFileCodes);
  EXPECT_EQ(columns("uploadchunk"), kUploadChunk);
  EXPECT_EQ(columns("keyvalue"), kKeyValue);
  EXPECT_EQ(columns("codequarantine"), kCodeQuarantine);
  EXPECT_EQ(indexes(), kIndexes);
  // AUTOINCREMENT does not show in the column list, so it is looked for in the stored CREATE
  // statement. It is also what makes SQLite create the sqlite_sequence table expected above.
  auto sql = db->query("SELECT sql FROM sqlite_master WHERE name = 'filecodes'");
  EXPECT_NE(sql->at(0).getText(0).find("`id` integer PRIMARY KEY AUTOINCREMENT"), std::string::npos);
}

TEST_F(SchemaTest, SecondMigrationChangesNothingAndKeepsRows) {
  ASSERT_TRUE(migrate(*db).ok());
  KeyValue kv;
  kv.Key = "settings";
  kv.Value = "{}";
  ASSERT_TRUE(insert(*db, kv).ok());
  // Taken after the insert, so only the reopening and the second migrate lie between the two
  // snapshots. A table rebuilt with other SQL text would show here.
  std::string before = schemaText();
  open();
  ASSERT_TRUE(migrate(*db).ok());
  EXPECT_EQ(schemaText(), before);
  auto c = count<KeyValue>(*db, "", {});
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(*c, 1);
}

TEST_F(SchemaTest, OlderTablesGainMissingColumnsAndIndexes) {
  exec("CREATE TABLE `filecodes` (`id` integer PRIMARY KEY AUTOINCREMENT,`code` text NOT NULL,`text` text)");
  exec("INSERT INTO filecodes (code, text) VALUES ('12345', 'hello')");
  exec("CREATE TABLE `uploadchunk` (`id` integer PRIMARY KEY AUTOINCREMENT,`upload_id` text NOT NULL)");
  // This index exists already, so migrate has to add the missing ones without failing on it.
  exec("CREATE INDEX `idx_uploadchunk_upload_id` ON `uploadchunk`(`upload_id`)");
  exec("INSERT INTO uploadchunk (upload_id) VALUES ('u1')");
  ASSERT_TRUE(migrate(*db).ok());

  EXPECT_EQ(indexes(), kIndexes);
  // Only the names are compared, not the order: SQLite adds new columns at the end, while the old
  // table has text ahead of columns that come before it in a new one. Equal sizes together with
  // every wanted name found mean the same set.
  std::vector<std::string> names;
  for (auto& c : columns("filecodes")) names.push_back(c.name);
  EXPECT_EQ(names.size(), kFileCodes.size());
  for (auto& want : kFileCodes) EXPECT_NE(std::find(names.begin(), names.end(), want.name), names.end()) << want.name;

  // The row was written before most columns existed, so these values show what an old share reads
  // as: empty strings, zero, false and no expiry.
  auto old = first<FileCodes>(*db, "code = ?", {std::string("12345")});
  ASSERT_TRUE(old.ok()) << old.message();
  EXPECT_EQ(old->Text, "hello");
  EXPECT_EQ(old->Prefix, "");
  EXPECT_EQ(old->Size, 0);
  EXPECT_FALSE(old->IsChunked);
  EXPECT_FALSE(old->ExpiredAt.has_value());
  EXPECT_EQ(old->PassphraseHash, "") << "an older share needs no passphrase";

  // Columns declared NOT NULL without a default still arrive for old rows.
  auto chunk = first<UploadChunk>(*db, "upload_id = ?", {std::string("u1")});
  ASSERT_TRUE(chunk.ok()) << chunk.message();
  EXPECT_EQ(chunk->ChunkHash, "");
  EXPECT_FALSE(chunk->Completed);
  // The upgraded table must also take new rows, not only give back the old ones.
  UploadChunk fresh;
  fresh.UploadID = "u2";
  fresh.ChunkHash = "h";
  EXPECT_TRUE(insert(*db, fresh).ok());
}

TEST_F(SchemaTest, FailureIsReported) {
  // A table of that name that SQLite cannot alter: a view.
  exec("CREATE VIEW filecodes AS SELECT 1 AS id");
  // The name is taken by a view, so migrate can neither create the table nor add columns to it and
  // has to return the error.
  EXPECT_FALSE(migrate(*db).ok());
}

}  // namespace
}  // namespace stowly::models
