/*
 * Checks the record types against a real SQLite file and then, without a database, the rules that
 * FileCodes works out by itself. Each database test starts from a newly migrated file and a clock
 * set to kT0, so ids begin at 1 and creation times are known. Records go in through insert and
 * come back through first, list or count, which take an SQL condition with ? marks and a list of
 * parameters. The later tests cover expiry, paths and the JSON form, where the passphrase hash
 * must not appear.
 */
#include <gtest/gtest.h>

#include "json/value.hpp"
#include "models/models.hpp"
#include "unit/db/temp_dir.hpp"

namespace stowly::models {
namespace {

using namespace std::chrono;

const SysTime kT0 = SysTime(seconds(1714527000));  // 2024-05-01 01:30:00 UTC

class RecordsTest : public ::testing::Test {
 protected:
  // A failed ASSERT here is fatal for the fixture, so GoogleTest skips the test body and db is not
  // used while null.
  void SetUp() override {
    auto opened = db::Database::open(dir.file("stowly.db"));
    ASSERT_TRUE(opened.ok()) << opened.message();
    db = std::move(opened.value());
    ASSERT_TRUE(migrate(*db).ok());
  }

  // Only the code differs between calls, since it is the unique column. Text and CreatedAt stay at
  // their defaults, which leaves insert to fill in the creation time.
  FileCodes share(const std::string& code) {
    FileCodes f;
    f.Code = code;
    f.Prefix = "report";
    f.Suffix = ".pdf";
    f.UUIDFileName = "abc.pdf";
    f.FilePath = "share/data/2024/05/01/abc";
    f.Size = 1234;
    f.ExpiredAt = DateTime{kT0 + hours(1), 8 * 3600};
    f.ExpiredCount = -1;
    f.UsedCount = 2;
    f.FileHash = std::string(64, 'a');
    f.IsChunked = true;
    f.UploadID = "u-1";
    return f;
  }

  // Members are destroyed in reverse order, so db goes before the directory that holds its file.
  // Keep dir declared first.
  testing::TempDir dir;
  std::unique_ptr<db::Database> db;
  ManualClock clock{kT0};
};

TEST_F(RecordsTest, InsertFillsCreatedAtAndIdAndEveryFieldReadsBack) {
  FileCodes f = share("12345");
  // insert changes its argument: the new id and the creation time are written back into f, which
  // the comparisons below rely on.
  ASSERT_TRUE(insert(*db, f, clock).ok());
  EXPECT_EQ(f.ID, 1u);
  EXPECT_EQ(f.CreatedAt.time, kT0);
  EXPECT_EQ(f.CreatedAt, localDateTime(kT0));

  auto got = first<FileCodes>(*db, "code = ?", {std::string("12345")});
  ASSERT_TRUE(got.ok()) << got.message();
  // Comparing the JSON texts covers all the fields that toJson writes in one step, so a field
  // added there is checked here too.
  EXPECT_EQ(write(got->toJson()), write(f.toJson()));
  EXPECT_EQ(got->ExpiredAt, f.ExpiredAt);

  // A CreatedAt already set is kept.
  KeyValue kv;
  kv.Key = "k";
  // This is five hours before the clock and has offset 0, so a value replaced by insert would
  // show.
  kv.CreatedAt = DateTime{kT0 - hours(5), 0};
  ASSERT_TRUE(insert(*db, kv, clock).ok());
  auto kvBack = first<KeyValue>(*db, "`key` = ?", {std::string("k")});
  ASSERT_TRUE(kvBack.ok());
  EXPECT_EQ(kvBack->CreatedAt, kv.CreatedAt);
}

TEST_F(RecordsTest, UploadChunkRoundTrip) {
  UploadChunk c;
  c.UploadID = "u-1";
  // A negative index has to survive the trip and also match as a bound parameter in the condition
  // below.
  c.ChunkIndex = -1;
  c.ChunkHash = "h";
  c.TotalChunks = 3;
  // 15 MiB in pieces of 5 MiB gives the three chunks set above.
  c.FileSize = 15 << 20;
  c.ChunkSize = 5 << 20;
  c.FileName = "big.iso";
  c.Completed = true;
  ASSERT_TRUE(insert(*db, c, clock).ok());
  auto got = first<UploadChunk>(*db, "upload_id = ? AND chunk_index = ?", {std::string("u-1"), std::int64_t{-1}});
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->ID, c.ID);
  EXPECT_EQ(got->ChunkIndex, -1);
  EXPECT_EQ(got->ChunkHash, "h");
  EXPECT_EQ(got->TotalChunks, 3);
  EXPECT_EQ(got->FileSize, 15 << 20);
  EXPECT_EQ(got->ChunkSize, 5 << 20);
  EXPECT_EQ(got->FileName, "big.iso");
  EXPECT_TRUE(got->Completed);
  EXPECT_EQ(got->CreatedAt, c.CreatedAt);
}

TEST_F(RecordsTest, FirstWithoutMatchFailsAndIsLogged) {
  ::testing::internal::CaptureStdout();
  // A missing row is an error for first, unlike list, which returns an empty result. The statement
  // is logged to stdout with the parameter put in place of its ? mark, hence the quoted '99999'
  // below.
  auto got = first<FileCodes>(*db, "code = ?", {std::string("99999")});
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.message(), "record not found");
  EXPECT_NE(out.find("record not found"), std::string::npos) << out;
  EXPECT_NE(out.find("[rows:0]"), std::string::npos) << out;
  EXPECT_NE(out.find("WHERE code = '99999' ORDER BY `filecodes`.`id` LIMIT 1"), std::string::npos) << out;
}

TEST_F(RecordsTest, FirstTakesTheLowestId) {
  for (auto code : {"11111", "22222", "33333"}) {
    FileCodes f = share(code);
    f.Size = 7;
    ASSERT_TRUE(insert(*db, f, clock).ok());
  }
  // All three rows match and no order is given, so first must order by id itself to return the
  // earliest one.
  auto got = first<FileCodes>(*db, "size = ?", {std::int64_t{7}});
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->Code, "11111");
}

TEST_F(RecordsTest, DuplicateCodeIsAUniqueViolation) {
  FileCodes a = share("12345"), b = share("12345");
  ASSERT_TRUE(insert(*db, a, clock).ok());
  ::testing::internal::CaptureStdout();
  // Both records pass through the same code path, so the second fails only on the unique index.
  // Callers can tell this failure from others with isUniqueViolation. The captured output is
  // dropped.
  auto r = insert(*db, b, clock);
  ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(db::Database::isUniqueViolation(r.error()));
}

TEST_F(RecordsTest, IdsAreNeverReused) {
  FileCodes a = share("11111"), b = share("22222"), c = share("33333");
  ASSERT_TRUE(insert(*db, a, clock).ok());
  ASSERT_TRUE(insert(*db, b, clock).ok());
  // b holds the highest id when it is deleted. A plain SQLite rowid would give that number out
  // again; with AUTOINCREMENT the ids run 1, 2, then 3 for c.
  auto removed = deleteWhere<FileCodes>(*db, "id = ?", {static_cast<std::int64_t>(b.ID)});
  ASSERT_TRUE(removed.ok());
  EXPECT_EQ(*removed, 1);
  ASSERT_TRUE(insert(*db, c, clock).ok());
  EXPECT_EQ(c.ID, b.ID + 1);
}

TEST_F(RecordsTest, ListCountSaveAndDelete) {
  for (int i = 0; i < 5; ++i) {
    KeyValue kv;
    kv.Key = "k" + std::to_string(i);
    // k0, k2 and k4 get "0", k1 and k3 get "1"; the expected keys and the count of 3 below follow
    // from this.
    kv.Value = std::to_string(i % 2);
    ASSERT_TRUE(insert(*db, kv, clock).ok());
  }
  struct Case {
    const char* name;
    const char* where;
    std::vector<db::Param> params;
    const char* order;
    std::int64_t limit, offset;
    std::vector<std::string> keys;
  };
  // A limit or offset of -1 means none. SQLite's grammar takes OFFSET only after a LIMIT, which
  // makes an offset alone a case of its own. In the case with both, "0" matches k0, k2 and k4;
  // skipping one and taking one leaves k2.
  const Case cases[] = {
      {"all", "", {}, "", -1, -1, {"k0", "k1", "k2", "k3", "k4"}},
      {"condition", "value = ?", {std::string("1")}, "", -1, -1, {"k1", "k3"}},
      {"order and limit", "", {}, "id DESC", 2, -1, {"k4", "k3"}},
      {"offset without limit", "", {}, "id", -1, 3, {"k3", "k4"}},
      {"limit and offset", "value = ?", {std::string("0")}, "id", 1, 1, {"k2"}},
      {"no rows is no error", "value = ?", {std::string("x")}, "", -1, -1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rows = list<KeyValue>(*db, c.where, c.params, c.order, c.limit, c.offset);
    ASSERT_TRUE(rows.ok()) << rows.message();
    std::vector<std::string> keys;
    for (auto& r : *rows) keys.push_back(r.Key);
    EXPECT_EQ(keys, c.keys);
  }

  auto n = count<KeyValue>(*db, "value = ?", {std::string("0")});
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 3);

  auto kv = first<KeyValue>(*db, "`key` = ?", {std::string("k2")});
  ASSERT_TRUE(kv.ok());
  kv->Value = "changed";
  // save updates the row that has this id: the id stays the same and the table still holds five
  // rows.
  ASSERT_TRUE(save(*db, *kv).ok());
  auto back = first<KeyValue>(*db, "`key` = ?", {std::string("k2")});
  EXPECT_EQ(back->Value, "changed");
  EXPECT_EQ(back->ID, kv->ID);
  EXPECT_EQ(*count<KeyValue>(*db, "", {}), 5);

  // Deleting nothing is a success with a count of 0, but an empty condition is refused, so a
  // forgotten one cannot clear the table.
  auto none = deleteWhere<KeyValue>(*db, "`key` = ?", {std::string("absent")});
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, 0);
  EXPECT_FALSE(deleteWhere<KeyValue>(*db, "", {}).ok());
  EXPECT_EQ(*count<KeyValue>(*db, "", {}), 5);
}

TEST_F(RecordsTest, TimeParamComparesWithStoredTimes) {
  FileCodes soon = share("11111"), later = share("22222");
  soon.ExpiredAt = localDateTime(kT0 + minutes(5));
  later.ExpiredAt = localDateTime(kT0 + hours(5));
  ASSERT_TRUE(insert(*db, soon, clock).ok());
  ASSERT_TRUE(insert(*db, later, clock).ok());
  // The bound is written in the same local form as the stored values, because text compares in
  // time order only when the offsets agree. Counted from kT0, five minutes is below the bound of
  // one hour and five hours is above it.
  auto expired = list<FileCodes>(*db, "expired_at < ?", {timeParam(kT0 + hours(1))});
  ASSERT_TRUE(expired.ok());
  ASSERT_EQ(expired->size(), 1u);
  EXPECT_EQ(expired->at(0).Code, "11111");
}

TEST(FileCodesTest, IsExpired) {
  const SysTime now = kT0;
  struct Case {
    const char* name;
    std::optional<SysTime> expiredAt;
    std::int64_t expiredCount;
    bool want;
  };
  // Without a time the share does not expire, even at a count of 0. With a time, 0 means expired
  // and a positive count means not expired, even an hour past the time. A negative count leaves it
  // to the time, compared strictly: one nanosecond past is expired, the very instant is not.
  const Case cases[] = {
      {"permanent with no pickups left", std::nullopt, 0, false},
      {"permanent with unlimited pickups", std::nullopt, -1, false},
      {"no pickups left, time in the future", now + hours(1), 0, true},
      {"pickups left, time in the past", now - hours(1), 3, false},
      {"any negative count leaves it to the time", now + hours(1), -5, false},
      {"unlimited, time passed", now - nanoseconds(1), -1, true},
      {"unlimited, at the very instant", now, -1, false},
      {"unlimited, time in the future", now + seconds(1), -1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FileCodes f;
    if (c.expiredAt) f.ExpiredAt = DateTime{*c.expiredAt, 0};
    f.ExpiredCount = c.expiredCount;
    EXPECT_EQ(f.IsExpired(now), c.want);
  }
}

TEST(FileCodesTest, FullFilePathAndTableNames) {
  FileCodes f;
  f.FilePath = "share/data/2024/05/01/abc";
  f.UUIDFileName = "a.txt";
  EXPECT_EQ(f.FullFilePath(), "share/data/2024/05/01/abc/a.txt");
  EXPECT_STREQ(FileCodes::TableName(), "filecodes");
  EXPECT_STREQ(UploadChunk::TableName(), "uploadchunk");
  EXPECT_STREQ(KeyValue::TableName(), "keyvalue");
}

TEST(FileCodesTest, JsonFormKeepsDeclaredOrder) {
  FileCodes f;
  f.ID = 7;
  f.Code = "12345";
  f.Prefix = "Text";
  f.Size = 5;
  f.Text = "<hi>";
  f.ExpiredCount = -1;
  f.CreatedAt = DateTime{kT0 + milliseconds(250), 8 * 3600};
  EXPECT_EQ(
      write(f.toJson()),
      R"({"id":7,"code":"12345","prefix":"Text","suffix":"","uuid_file_name":"","file_path":"","size":5,)"
      R"("text":"\u003chi\u003e","expired_at":null,"expired_count":-1,"used_count":0,)"
      R"("created_at":"2024-05-01T09:30:00.25+08:00","file_hash":"","is_chunked":false,"upload_id":"","storage":"local",)"
      R"("has_passphrase":false})");
  f.ExpiredAt = DateTime{kT0, 0};
  f.IsChunked = true;
  // The hash shows in the JSON only by turning has_passphrase to true.
  f.PassphraseHash = "pbkdf2-sha256$1000$c2FsdA$a2V5";
  std::string text = write(f.toJson());
  EXPECT_NE(text.find(R"("expired_at":"2024-05-01T01:30:00Z")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("is_chunked":true)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("has_passphrase":true})"), std::string::npos) << text;
  EXPECT_EQ(text.find("pbkdf2"), std::string::npos) << "the hash is never sent";
}

}  // namespace
}  // namespace stowly::models
