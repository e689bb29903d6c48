// The service suites' records in stowly_pg_tests: a PostgreSQL database on
// the program's one cluster, its tables emptied for each test.
#include <fmt/format.h>

#include "store/pg_store.hpp"
#include "support/postgres_server.hpp"
#include "unit/services/service_fixture.hpp"

namespace stowly::services::testing {

namespace {

using test::PostgresEnvironment;

// Registered while the program's globals are initialised, so before the tests run. GoogleTest
// takes ownership of the environment and deletes it.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new PostgresEnvironment);

// "?" placeholders as PostgreSQL's "$1", "$2", ….
std::string numbered(std::string_view sql) {
  // Numbers run from 1 in order of appearance: "a = ? AND b = ?" becomes "a = $1 AND b = $2". A
  // "?" inside a quoted literal would be counted too, so conditions must keep it for placeholders.
  std::string out;
  int n = 0;
  for (char c : sql) {
    if (c == '?')
      out += fmt::format("${}", ++n);
    else
      out.push_back(c);
  }
  return out;
}

// Integers and text keep their type; whatever else a Param holds is passed as nullptr.
pg::Value pgValue(const db::Param& p) {
  if (auto i = std::get_if<std::int64_t>(&p)) return *i;
  if (auto s = std::get_if<std::string>(&p)) return *s;
  return nullptr;
}

class PgRecords final : public TestRecords {
 public:
  explicit PgRecords(std::unique_ptr<store::PgStore> store) : store_(std::move(store)) {}
  store::Store& store() override { return *store_; }
  std::string_view engine() const override { return "postgresql"; }
  Result<void> exec(const std::string& sql) override {
    // Statements borrow a connection from the store's own pool; if none can be had, that error is
    // the answer.
    auto c = store_->pool().acquire();
    if (!c) return c.error();
    auto r = (*c)->run(sql, {}, "test");
    if (!r) return r.error();
    return {};
  }
  Result<std::int64_t> count(std::string_view table, std::string_view where,
                             const std::vector<db::Param>& params) override {
    std::vector<pg::Value> values;
    for (const auto& p : params) values.push_back(pgValue(p));
    auto c = store_->pool().acquire();
    if (!c) return c.error();
    auto r = (*c)->run(
        numbered(fmt::format("SELECT count(*) FROM {}{}", table, where.empty() ? "" : fmt::format(" WHERE {}", where))),
        values, "test");
    if (!r) return r.error();
    // The count is the single column of the single row, present even when nothing matches.
    return r->int64(0, 0);
  }

 private:
  std::unique_ptr<store::PgStore> store_;
};

}  // namespace

// The folder is not needed, as the records live on the server. The database is shared by the tests
// of this program, so each call has to bring it back to a known state.
std::unique_ptr<TestRecords> openTestRecords(const std::string&) {
  auto* server = PostgresEnvironment::server();
  if (!server) {
    if (auto why = PostgresEnvironment::skipReason()) {
      // A missing server fails the test instead of skipping it.
      ADD_FAILURE() << "PostgreSQL is needed here: " << *why;
    } else {
      ADD_FAILURE() << "PostgreSQL did not start: " << PostgresEnvironment::startError();
    }
    return nullptr;
  }
  auto opened = store::PgStore::open(server->sharedDatabase("services"));
  EXPECT_TRUE(opened.ok()) << opened.message();
  if (!opened) return nullptr;
  auto records = std::make_unique<PgRecords>(std::move(opened.value()));
  // Migrating first restores what an earlier test dropped.
  auto migrated = records->store().migrate();
  EXPECT_TRUE(migrated.ok()) << migrated.message();
  if (!migrated) return nullptr;
  // Comes after migrate(), because TRUNCATE fails on a table that does not exist. RESTART IDENTITY
  // also sets the id sequences back. A table left out of this list would carry its rows into the
  // next test.
  auto emptied =
      records->exec("TRUNCATE filecodes, uploadchunk, keyvalue, codequarantine, uploadbytes RESTART IDENTITY");
  EXPECT_TRUE(emptied.ok()) << emptied.message();
  if (!emptied) return nullptr;
  return records;
}

}  // namespace stowly::services::testing
