// `stowly migrate`: a populated SQLite file copied into PostgreSQL row for
// row, a target that already holds records refused, and the command line's
// answers.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <filesystem>

#include "db/database.hpp"
#include "main/app.hpp"
#include "store/pg_store.hpp"
#include "store/sqlite_store.hpp"
#include "support/http_client.hpp"
#include "support/postgres_server.hpp"

namespace stowly::app {
namespace {

using namespace std::chrono;
using test::PostgresEnvironment;

// Registered while globals are initialised, so that GoogleTest sets the environment up before the
// first test runs. GoogleTest owns the object from then on and deletes it.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new PostgresEnvironment);

// 2025-03-07 02:00 UTC, which is 10:00 in the Shanghai zone that SetUp selects.
const SysTime kMorning = SysTime(seconds(1741312800));

// Calls the command in this process, with the subcommand's name in the place of argv[0]. The
// pointers borrow from args, which outlives the call, and no null ends the array, so the count is
// the only mark of its end.
int migrate(const std::vector<std::string>& args) {
  std::vector<const char*> argv{"migrate"};
  for (const auto& a : args) argv.push_back(a.c_str());
  return migrateCommand(static_cast<int>(argv.size()), argv.data());
}

// Gives each test a migrated, empty SQLite file in a folder of its own and an emptied PostgreSQL
// database. Tests fill the source through sqlite, run the command on source() and url, then read
// the result through target().
class MigrateCommandTest : public ::testing::Test {
 protected:
  // A failed assertion in here keeps the test body from running, so the tests can use server, url
  // and sqlite unchecked.
  void SetUp() override {
    setenv("TZ", "Asia/Shanghai", 1);
    // Makes the C library take up the zone just set, so that local times do not depend on the
    // machine.
    tzset();
    server = PostgresEnvironment::server();
    ASSERT_TRUE(server) << PostgresEnvironment::skipReason().value_or(PostgresEnvironment::startError());
    url = server->sharedDatabase("migrate");
    {
      // Each test starts from an empty target.
      auto pg = target();
      // The tables have to exist before they can be truncated, and on a new database it is this
      // call that creates them.
      ASSERT_TRUE(pg && pg->migrate().ok());
      auto c = pg->pool().acquire();
      ASSERT_TRUE(c.ok());
      // RESTART IDENTITY also sets the id counters back, so the ids in a test do not depend on the
      // tests run before it.
      ASSERT_TRUE((*c)->run("TRUNCATE filecodes, uploadchunk, keyvalue, codequarantine, uploadbytes RESTART IDENTITY",
                            {}, "test")
                      .ok());
    }
    auto opened = db::Database::open(source());
    ASSERT_TRUE(opened.ok());
    sqliteDb = std::move(opened.value());
    sqlite = std::make_unique<store::SqliteStore>(*sqliteDb);
    ASSERT_TRUE(sqlite->migrate().ok());
  }
  std::string source() const { return dir.file("stowly.db"); }

  // Shares of every kind, an upload with some chunks, the settings; with
  // a gap in the share ids, as deletions leave.
  void populate() {
    // The different moduli mix the fields, so that a swapped or dropped column shows in some row.
    // For i = 4 this gives file share 10004 with a passphrase hash, no expiry time, a count of -1
    // and 4 uses; for i = 0, a text share with a count of 3.
    for (int i = 0; i < 30; ++i) {
      models::FileCodes s;
      s.Code = fmt::format("{}", 10000 + i);
      s.Prefix = i % 3 ? fmt::format("file {}", i) : "Text";
      s.Suffix = i % 3 ? ".bin" : "";
      s.Text = i % 3 ? "" : fmt::format("text number {} 中文", i);
      s.UUIDFileName = i % 3 ? fmt::format("file {}.bin", i) : "";
      s.FilePath = i % 3 ? "share/data/2025/03/07/x" : "";
      s.Size = i * 1000;
      if (i % 4) s.ExpiredAt = models::localDateTime(kMorning + hours(i) + microseconds(i));
      s.ExpiredCount = i % 5 ? -1 : 3;
      s.UsedCount = i % 7;
      s.CreatedAt = models::localDateTime(kMorning - minutes(i));
      s.IsChunked = i % 6 == 0;
      s.Storage = i % 2 ? "s3" : "";
      if (i % 3 == 1) s.PassphraseHash = fmt::format("pbkdf2-sha256$1000$c2FsdA$hash{}", i);
      ASSERT_TRUE(sqlite->insertShare(s, clock).ok());
    }
    // The deleted share's code is in quarantine for a day.
    ASSERT_TRUE(sqlite->quarantineCodes({"10004"}, kMorning + hours(24)).ok());
    // Ids start at 1, so id 5 is the share made with i = 4, the one with code 10004. That leaves
    // 29 shares with ids up to 30.
    ASSERT_TRUE(sqlite->deleteShare(5).ok());
    models::UploadChunk session;
    session.UploadID = "upload-1";
    // Index -1 marks the row of the upload itself; its chunks count from 0. The 12 bytes in chunks
    // of 5 make three chunks: 5, 5 and 2.
    session.ChunkIndex = -1;
    session.ChunkHash = "digest";
    session.TotalChunks = 3;
    session.FileSize = 12;
    session.ChunkSize = 5;
    session.FileName = "big.bin";
    session.Storage = "s3";
    session.StoreState = "multipart-id";
    ASSERT_TRUE(sqlite->insertSession(session, clock).ok());
    ASSERT_TRUE(sqlite->recordChunk(session, 0, "c0", "\"etag0\"", clock).ok());
    // Chunk 1 is left out on purpose, so the copy has an unfinished upload to carry over.
    ASSERT_TRUE(sqlite->recordChunk(session, 2, "c2", "\"etag2\"", clock).ok());
    ASSERT_TRUE(sqlite->putValue("settings", "{\"name\":\"site\"}", clock).ok());
    ASSERT_TRUE(sqlite->putValue("sys_start", "1741312800000", clock).ok());
  }

  // Opens a new store on each call. A failure is recorded but does not stop the test, so callers
  // must check for null before using the result.
  std::unique_ptr<store::PgStore> target() {
    auto s = store::PgStore::open(url);
    EXPECT_TRUE(s.ok()) << s.message();
    return s ? std::move(s.value()) : nullptr;
  }

  ManualClock clock{kMorning};
  test::TempDir dir;
  test::PostgresServer* server = nullptr;
  std::string url;
  // Declared after dir and before sqlite: members are destroyed in reverse, so the store goes
  // before the database it refers to, and both go before the folder.
  std::unique_ptr<db::Database> sqliteDb;
  std::unique_ptr<store::SqliteStore> sqlite;
};

TEST_F(MigrateCommandTest, CopiesEveryRowAndMovesTheIdsOn) {
  populate();
  // The password of the URL never shows.
  std::string withPassword = url;  // postgresql:///NAME?host=DIR&user=stowly
  withPassword.replace(0, withPassword.find("///") + 3, "postgresql://stowly:s3cret-pw@/");
  withPassword.erase(withPassword.find("&user"));
  ::testing::internal::CaptureStdout();
  const int status = migrate({"--from", source(), "--to", withPassword});
  // Taken before the first assertion, which could otherwise leave the test with stdout still
  // captured.
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_EQ(status, 0);
  // 30 shares less the deleted one; one upload row plus two chunks; settings plus sys_start.
  EXPECT_NE(out.find("copied 29 shares, 3 upload rows and 2 key-value rows"), std::string::npos) << out;
  EXPECT_EQ(out.find("s3cret-pw"), std::string::npos) << out;

  auto pg = target();
  ASSERT_TRUE(pg);
  auto want = sqlite->listShares(0, -1, "");
  auto got = pg->listShares(0, -1, "");
  ASSERT_TRUE(want.ok() && got.ok());
  // Must stop the test on a mismatch, since the loop indexes both lists with one i. Rows are
  // paired by position, so both stores have to list in the same order.
  ASSERT_EQ(got->rows.size(), want->rows.size());
  for (size_t i = 0; i < got->rows.size(); ++i) {
    const auto& a = want->rows[i];
    const auto& b = got->rows[i];
    SCOPED_TRACE(a.Code);
    EXPECT_EQ(b.ID, a.ID);
    EXPECT_EQ(b.Code, a.Code);
    EXPECT_EQ(b.Prefix, a.Prefix);
    EXPECT_EQ(b.Suffix, a.Suffix);
    EXPECT_EQ(b.UUIDFileName, a.UUIDFileName);
    EXPECT_EQ(b.FilePath, a.FilePath);
    EXPECT_EQ(b.Size, a.Size);
    EXPECT_EQ(b.Text, a.Text);
    EXPECT_EQ(b.ExpiredAt, a.ExpiredAt);
    EXPECT_EQ(b.ExpiredCount, a.ExpiredCount);
    EXPECT_EQ(b.UsedCount, a.UsedCount);
    EXPECT_EQ(b.CreatedAt, a.CreatedAt);
    EXPECT_EQ(b.FileHash, a.FileHash);
    EXPECT_EQ(b.IsChunked, a.IsChunked);
    EXPECT_EQ(b.UploadID, a.UploadID);
    EXPECT_EQ(b.Storage, a.Storage);
    EXPECT_EQ(b.PassphraseHash, a.PassphraseHash);
  }
  EXPECT_TRUE(pg->codeQuarantined("10004", kMorning).value());
  // The end of the quarantine is exclusive: at exactly 24 hours the code is free again.
  EXPECT_FALSE(pg->codeQuarantined("10004", kMorning + hours(24)).value());
  for (std::int64_t index : {-1, 0, 1, 2}) {
    SCOPED_TRACE(index);
    auto a = sqlite->chunkRow("upload-1", index);
    auto b = pg->chunkRow("upload-1", index);
    ASSERT_TRUE(a.ok() && b.ok());
    ASSERT_EQ(b->has_value(), a->has_value());
    // Index 1 was never recorded, so both sides are empty there and must not be dereferenced.
    if (!*a) continue;
    EXPECT_EQ((*b)->ID, (*a)->ID);
    EXPECT_EQ((*b)->ChunkHash, (*a)->ChunkHash);
    EXPECT_EQ((*b)->TotalChunks, (*a)->TotalChunks);
    EXPECT_EQ((*b)->FileSize, (*a)->FileSize);
    EXPECT_EQ((*b)->ChunkSize, (*a)->ChunkSize);
    EXPECT_EQ((*b)->FileName, (*a)->FileName);
    EXPECT_EQ((*b)->CreatedAt, (*a)->CreatedAt);
    EXPECT_EQ((*b)->Completed, (*a)->Completed);
    EXPECT_EQ((*b)->Storage, (*a)->Storage);
    EXPECT_EQ((*b)->StoreState, (*a)->StoreState);
    EXPECT_EQ((*b)->PartTag, (*a)->PartTag);
  }
  for (const char* key : {"settings", "sys_start"}) EXPECT_EQ(pg->value(key).value(), sqlite->value(key).value());

  // New rows take ids past the copied ones.
  models::FileCodes fresh;
  fresh.Code = "NEW01";
  ASSERT_TRUE(pg->insertShare(fresh, clock).ok());
  // The highest copied id is 30, although only 29 shares were copied. A counter set from the
  // number of rows would hand out 30 again and collide. The upload rows took ids 1 to 3, hence 4
  // below.
  EXPECT_EQ(fresh.ID, 31u);
  models::UploadChunk session;
  session.UploadID = "upload-2";
  session.ChunkIndex = -1;
  ASSERT_TRUE(pg->insertSession(session, clock).ok());
  EXPECT_EQ(session.ID, 4u);
}

TEST_F(MigrateCommandTest, RefusesATargetThatHoldsRecords) {
  populate();
  {
    auto pg = target();
    ASSERT_TRUE(pg);
    ASSERT_TRUE(pg->migrate().ok());
    // A single key-value row is enough for the refusal; the target has no shares at all.
    ASSERT_TRUE(pg->putValue("settings", "{}", clock).ok());
  }
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(migrate({"--from", source(), "--to", url}), 1);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("already holds"), std::string::npos) << err;
  auto pg = target();
  ASSERT_TRUE(pg);
  // The refusal comes before anything is written: no share arrived and the target's own settings
  // are unchanged.
  EXPECT_EQ(pg->listShares(0, 0, "").value().total, 0);
  EXPECT_EQ(pg->value("settings").value(), std::optional<std::string>("{}"));
}

TEST_F(MigrateCommandTest, CommandLineAnswers) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
  };
  // Status 2 answers a command line that is wrong in itself, 1 a well-formed one whose run fails,
  // and 0 the help.
  const Case cases[] = {
      {"nothing", {}, 2},
      {"no target", {"--from", source()}, 2},
      {"not PostgreSQL", {"--from", source(), "--to", "mysql://root:pw@host/db"}, 2},
      {"unknown option", {"--from", source(), "--to", url, "--force"}, 2},
      {"no such file", {"--from", dir.file("missing.db"), "--to", url}, 1},
      {"server not there", {"--from", source(), "--to", url + "&port=1"}, 1},
      {"help", {"--help"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::testing::internal::CaptureStderr();
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(migrate(c.args), c.status);
    const std::string err = ::testing::internal::GetCapturedStderr();
    ::testing::internal::GetCapturedStdout();
    // The mysql row carries the password pw, which the error text must not repeat.
    EXPECT_EQ(err.find("pw@"), std::string::npos) << err;
    if (c.status != 0) {
      // Exactly one newline means a failure is told in a single line.
      EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    }
  }
  // SQLite creates a missing file by default when it opens one, so a mistyped source could leave
  // an empty database behind.
  EXPECT_FALSE(std::filesystem::exists(dir.file("missing.db")));
}

}  // namespace
}  // namespace stowly::app
