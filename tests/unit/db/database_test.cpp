/*
 * Runs the Database wrapper, its Row conversions and explainSql against real SQLite files, one
 * temporary file for each database test. DatabaseTest opens a pool of four connections and covers
 * binding, logging, early stop of each(), nested transactions and concurrent writers.
 * GroupCommitTest opens a single connection and covers writes queued with submit() or grouped(),
 * which a writer gathers into one transaction and answers through futures. Its tests first park
 * the writer in holdWriter(), queue their writes, and only then release it, because the batch they
 * judge exists only if the writes arrive while it is busy.
 */
#include "db/database.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

#include "unit/db/temp_dir.hpp"

namespace stowly::db {
namespace {

// Each test gets its own file, table and pool of four connections, so row counts and the
// AUTOINCREMENT ids start from nothing.
class DatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Database::open(dir.file("t.db"), 4);
    ASSERT_TRUE(opened.ok()) << opened.message();
    db = std::move(opened.value());
    ASSERT_TRUE(
        db->exec("CREATE TABLE t (id integer PRIMARY KEY AUTOINCREMENT, k text UNIQUE, n integer, d real)").ok());
  }

  // Answers -1 when the query fails, a value no real count can have, so the caller's comparison
  // fails as well.
  std::int64_t rowCount() {
    auto r = db->query("SELECT count(*) FROM t");
    EXPECT_TRUE(r.ok());
    return r.ok() ? r->at(0).getInt(0) : -1;
  }

  // Declared before db on purpose: members are destroyed in reverse order, so the database closes
  // before its folder is removed.
  testing::TempDir dir;
  std::unique_ptr<Database> db;
};

TEST_F(DatabaseTest, EveryConnectionUsesWalNormalSyncAndBusyTimeout) {
  // Hold connections busy inside nested each() calls so that later queries
  // have to open fresh ones from the pool.
  std::vector<std::string> seen;
  std::function<void(int)> probe = [&](int depth) {
    auto r = db->each("PRAGMA journal_mode", {}, [&](const Row& row) {
      seen.push_back(row.getText(0));
      auto sync = db->query("PRAGMA synchronous");
      auto busy = db->query("PRAGMA busy_timeout");
      EXPECT_EQ(sync->at(0).getInt(0), 1);  // NORMAL
      EXPECT_EQ(busy->at(0).getInt(0), 5000);
      if (depth < 2) probe(depth + 1);
      return true;
    });
    EXPECT_TRUE(r.ok());
  };
  probe(0);
  EXPECT_EQ(seen, (std::vector<std::string>{"wal", "wal", "wal"}));
}

// SQLite creates a missing file but not a missing folder, so opening has to report an error rather
// than hand back a database.
TEST(DatabaseOpenTest, FailsWhenTheFolderIsMissing) {
  testing::TempDir dir;
  auto r = Database::open(dir.file("missing/t.db"));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.message().find("unable to open"), std::string::npos) << r.message();
}

TEST_F(DatabaseTest, ParametersAreBoundNeverSpliced) {
  // Holds a closing quote, a statement separator, a comment start and a question mark. Spliced
  // into the SQL it would end the literal early; bound, it has to come back byte for byte.
  const std::string tricky = "x'); DROP TABLE t; -- ?";
  auto ins = db->exec("INSERT INTO t (k, n, d) VALUES (?, ?, ?)", {tricky, std::int64_t{-7}, 2.5});
  ASSERT_TRUE(ins.ok()) << ins.message();
  EXPECT_EQ(ins->changes, 1);
  // The first row of a fresh table gets id 1.
  EXPECT_EQ(ins->lastInsertId, 1);
  auto rows = db->query("SELECT k, n, d, NULL FROM t WHERE k = ?", {tricky});
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 1u);
  const Row& r = rows->at(0);
  EXPECT_EQ(r.getText(0), tricky);
  EXPECT_EQ(r.getInt(1), -7);
  EXPECT_DOUBLE_EQ(r.getDouble(2), 2.5);
  EXPECT_TRUE(r.isNull(3));
}

TEST(RowTest, ConvertsBetweenKinds) {
  // Built straight from values, without a database. Columns run from 0 to 6 and the cases below
  // refer to them by that index.
  Row row({nullptr, std::int64_t{42}, 3.99, std::string("-12"), std::string("+5"), std::string("1.5x"), -1e300});
  struct Case {
    const char* name;
    size_t col;
    std::int64_t asInt;
    std::string asText;
  };
  // Reading as an integer truncates toward zero (3.99 gives 3), takes the leading number of a text
  // ("1.5x" gives 1), turns null into 0 and clamps -1e300 to the smallest 64-bit value. Reading as
  // text keeps a string exactly as stored, plus sign included.
  const Case cases[] = {
      {"null", 0, 0, ""},
      {"integer", 1, 42, "42"},
      {"real truncates", 2, 3, "3.99"},
      {"signed text", 3, -12, "-12"},
      {"plus sign", 4, 5, "+5"},
      {"text with garbage", 5, 1, "1.5x"},
      {"huge negative clamps", 6, std::numeric_limits<std::int64_t>::min(), "-1e+300"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(row.getInt(c.col), c.asInt);
    EXPECT_EQ(row.getText(c.col), c.asText);
  }
  EXPECT_DOUBLE_EQ(row.getDouble(3), -12.0);
  EXPECT_DOUBLE_EQ(row.getDouble(0), 0.0);
}

TEST_F(DatabaseTest, ArgumentCountMustMatchPlaceholders) {
  auto r = db->exec("INSERT INTO t (k) VALUES (?)", {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.message(), "expected 1 arguments, got 0");
  // No row may appear: SQLite itself would treat the unbound placeholder as NULL and insert one.
  EXPECT_EQ(rowCount(), 0);
}

TEST_F(DatabaseTest, OnlyOneStatementPerCall) {
  // A count of 0 would also fit if both statements had run, since the DELETE empties the table.
  // The refusal itself is therefore checked too, while the count catches the first statement
  // running alone.
  auto r = db->exec("INSERT INTO t (k) VALUES ('a'); DELETE FROM t");
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(rowCount(), 0);
}

TEST_F(DatabaseTest, UniqueViolationIsRecognisedAndLogged) {
  // Inserted before the capture starts, so the captured output belongs to the failing statement
  // alone.
  ASSERT_TRUE(db->exec("INSERT INTO t (k, n) VALUES (?, ?)", {std::string("dup"), std::int64_t{1}}).ok());
  ::testing::internal::CaptureStdout();
  auto r = db->exec("INSERT INTO t (k, n) VALUES (?, ?)", {std::string("dup"), std::int64_t{2}}, "share.insert");
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Database::isUniqueViolation(r.error()));
  EXPECT_EQ(r.message(), "UNIQUE constraint failed: t.k");
  // A log entry starts with a line break, then carries the caller's label, the error, the
  // duration, "-" in place of a row count, and the SQL with its values filled in.
  EXPECT_EQ(out.front(), '\n');
  EXPECT_NE(out.find("share.insert"), std::string::npos) << out;
  EXPECT_NE(out.find("UNIQUE constraint failed: t.k"), std::string::npos) << out;
  EXPECT_NE(out.find("[rows:-]"), std::string::npos) << out;
  EXPECT_NE(out.find("INSERT INTO t (k, n) VALUES ('dup', 2)"), std::string::npos) << out;
  EXPECT_NE(out.find("ms]"), std::string::npos) << out;
  // An error of another kind must not be taken for a duplicate.
  EXPECT_FALSE(Database::isUniqueViolation(Error{ErrorKind::Unavailable, "database is locked"}));
}

TEST_F(DatabaseTest, AFailedStatementLogsNoMoreThanTheStartOfItsValues) {
  // 1 << 20 is 1048576 bytes, the size named in the shortened value. The second insert of the same
  // key breaks the UNIQUE rule and so gets logged.
  const std::string huge(1 << 20, 'k');
  ASSERT_TRUE(db->exec("INSERT INTO t (k) VALUES (?)", {huge}).ok());
  ::testing::internal::CaptureStdout();
  auto r = db->exec("INSERT INTO t (k) VALUES (?)", {huge}, "share.insert");
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(r.ok());
  // Bounds the whole entry, label and SQL included, not just the value.
  EXPECT_LT(out.size(), 1024u);
  EXPECT_NE(out.find("…(1048576 bytes)"), std::string::npos) << out.substr(0, 1024);
}

TEST_F(DatabaseTest, SuccessfulFastStatementsAreNotLogged) {
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(db->exec("INSERT INTO t (k) VALUES (?)", {std::string("a")}).ok());
  ASSERT_TRUE(db->query("SELECT * FROM t").ok());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

// Repeats whole strings, so a multi-byte character is never split. A count of zero or less gives
// an empty string.
std::string repeated(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(ExplainSqlTest, FillsPlaceholdersOutsideQuotes) {
  struct Case {
    const char* name;
    const char* sql;
    std::vector<Param> params;
    std::string want;
  };
  // Values are cut at 256 bytes, and exactly 256 still go out whole. In the last case "ab" plus 84
  // characters of 3 bytes make 254; the next character would end at byte 257, so it is dropped.
  // The size shown is the full one, 2 + 300 = 302. Question marks inside quotes or backticks are
  // not placeholders, and a placeholder without an argument stays as it is.
  const Case cases[] = {
      {"kinds", "SELECT ?, ?, ?, ?", {nullptr, std::int64_t{-3}, 0.5, std::string("a")}, "SELECT NULL, -3, 0.5, 'a'"},
      {"quote doubled", "x = ?", {std::string("it's")}, "x = 'it''s'"},
      {"question mark in literal", "a = '?' AND `b?` = ?", {std::int64_t{1}}, "a = '?' AND `b?` = 1"},
      {"fewer arguments", "a = ? AND b = ?", {std::int64_t{1}}, "a = 1 AND b = ?"},
      {"value at the limit", "x = ?", {std::string(256, 'v')}, "x = '" + std::string(256, 'v') + "'"},
      {"long value cut", "x = ?", {std::string(50 << 10, 'v')}, "x = '" + std::string(256, 'v') + "…(51200 bytes)'"},
      // The 257th byte is inside the 85th character: it is left out whole.
      {"cut between characters",
       "x = ?",
       {"ab" + repeated("报", 100)},
       "x = 'ab" + repeated("报", 84) + "…(302 bytes)'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(explainSql(c.sql, c.params), c.want);
  }
}

TEST_F(DatabaseTest, EachStopsWhenTheCallbackSaysSo) {
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(db->exec("INSERT INTO t (n) VALUES (?)", {std::int64_t{i}}).ok());
  std::vector<std::int64_t> seen;
  auto r = db->each("SELECT n FROM t ORDER BY n", {}, [&](const Row& row) {
    seen.push_back(row.getInt(0));
    // False stops the walk. After the second row the size is 2, so the callback has run twice, and
    // the result counts the row that stopped it.
    return seen.size() < 2;
  });
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 2);
  EXPECT_EQ(seen, (std::vector<std::int64_t>{0, 1}));
  // The cached statement was reset: running it again starts from the top.
  auto again = db->query("SELECT n FROM t ORDER BY n");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->size(), 5u);
}

TEST_F(DatabaseTest, TransactionCommitsOrRollsBack) {
  // The callback's Result decides the outcome: success commits, an error rolls back and is passed
  // on unchanged, and an exception rolls back and is thrown on to the caller.
  auto ok = db->transaction([](Database& tx) -> Result<void> {
    auto r = tx.exec("INSERT INTO t (k) VALUES ('kept')");
    if (!r) return r.error();
    return {};
  });
  ASSERT_TRUE(ok.ok()) << ok.message();
  EXPECT_EQ(rowCount(), 1);

  auto failed = db->transaction([](Database& tx) -> Result<void> {
    // EXPECT rather than ASSERT inside these callbacks: a failing ASSERT expands to a plain
    // return, which does not compile in a lambda that returns a value.
    EXPECT_TRUE(tx.exec("INSERT INTO t (k) VALUES ('gone')").ok());
    return makeError("步骤失败");
  });
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.message(), "步骤失败");
  EXPECT_EQ(rowCount(), 1);

  EXPECT_THROW((void)db->transaction([](Database& tx) -> Result<void> {
    EXPECT_TRUE(tx.exec("INSERT INTO t (k) VALUES ('thrown')").ok());
    throw std::runtime_error("boom");
  }),
               std::runtime_error);
  EXPECT_EQ(rowCount(), 1);
  // The connection went back to the pool without an open transaction.
  EXPECT_TRUE(db->exec("BEGIN IMMEDIATE").ok());
  // Succeeds only on the connection that took the BEGIN above; on another one SQLite answers that
  // no transaction is active.
  EXPECT_TRUE(db->exec("ROLLBACK").ok());
}

TEST_F(DatabaseTest, InnerTransactionRollsBackOnlyItsOwnPart) {
  auto r = db->transaction([](Database& tx) -> Result<void> {
    EXPECT_TRUE(tx.exec("INSERT INTO t (k) VALUES ('outer')").ok());
    auto inner = tx.transaction([](Database& in) -> Result<void> {
      EXPECT_TRUE(in.exec("INSERT INTO t (k) VALUES ('inner')").ok());
      return makeError("inner failed");
    });
    // The inner error is looked at but not returned. Returning it would make the outer transaction
    // roll back as well.
    EXPECT_FALSE(inner.ok());
    return {};
  });
  ASSERT_TRUE(r.ok()) << r.message();
  auto rows = db->query("SELECT k FROM t");
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->at(0).getText(0), "outer");
}

TEST_F(DatabaseTest, SameStatementNestedOnThePinnedConnection) {
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(db->exec("INSERT INTO t (n) VALUES (?)", {std::int64_t{i}}).ok());
  std::int64_t inner = 0;
  auto r = db->transaction([&](Database& tx) -> Result<void> {
    // The inner query has the same SQL text on the same connection. Sharing one cached statement
    // would disturb the outer cursor; with separate ones, 3 outer rows times 3 inner rows give 9.
    auto outer = tx.each("SELECT n FROM t WHERE n >= ?", {std::int64_t{0}}, [&](const Row&) {
      auto again = tx.query("SELECT n FROM t WHERE n >= ?", {std::int64_t{0}});
      EXPECT_TRUE(again.ok());
      inner += static_cast<std::int64_t>(again->size());
      return true;
    });
    if (!outer) return outer.error();
    return {};
  });
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(inner, 9);
}

TEST_F(DatabaseTest, ConcurrentWritersThroughASmallPool) {
  constexpr int kThreads = 8;
  constexpr int kEach = 25;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop changes it. The other locals are
    // captured by reference, which holds because the threads are joined before those go away.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto r = db->exec("INSERT INTO t (k, n) VALUES (?, ?)",
                          {std::to_string(t) + "-" + std::to_string(i), std::int64_t{t}});
        if (!r) ++failures;
        auto q = db->query("SELECT count(*) FROM t WHERE n = ?", {std::int64_t{t}});
        // Only this thread writes rows with its own n, so after insert i it must see exactly i + 1
        // of them, whatever the other threads do.
        if (!q || q->at(0).getInt(0) != i + 1) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(rowCount(), kThreads * kEach);
}

// Group commit. One connection, so that the writer's transaction sees the
// foreign-key pragma; a deferred key is checked only at COMMIT, which makes
// a real failed commit.
class GroupCommitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Database::open(dir.file("g.db"), 1);
    ASSERT_TRUE(opened.ok()) << opened.message();
    db = std::move(opened.value());
    for (const char* sql : {"PRAGMA foreign_keys = ON", "CREATE TABLE parent (id integer PRIMARY KEY)",
                            "CREATE TABLE child (id integer PRIMARY KEY, k text UNIQUE, "
                            "parent integer REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED)",
                            "INSERT INTO parent (id) VALUES (1)"})
      ASSERT_TRUE(db->exec(sql).ok()) << sql;
  }

  // Captures its arguments by value, since the writer may run the function after the caller's own
  // variables are gone. A missing parent does not fail here but at COMMIT.
  static std::function<Result<void>(Database&)> insertChild(std::string k, std::int64_t parent) {
    return [k, parent](Database& tx) -> Result<void> {
      auto r = tx.exec("INSERT INTO child (k, parent) VALUES (?, ?)", {k, parent});
      if (!r) return r.error();
      return {};
    };
  }

  // Sorted by k, so the expected lists do not depend on the order of insertion.
  std::vector<std::string> children() {
    std::vector<std::string> out;
    auto rows = db->query("SELECT k FROM child ORDER BY k");
    EXPECT_TRUE(rows.ok());
    if (rows)
      for (const auto& r : *rows) out.push_back(r.getText(0));
    return out;
  }

  // Keeps the writer inside a first write until the returned function is
  // called, so that the writes submitted meanwhile make one batch.
  std::function<std::future<Result<void>>()> holdWriter() {
    // Promises and futures can only be moved, while a std::function needs a copyable target, hence
    // the shared pointers.
    auto started = std::make_shared<std::promise<void>>();
    auto gate = std::make_shared<std::promise<void>>();
    auto first = db->submit([started, gate, opened = gate->get_future().share()](Database& tx) -> Result<void> {
      started->set_value();
      opened.wait();
      return insertChild("held", 1)(tx);
    });
    // Without this wait the writer might not have begun yet, and the test's writes could join the
    // first batch.
    started->get_future().wait();
    auto shared = std::make_shared<std::future<Result<void>>>(std::move(first));
    // Must be called exactly once. A second call would set the promise twice, which throws; with
    // no call the writer waits forever, as its own lambda keeps the gate alive.
    return [gate, shared] {
      gate->set_value();
      return std::move(*shared);
    };
  }

  testing::TempDir dir;
  std::unique_ptr<Database> db;
};

TEST_F(GroupCommitTest, AFailedCommitAnswersEveryWriteOfTheBatchAndStoresNone) {
  auto release = holdWriter();
  std::vector<std::future<Result<void>>> batch;
  batch.push_back(db->submit(insertChild("a", 1)));
  batch.push_back(db->submit(insertChild("orphan", 2)));  // no parent 2: COMMIT refuses
  batch.push_back(db->submit(insertChild("c", 1)));
  // The held write was in an earlier transaction of its own, so it stays stored while all three
  // writes of the batch get the foreign-key error.
  auto first = release();
  EXPECT_TRUE(first.get().ok());
  for (auto& f : batch) {
    auto r = f.get();
    EXPECT_FALSE(r.ok());
    EXPECT_NE(r.message().find("FOREIGN KEY"), std::string::npos) << r.message();
  }
  EXPECT_EQ(children(), std::vector<std::string>{"held"});
  // The writer goes on with a fresh transaction.
  EXPECT_TRUE(db->grouped(insertChild("after", 1)).ok());
  EXPECT_EQ(children(), (std::vector<std::string>{"after", "held"}));
}

TEST_F(GroupCommitTest, AWriteThatFailsUndoesOnlyItsOwnStatements) {
  auto release = holdWriter();
  // Inserts first and fails afterwards, so its row is missing at the end only if its own part of
  // the batch was undone.
  auto refused = db->submit([](Database& tx) -> Result<void> {
    if (auto r = insertChild("undone", 1)(tx); !r) return r;
    return makeError("refused after its insert");
  });
  // Repeats the key of the held row, so the UNIQUE rule refuses it and the answer is a Conflict.
  auto taken = db->submit(insertChild("held", 1));
  // The exception must not end the writer: it comes back as an Internal error with its text, and
  // the next write is still stored.
  auto thrown = db->submit([](Database& tx) -> Result<void> {
    (void)insertChild("thrown", 1)(tx);
    throw std::runtime_error("boom");
  });
  auto kept = db->submit(insertChild("kept", 1));
  EXPECT_TRUE(release().get().ok());
  EXPECT_EQ(refused.get().message(), "refused after its insert");
  EXPECT_EQ(taken.get().kind(), ErrorKind::Conflict);
  auto t = thrown.get();
  EXPECT_EQ(t.kind(), ErrorKind::Internal);
  EXPECT_EQ(t.message(), "boom");
  EXPECT_TRUE(kept.get().ok());
  EXPECT_EQ(children(), (std::vector<std::string>{"held", "kept"}));
}

TEST_F(GroupCommitTest, ConcurrentWritesAreAllAnsweredAndStored) {
  constexpr int kThreads = 8;
  constexpr int kEach = 40;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // grouped() returns the result itself, so each thread has one write under way at a time;
      // batches form across the eight threads.
      for (int i = 0; i < kEach; ++i)
        if (!db->grouped(insertChild(std::to_string(t) + "-" + std::to_string(i), 1))) ++failures;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(children().size(), static_cast<size_t>(kThreads * kEach));
}

TEST_F(GroupCommitTest, InsideATransactionAWriteRunsThereAtOnce) {
  auto r = db->transaction([&](Database& tx) -> Result<void> {
    // The write reports success before the outer callback fails. Its row has to vanish with the
    // outer rollback, which would not happen if another transaction had committed it.
    if (auto w = tx.grouped(insertChild("inner", 1)); !w) return w;
    return makeError("roll back");
  });
  EXPECT_FALSE(r.ok());
  EXPECT_TRUE(children().empty());
}

}  // namespace
}  // namespace stowly::db
