// What only PostgreSQL shows: guarantees across connections and stores (as
// several instances would hold them), the keyword search against SQLite's,
// the schema's upkeep and a server that restarts.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <thread>

#include "db/database.hpp"
#include "store/pg_store.hpp"
#include "store/sqlite_store.hpp"
#include "support/http_client.hpp"
#include "support/postgres_server.hpp"

namespace stowly::store {
namespace {

using namespace std::chrono;
using test::PostgresEnvironment;

// Registering during static initialisation puts the environment in place before the tests run.
// GoogleTest takes ownership of the pointer, so it must not be deleted here.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new PostgresEnvironment);

// 2025-03-07 10:00:00 in Shanghai.
const SysTime kMorning = SysTime(seconds(1741312800));

// All tests share one database, so SetUp() brings the schema up to date and empties the tables
// each time. Helpers report failures without ending the test, which is why callers check the
// pointer from openStore() themselves.
class PgStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The zone must be set before any local time is computed: the expected dates and the offset of
    // 28800 seconds depend on it. tzset() makes the C library read the changed variable.
    setenv("TZ", "Asia/Shanghai", 1);
    tzset();
    server = PostgresEnvironment::server();
    // Stops here with the reason when there is no server, before the null pointer would be used.
    ASSERT_TRUE(server) << PostgresEnvironment::skipReason().value_or(PostgresEnvironment::startError());
    url = server->sharedDatabase("store");
    store = openStore();
    ASSERT_TRUE(store);
    // Migrating first restores what an earlier test dropped.
    auto m = store->migrate();
    ASSERT_TRUE(m.ok()) << m.message();
    // Must follow migrate(), since it names tables that an earlier test may have dropped. RESTART
    // IDENTITY makes ids count from the start again, which the comparison with a fresh SQLite file
    // relies on.
    sql("TRUNCATE filecodes, uploadchunk, keyvalue, codequarantine, uploadbytes RESTART IDENTITY");
  }

  // Another store on the same database: what a second instance would have.
  std::unique_ptr<PgStore> openStore(size_t poolSize = 4) {
    // Each store has a pool of its own, so two of them share nothing but the database. A failure
    // gives a null pointer after the failed expectation is recorded.
    auto s = PgStore::open(url, poolSize);
    EXPECT_TRUE(s.ok()) << s.message();
    return s ? std::move(s.value()) : nullptr;
  }

  // Leaves ID and CreatedAt for insertShare() to fill in. A positive expiredCount is the number of
  // pickups left: the limit test starts with 3 and ends with 0.
  models::FileCodes share(const std::string& code, std::int64_t expiredCount = -1) {
    models::FileCodes s;
    s.Code = code;
    s.Prefix = "name";
    s.Suffix = ".txt";
    s.Text = "text";
    s.ExpiredAt = models::localDateTime(kMorning + hours(24));
    s.ExpiredCount = expiredCount;
    return s;
  }

  // Statements beside the interface, on a connection of the store's pool.
  pg::Rows sql(const std::string& text, const std::vector<pg::Value>& params = {}) {
    // The connection goes back to the pool at the end of the call, so two calls may run on
    // different ones. Settings that belong to a session cannot be made through this helper.
    auto c = store->pool().acquire();
    EXPECT_TRUE(c.ok());
    if (!c) return {};
    auto r = (*c)->run(text, params, "test");
    EXPECT_TRUE(r.ok()) << text << ": " << (r.ok() ? "" : r.message());
    return r ? std::move(r.value()) : pg::Rows();
  }

  // Stands at kMorning, so creation times can be compared exactly.
  ManualClock clock{kMorning};
  test::PostgresServer* server = nullptr;
  std::string url;
  std::unique_ptr<PgStore> store;
};

// Checks field by field so that a failure names the field. A field added to FileCodes needs a line
// here, or the round-trip test will not notice its loss.
void expectSameShare(const models::FileCodes& a, const models::FileCodes& b) {
  EXPECT_EQ(a.ID, b.ID);
  EXPECT_EQ(a.Code, b.Code);
  EXPECT_EQ(a.Prefix, b.Prefix);
  EXPECT_EQ(a.Suffix, b.Suffix);
  EXPECT_EQ(a.UUIDFileName, b.UUIDFileName);
  EXPECT_EQ(a.FilePath, b.FilePath);
  EXPECT_EQ(a.Size, b.Size);
  EXPECT_EQ(a.Text, b.Text);
  EXPECT_EQ(a.ExpiredAt, b.ExpiredAt);
  EXPECT_EQ(a.ExpiredCount, b.ExpiredCount);
  EXPECT_EQ(a.UsedCount, b.UsedCount);
  EXPECT_EQ(a.CreatedAt, b.CreatedAt);
  EXPECT_EQ(a.FileHash, b.FileHash);
  EXPECT_EQ(a.IsChunked, b.IsChunked);
  EXPECT_EQ(a.UploadID, b.UploadID);
  EXPECT_EQ(a.Storage, b.Storage);
  EXPECT_EQ(a.PassphraseHash, b.PassphraseHash);
}

TEST_F(PgStoreTest, RecordsComeBackAsWritten) {
  models::FileCodes s;
  s.Code = "AB12C";
  s.Prefix = "报告 'quoted'";
  s.Suffix = ".pdf";
  s.UUIDFileName = "报告.pdf";
  s.FilePath = "share/data/2025/03/07/abc";
  // 5497558138880 bytes, well past 32 bits, so a narrower column or parameter would show.
  s.Size = std::int64_t{5} << 40;
  s.Text = "line\nline\t\\ end";
  // Microseconds are what both databases keep of the fraction.
  s.ExpiredAt = models::localDateTime(kMorning + hours(24 * 400) + microseconds(123456));
  s.ExpiredCount = 3;
  s.UsedCount = 2;
  s.CreatedAt = models::localDateTime(kMorning + microseconds(1));
  s.FileHash = std::string(64, 'f');
  s.IsChunked = true;
  s.UploadID = "u-1";
  s.Storage = "s3";
  s.PassphraseHash = "pbkdf2-sha256$1000$c2FsdA$a2V5";
  ASSERT_TRUE(store->insertShare(s, clock).ok());
  // insertShare() writes the new id into its argument, which is what allows s to be compared with
  // the row read back.
  EXPECT_GT(s.ID, 0u);
  auto byCode = store->shareByCode("AB12C");
  ASSERT_TRUE(byCode.ok() && *byCode);
  expectSameShare(**byCode, s);
  EXPECT_EQ((*byCode)->CreatedAt.offsetSeconds, 8 * 3600);
  auto byId = store->shareById(s.ID);
  ASSERT_TRUE(byId.ok() && *byId);
  expectSameShare(**byId, s);

  // A zero creation time is now; no expiry stays none.
  models::FileCodes plain = share("99999");
  // Without this the share would keep the 24-hour expiry that the helper gives it.
  plain.ExpiredAt.reset();
  ASSERT_TRUE(store->insertShare(plain, clock).ok());
  EXPECT_EQ(plain.CreatedAt, models::localDateTime(kMorning));
  auto back = store->shareByCode("99999");
  ASSERT_TRUE(back.ok() && *back);
  expectSameShare(**back, plain);

  models::UploadChunk session;
  session.UploadID = "up-1";
  // Index -1 marks the row of the upload session itself; chunk rows use their own index in the
  // same table.
  session.ChunkIndex = -1;
  session.ChunkHash = "digest";
  session.TotalChunks = 3;
  session.FileSize = 12;
  session.ChunkSize = 5;
  session.FileName = "a.bin";
  session.Storage = "s3";
  session.StoreState = "multipart upload id";
  ASSERT_TRUE(store->insertSession(session, clock).ok());
  auto got = store->session("up-1");
  ASSERT_TRUE(got.ok() && *got);
  EXPECT_EQ((*got)->ID, session.ID);
  EXPECT_EQ((*got)->Storage, "s3");
  EXPECT_EQ((*got)->StoreState, "multipart upload id");
  EXPECT_EQ((*got)->CreatedAt, models::localDateTime(kMorning));
  EXPECT_EQ((*got)->TotalChunks, 3);
  EXPECT_FALSE((*got)->Completed);

  ASSERT_TRUE(store->putValue("settings", "{\"a\":1}", clock).ok());
  // The second write under the same key must replace the first one rather than fail or add a row.
  ASSERT_TRUE(store->putValue("settings", "{\"a\":2}", clock).ok());
  EXPECT_EQ(store->value("settings").value(), std::optional<std::string>("{\"a\":2}"));
  // A missing key is a successful answer with no value, not an error.
  EXPECT_EQ(store->value("missing").value(), std::nullopt);
}

TEST_F(PgStoreTest, ACodeIsOneSharesAcrossStores) {
  auto other = openStore();
  ASSERT_TRUE(other);
  auto first = share("12345");
  ASSERT_TRUE(store->insertShare(first, clock).ok());
  auto again = share("12345");
  // The other store has never seen this code, so only the database can refuse it.
  auto r = other->insertShare(again, clock);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.kind(), ErrorKind::Conflict);

  auto second = share("54321");
  ASSERT_TRUE(other->insertShare(second, clock).ok());
  // Changing an existing share to a taken code must fail just like inserting one.
  second.Code = "12345";
  auto saved = store->saveShare(second);
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.kind(), ErrorKind::Conflict);
  // The row still has its old code, so the refused save did not change it.
  EXPECT_TRUE(other->codeTaken("54321").value());
}

TEST_F(PgStoreTest, AQuarantineHoldsForEveryStoreWhateverTheCode) {
  auto other = openStore();
  ASSERT_TRUE(other);
  // Codes an administrator may have typed: what the array literal escapes.
  const std::vector<std::string> codes = {"12345", "a\"b", "c\\d", "e,f", "{g}", "NULL", " h ", "中文"};
  // All codes go in one call. In an array literal without quoting, "e,f" would become two
  // elements, "NULL" a null, and " h " would lose its blanks; each must come back as exactly one
  // quarantined code.
  ASSERT_TRUE(store->quarantineCodes(codes, kMorning + hours(1)).ok());
  for (const auto& code : codes) {
    SCOPED_TRACE(code);
    EXPECT_TRUE(other->codeQuarantined(code, kMorning).value());
    EXPECT_FALSE(other->codeFree(code, kMorning).value());
    // The end is exclusive: a quarantine until 11:00 no longer holds at 11:00 sharp.
    EXPECT_FALSE(other->codeQuarantined(code, kMorning + hours(1)).value()) << "ended";
  }
  EXPECT_TRUE(other->codeFree("54321", kMorning).value());
  auto held = share("54321");
  ASSERT_TRUE(store->insertShare(held, clock).ok());
  // This code was never quarantined; codeFree() also has to look at the existing shares.
  EXPECT_FALSE(other->codeFree("54321", kMorning).value());

  // A later removal sets its own end; the same code twice in one call too.
  ASSERT_TRUE(other->quarantineCodes({"12345", "12345"}, kMorning + hours(3)).ok());
  // Of the eight codes, seven ended at one hour and are removed. 12345 was moved to three hours,
  // so at two hours it alone remains, and in a single row although it was named twice.
  ASSERT_TRUE(store->endQuarantines(kMorning + hours(2)).ok());
  EXPECT_EQ(sql("SELECT count(*) FROM codequarantine").int64(0, 0), 1);
  EXPECT_TRUE(store->codeQuarantined("12345", kMorning + hours(2)).value());
}

TEST_F(PgStoreTest, ALimitedShareIsHandedOutAtMostItsLimit) {
  auto s = share("33333", 3);
  ASSERT_TRUE(store->insertShare(s, clock).ok());
  // Two stores with several threads each, every thread picking up as the
  // service does: read, then count the pickup of the row as read.
  std::vector<std::unique_ptr<PgStore>> stores;
  // Eight threads are split evenly, so each store serves four of them from a pool of four
  // connections.
  for (int i = 0; i < 2; ++i) stores.push_back(openStore(4));
  std::atomic<int> handedOut{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop changes it while the threads are already running.
    threads.emplace_back([&, t] {
      Store& st = *stores[static_cast<size_t>(t % 2)];
      for (;;) {
        auto row = st.shareByCode("33333");
        if (!row.ok() || !*row) {
          ++failures;
          return;
        }
        // The only regular way out of the loop: once the last pickup is counted, every thread
        // reads an expired row and stops.
        if ((*row)->IsExpired(kMorning)) return;
        auto counted = st.countPickup(**row);
        if (!counted.ok()) {
          ++failures;
          return;
        }
        // A count that returns false is no failure: the row had changed since this thread read it,
        // so the loop reads it again. Only a true result may be followed by handing out the share.
        if (*counted) ++handedOut;
      }
    });
  }
  // The threads use the stores and counters by reference, so they must end before either is read
  // or destroyed.
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(handedOut.load(), 3);
  auto after = store->shareByCode("33333");
  ASSERT_TRUE(after.ok() && *after);
  // Both counters move together: three pickups take ExpiredCount from 3 to 0 while UsedCount ends
  // at 3. A lost update would leave them at odds with handedOut.
  EXPECT_EQ((*after)->UsedCount, 3);
  EXPECT_EQ((*after)->ExpiredCount, 0);
}

TEST_F(PgStoreTest, LocksExcludeOtherStores) {
  auto other = openStore();
  ASSERT_TRUE(other);
  {
    auto sweep = store->tryLock("sweep");
    ASSERT_TRUE(sweep.ok() && *sweep);
    // Being refused is a successful call with an empty lock; an error would mean that the question
    // could not be answered.
    auto second = other->tryLock("sweep");
    ASSERT_TRUE(second.ok());
    EXPECT_FALSE(*second) << "two stores held the sweep at once";
    auto unrelated = other->tryLock("upload:x");
    ASSERT_TRUE(unrelated.ok());
    EXPECT_TRUE(*unrelated);
    // The same name twice in one store excludes too: each lock has its own
    // connection.
    auto sameStore = store->tryLock("sweep");
    ASSERT_TRUE(sameStore.ok());
    EXPECT_FALSE(*sameStore);
  }
  auto released = other->tryLock("sweep");
  ASSERT_TRUE(released.ok());
  EXPECT_TRUE(*released) << "the lock outlived its holder";
  // Lets go explicitly, since this variable lives until the end of the test.
  released.value().reset();

  // lock() waits until the holder lets go.
  auto held = store->lock("upload:u1");
  ASSERT_TRUE(held.ok() && *held);
  // Atomic because the waiter sets it while the test's thread reads it.
  std::atomic<bool> acquired{false};
  std::thread waiter([&] {
    auto l = other->lock("upload:u1");
    EXPECT_TRUE(l.ok() && *l);
    acquired = true;
  });
  // Until the server shows the waiter waiting, nothing can be said.
  for (int i = 0; i < 500; ++i) {
    // An advisory lock that is not granted is the waiter queued in the server. The loop looks up
    // to 500 times, 10 ms apart, so about five seconds at most, and goes on once exactly one is
    // seen.
    auto waiting = sql("SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND NOT granted");
    if (waiting.size() == 1 && waiting.int64(0, 0) == 1) break;
    std::this_thread::sleep_for(milliseconds(10));
  }
  EXPECT_FALSE(acquired.load());
  // The release must come before join(): the waiter ends only after getting the lock, so the other
  // order would hang forever.
  held.value().reset();
  waiter.join();
  EXPECT_TRUE(acquired.load());
}

TEST_F(PgStoreTest, ChunkRowsAreUpsertedOnce) {
  models::UploadChunk session;
  session.UploadID = "up";
  session.ChunkIndex = -1;
  session.ChunkHash = "h";
  session.TotalChunks = 2;
  session.FileSize = 10;
  session.ChunkSize = 5;
  session.FileName = "f";
  ASSERT_TRUE(store->insertSession(session, clock).ok());
  auto other = openStore();
  ASSERT_TRUE(other);
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    // Even threads use one store and odd threads the other. Thirty calls in all aim at the same
    // chunk, so two instances keep racing for one row.
    threads.emplace_back([&, t] {
      Store& st = t % 2 ? *other : *store;
      for (int i = 0; i < 5; ++i)
        EXPECT_TRUE(st.recordChunk(session, 1, fmt::format("d{}", t), fmt::format("t{}", t), clock).ok());
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(sql("SELECT count(*) FROM uploadchunk WHERE upload_id = 'up' AND chunk_index = 1").int64(0, 0), 1);
  // The session's own row, with index -1, is not listed as a received chunk.
  EXPECT_EQ(store->receivedChunks("up").value(), std::vector<std::int64_t>{1});
  auto row = store->chunkRow("up", 1);
  ASSERT_TRUE(row.ok() && *row);
  EXPECT_TRUE((*row)->Completed);
  // Digest and tag come from the same call.
  EXPECT_EQ((*row)->ChunkHash.substr(1), (*row)->PartTag.substr(1));
}

TEST_F(PgStoreTest, KeywordSearchMatchesSqlite) {
  test::TempDir dir;
  auto opened = db::Database::open(dir.file("s.db"));
  ASSERT_TRUE(opened.ok());
  SqliteStore sqlite(**opened);
  ASSERT_TRUE(sqlite.migrate().ok());
  const std::pair<const char*, const char*> names[] = {
      {"Report", ".PDF"},  {"100%_done", ".txt"}, {"a_b", ""},   {"axb", ""},          {"back\\slash", ".c"},
      {"中文文件", ".md"}, {"Ärger", ".doc"},     {"ärger", ""}, {"MiXeD CaSe", ".Z"}, {"", ""},
  };
  int n = 0;
  for (const auto& [prefix, suffix] : names) {
    models::FileCodes s;
    s.Code = fmt::format("{}C{}D{}", n, n, n);  // "0C0D0", …
    s.Prefix = prefix;
    s.Suffix = suffix;
    ++n;
    // Copied before either insert, because insertShare() fills in fields of its argument; each
    // store has to assign its own id.
    models::FileCodes copy = s;
    ASSERT_TRUE(store->insertShare(s, clock).ok());
    ASSERT_TRUE(sqlite.insertShare(copy, clock).ok());
  }
  // The expected count is given besides SQLite's answer, so an error that both stores share is
  // noticed too.
  struct Case {
    const char* keyword;
    std::int64_t matches;
  };
  // Wildcards count as plain characters: "_" finds "100%_done" and "a_b", while "a_b" does not
  // find "axb". "t.p" spans name and suffix in "Report.PDF". Only ASCII letters ignore case:
  // "ärger" finds one of the two spellings, "rger" both. "C" finds all ten through their codes,
  // and "x" finds "axb", ".txt" and "MiXeD".
  const Case cases[] = {
      {"report", 1}, {"REPORT.pdf", 1}, {"t.p", 1},     {"%", 1},     {"_", 2},     {"0%_", 1},  {"a_b", 1},
      {"\\", 1},     {"k\\s", 1},       {"文", 1},      {"ärger", 1}, {"ÄRGER", 1}, {"rger", 2}, {"mixed case.z", 1},
      {"c1d", 1},    {"C", 10},         {"nothing", 0}, {"%%", 0},    {"x", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keyword);
    auto want = sqlite.listShares(0, -1, c.keyword);
    auto got = store->listShares(0, -1, c.keyword);
    ASSERT_TRUE(want.ok() && got.ok()) << (got.ok() ? "" : got.message());
    EXPECT_EQ(got->total, want->total);
    EXPECT_EQ(got->total, c.matches);
    std::vector<std::uint64_t> wantIds, gotIds;
    for (const auto& r : want->rows) wantIds.push_back(r.ID);
    for (const auto& r : got->rows) gotIds.push_back(r.ID);
    // Ids can be compared directly because both stores numbered the same ten inserts from the
    // start; this checks the order of the rows as well.
    EXPECT_EQ(gotIds, wantIds);
    // A page of the same search.
    auto page = store->listShares(1, 1, c.keyword);
    ASSERT_TRUE(page.ok());
    EXPECT_EQ(page->total, c.matches);
    // Skipping one row and taking one gives the second match, so there is a row only from two
    // matches on. The total still counts all of them.
    EXPECT_EQ(page->rows.size(), c.matches > 1 ? 1u : 0u);
  }
  // What PostgreSQL cannot store matches nothing, and is no error.
  auto odd = store->listShares(0, 10, "\xff");
  // A lone 0xFF byte is not valid UTF-8, so it can be part of no stored name.
  ASSERT_TRUE(odd.ok());
  EXPECT_EQ(odd->total, 0);
  // The explicit length keeps the NUL byte in the string. PostgreSQL text cannot hold one, so the
  // lookup has to answer that there is no such share.
  EXPECT_FALSE(store->shareByCode(std::string("1\0", 2)).value());
}

TEST_F(PgStoreTest, KeywordSearchCanUseTheTrigramIndexes) {
  // Makes 5000 rows with codes 000001 to 005000 and names built from hex digests, so trigrams from
  // the keyword are selective.
  sql("INSERT INTO filecodes (code, prefix, suffix, created_at) "
      "SELECT lpad(i::text, 6, '0'), 'file-' || md5(i::text), '.bin', now() FROM generate_series(1, 5000) AS i");
  // Gives the planner statistics on the new rows before its plan is examined.
  sql("ANALYZE filecodes");
  // md5('1234') = 81dc9bdb52d04dc20036dbd8313ed055
  const std::string keyword = "9BDB52D";
  // One connection is held for SET, EXPLAIN and RESET, since the setting counts for its session
  // only. Calls to sql() could each get a different connection.
  auto c = store->pool().acquire();
  ASSERT_TRUE(c.ok());
  // Whether the planner can take the indexes, whatever it would choose on
  // a table this small: a sequential scan is made the last resort.
  ASSERT_TRUE((*c)->run("SET enable_seqscan = off", {}, "test").ok());
  // Explains the condition that the store itself exports, with the pattern in lower case between
  // two percent signs, so the plan examined belongs to the real search.
  auto explained = (*c)->run(fmt::format("EXPLAIN SELECT count(*) FROM filecodes WHERE {}", keywordCondition()),
                             {std::string("%9bdb52d%")}, "test");
  // Runs before the plan is checked: a failing ASSERT returns at once and would otherwise put the
  // connection back into the pool with the setting still on.
  ASSERT_TRUE((*c)->run("RESET enable_seqscan", {}, "test").ok());
  ASSERT_TRUE(explained.ok()) << explained.message();
  std::string text;
  for (int i = 0; i < explained->size(); ++i) text += std::string(explained->text(i, 0)) + "\n";
  // The keyword may match the name or the code, and each side needs its index; if one were
  // unusable, the whole table would have to be scanned.
  EXPECT_NE(text.find("Bitmap Index Scan on idx_filecodes_name_trgm"), std::string::npos) << text;
  EXPECT_NE(text.find("Bitmap Index Scan on idx_filecodes_code_trgm"), std::string::npos) << text;
  // Counts by plain substring search, independent of patterns and indexes. Names alone are enough
  // here, because the codes consist of digits and the keyword has letters.
  auto expected = (*c)->run("SELECT count(*) FROM filecodes WHERE strpos(prefix || suffix, '9bdb52d') > 0", {}, "test");
  ASSERT_TRUE(expected.ok());
  auto found = store->listShares(0, 10, keyword);
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found->total, expected->int64(0, 0));
  EXPECT_GE(found->total, 1);
}

TEST_F(PgStoreTest, DaysAndTalliesFollowTheLocalZone) {
  test::TempDir dir;
  auto opened = db::Database::open(dir.file("s.db"));
  ASSERT_TRUE(opened.ok());
  SqliteStore sqlite(**opened);
  ASSERT_TRUE(sqlite.migrate().ok());
  // Around local midnights in Shanghai (16:00 UTC).
  const SysTime midnight = SysTime(seconds(1741363200));  // 2025-03-08 00:00 +08:00
  const SysTime times[] = {midnight - seconds(1),
                           midnight,
                           midnight + hours(23) + minutes(59),
                           midnight + hours(24),
                           midnight + hours(24 * 3) + seconds(5),
                           midnight - hours(24 * 10)};
  // Sizes grow by powers of ten, so a sum of bytes shows which shares went into it: 110 is the
  // second and third together.
  std::int64_t size = 1;
  for (SysTime t : times) {
    models::FileCodes s;
    s.Code = fmt::format("T{}", size);
    s.Size = size;
    s.CreatedAt = models::localDateTime(t);
    size *= 10;
    models::FileCodes copy = s;
    ASSERT_TRUE(store->insertShare(s, clock).ok());
    ASSERT_TRUE(sqlite.insertShare(copy, clock).ok());
  }
  auto want = sqlite.dailyShares(midnight - hours(24 * 2));
  auto got = store->dailyShares(midnight - hours(24 * 2));
  ASSERT_TRUE(want.ok() && got.ok());
  // From 6 March on, the shares fall on the 7th, 8th, 9th and 11th. The 10th has none and gets no
  // entry, and the share from ten days before lies outside.
  ASSERT_EQ(got->size(), 4u);
  ASSERT_EQ(got->size(), want->size());
  for (size_t i = 0; i < got->size(); ++i) {
    EXPECT_EQ((*got)[i].date, (*want)[i].date);
    EXPECT_EQ((*got)[i].count, (*want)[i].count);
    EXPECT_EQ((*got)[i].bytes, (*want)[i].bytes);
  }
  EXPECT_EQ((*got)[0].date, "2025-03-07");
  // Local midnight and 23:59 both belong to 8 March, 10 + 100 bytes. Grouped by UTC days, the
  // share one second before midnight would join the first of them.
  EXPECT_EQ((*got)[1].bytes, 110);

  const std::pair<std::optional<SysTime>, std::optional<SysTime>> ranges[] = {
      {std::nullopt, std::nullopt},
      {midnight, std::nullopt},
      {std::nullopt, midnight - seconds(1)},
      {midnight, midnight + hours(24) - nanoseconds(1)},
  };
  for (const auto& [from, to] : ranges) {
    auto a = sqlite.tallyShares(from, to);
    auto b = store->tallyShares(from, to);
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(b->count, a->count);
    EXPECT_EQ(b->bytes, a->bytes);
  }
  // The upper bound is one nanosecond before the next midnight, finer than the microseconds the
  // databases keep. Rounded up to midnight, it could let in the share created just then and give
  // 1110 instead of 110.
  EXPECT_EQ(store->tallyShares(midnight, midnight + hours(24) - nanoseconds(1)).value().bytes, 110);
}

TEST_F(PgStoreTest, MigrateBringsAnOlderSchemaUpToDate) {
  ASSERT_TRUE(store->migrate().ok()) << "a second run changes nothing";
  // A database from before the storage backends, holding rows.
  auto old = share("OLD01");
  ASSERT_TRUE(store->insertShare(old, clock).ok());
  models::UploadChunk session;
  session.UploadID = "old-up";
  session.ChunkIndex = -1;
  ASSERT_TRUE(store->insertSession(session, clock).ok());
  // Takes columns, a table and indexes away while the rows stay, so migrate() has to add what is
  // missing to tables already in use.
  sql("ALTER TABLE filecodes DROP COLUMN storage");
  sql("ALTER TABLE uploadchunk DROP COLUMN storage, DROP COLUMN store_state, DROP COLUMN part_tag, DROP COLUMN client");
  sql("DROP TABLE uploadbytes");
  sql("DROP INDEX idx_filecodes_name_trgm");
  sql("DROP INDEX idx_uploadchunk_upload_chunk");
  auto m = store->migrate();
  ASSERT_TRUE(m.ok()) << m.message();
  // Eight is one column in filecodes, four in uploadchunk and the three of uploadbytes.
  EXPECT_EQ(sql("SELECT count(*) FROM information_schema.columns WHERE (table_name = 'filecodes' "
                "AND column_name = 'storage') OR (table_name = 'uploadchunk' AND column_name IN ('storage', "
                "'store_state', 'part_tag', 'client')) OR table_name = 'uploadbytes'")
                .int64(0, 0),
            8);
  // The older rows read as kept on the local disk.
  auto oldShare = store->shareByCode("OLD01");
  ASSERT_TRUE(oldShare.ok() && *oldShare);
  EXPECT_EQ((*oldShare)->Storage, "");
  auto oldSession = store->session("old-up");
  ASSERT_TRUE(oldSession.ok() && *oldSession);
  EXPECT_EQ((*oldSession)->Storage, "");
  EXPECT_EQ((*oldSession)->StoreState, "");
  EXPECT_EQ((*oldSession)->Client, "");
  // Two of these indexes were dropped above and two were left alone; all four must exist
  // afterwards.
  EXPECT_EQ(sql("SELECT count(*) FROM pg_indexes WHERE indexname IN ('idx_filecodes_name_trgm', "
                "'idx_uploadchunk_upload_chunk', 'idx_filecodes_code', 'idx_keyvalue_key')")
                .int64(0, 0),
            4);
  // Two stores migrating at once take turns.
  auto other = openStore();
  ASSERT_TRUE(other);
  // The second store migrates on a thread of its own, so the two runs can overlap; both have to
  // succeed, not just one.
  std::thread t([&] { EXPECT_TRUE(other->migrate().ok()); });
  EXPECT_TRUE(store->migrate().ok());
  t.join();
}

TEST_F(PgStoreTest, ErrorsCarryTheirKind) {
  auto s = share("11111");
  ASSERT_TRUE(store->insertShare(s, clock).ok());
  auto dup = share("11111");
  // The failed statement is logged with the start of each value only.
  dup.Text = std::string(1 << 20, 't');
  ::testing::internal::CaptureStdout();
  auto conflict = store->insertShare(dup, clock);
  const std::string logged = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(conflict.ok());
  // The code is already taken, and that must be reported as such despite the huge text beside it.
  EXPECT_EQ(conflict.kind(), ErrorKind::Conflict);
  EXPECT_LT(logged.size(), 2048u);
  // 1 << 20 is 1048576: the log names the full size of the value, while the whole output stays
  // below 2048 bytes.
  EXPECT_NE(logged.find("…(1048576 bytes)"), std::string::npos) << logged.substr(0, 2048);
  // A missing table is an error inside the service, unlike a missing key, which is an empty
  // answer. The next test's SetUp() creates the table again.
  sql("DROP TABLE keyvalue");
  auto missing = store->value("x");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.kind(), ErrorKind::Internal);
  // Appending with '&' requires that the URL already has a query part. Nothing is expected to
  // listen on port 1, so opening must fail as Unavailable.
  auto unreachable = PgStore::open(url + "&port=1");
  ASSERT_FALSE(unreachable.ok());
  EXPECT_EQ(unreachable.kind(), ErrorKind::Unavailable);
}

// Restarts the program's one server: the other tests' stores are gone by then.
TEST_F(PgStoreTest, ARestartedServerNeedsNoRestartedService) {
  auto s = share("22222");
  ASSERT_TRUE(store->insertShare(s, clock).ok());
  // Locking is used once before the stop, so it too has to recover from the restart and not merely
  // work for the first time afterwards.
  auto lock = store->tryLock("before");
  ASSERT_TRUE(lock.ok() && *lock);
  lock.value().reset();

  {
    server->stop();
    // Up again whatever fails here: the tests after this one need it.
    struct StartAgain {
      test::PostgresServer* s;
      ~StartAgain() { s->start(); }
    } startAgain{server};
    // The store stays open while the server is down. Its calls must fail with a kind that callers
    // can tell from Conflict or Internal.
    auto down = store->shareByCode("22222");
    ASSERT_FALSE(down.ok());
    EXPECT_EQ(down.kind(), ErrorKind::Unavailable);
    auto noLock = store->tryLock("down");
    ASSERT_FALSE(noLock.ok());
    EXPECT_EQ(noLock.kind(), ErrorKind::Unavailable);
  }

  // Every call after the restart is served: the pool's idle connections
  // died with the old server and are replaced unseen.
  for (int i = 0; i < 6; ++i) {
    // Six reads are more than the four connections the pool may hold, so a dead one left in it
    // would have a chance to surface as an error.
    auto up = store->shareByCode("22222");
    ASSERT_TRUE(up.ok()) << up.message();
    EXPECT_TRUE(*up);
  }
  // Taking a lock must work again as well, under a new name and on the same store object.
  auto after = store->tryLock("after");
  ASSERT_TRUE(after.ok() && *after);
}

}  // namespace
}  // namespace stowly::store
