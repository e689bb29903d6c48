// The service suites' records in stowly_tests: an SQLite file per test.
#include <fmt/format.h>

#include "store/sqlite_store.hpp"
#include "unit/services/service_fixture.hpp"

namespace stowly::services::testing {

namespace {

class SqliteRecords final : public TestRecords {
 public:
  explicit SqliteRecords(std::unique_ptr<db::Database> db) : db_(std::move(db)), store_(*db_) {}
  store::Store& store() override { return store_; }
  std::string_view engine() const override { return "sqlite"; }
  Result<void> exec(const std::string& sql) override {
    auto r = db_->exec(sql);
    if (!r) return r.error();
    return {};
  }
  Result<std::int64_t> count(std::string_view table, std::string_view where,
                             const std::vector<db::Param>& params) override {
    // Only the values are bound; the table and the condition go into the statement as text. For
    // example, count("filecodes", "id = ?", {7}) runs "SELECT count(*) FROM filecodes WHERE id =
    // ?".
    auto rows = db_->query(
        fmt::format("SELECT count(*) FROM {}{}", table, where.empty() ? "" : fmt::format(" WHERE {}", where)), params);
    if (!rows) return rows.error();
    // count(*) gives one row even for an empty table, so at(0) is there.
    return rows->at(0).getInt(0);
  }

 private:
  // Must stay declared before store_, which is built from *db_ and is destroyed first.
  std::unique_ptr<db::Database> db_;
  store::SqliteStore store_;
};

}  // namespace

std::unique_ptr<TestRecords> openTestRecords(const std::string& dir) {
  auto opened = db::Database::open(dir + "/stowly.db");
  // EXPECT rather than ASSERT, which cannot be used in a function returning a value. The null
  // answer then stops SetUp().
  EXPECT_TRUE(opened.ok()) << opened.message();
  if (!opened) return nullptr;
  auto records = std::make_unique<SqliteRecords>(std::move(opened.value()));
  auto migrated = records->store().migrate();
  EXPECT_TRUE(migrated.ok()) << migrated.message();
  if (!migrated) return nullptr;
  return records;
}

}  // namespace stowly::services::testing
