#include "services/file_service.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <regex>
#include <thread>

#include "unit/services/service_fixture.hpp"
#include "utils/crypto.hpp"

namespace stowly::services {
namespace {

using namespace std::chrono;
using testing::kMorning;
using testing::readFile;
using testing::writeFile;

namespace fs = std::filesystem;

class FileServiceTest : public testing::ServiceTest {
 protected:
  std::string shareText(const std::string& text, std::int64_t value = 1, const std::string& style = "day") {
    auto r = files->ShareText(text, value, style);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.message());
    return r.ok() ? r->at("code").asString() : "";
  }
  std::string shareFile(const std::string& data, const std::string& name, std::int64_t value = 1,
                        const std::string& style = "day") {
    auto r = files->ShareFile(data, name, value, style);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.message());
    return r.ok() ? r->at("code").asString() : "";
  }
  models::FileCodes addRow(const std::string& code, const std::string& prefix) {
    models::FileCodes rec;
    rec.Code = code;
    rec.Prefix = prefix;
    rec.ExpiredCount = -1;
    EXPECT_TRUE(models::insert(*db, rec, clock).ok());
    return rec;
  }
};

TEST_F(FileServiceTest, TextSizeLimitCountsBytes) {
  const std::string chinese3 = "中";
  std::string exact;
  for (int i = 0; i < 227328 / 3; ++i) exact += chinese3;
  ASSERT_EQ(exact.size(), 227328u);
  const std::string code = shareText(exact);
  EXPECT_EQ(byCode(code).Size, 227328);
  EXPECT_EQ(byCode(code).Text, exact);

  auto r = files->ShareText(exact + "a", 1, "day");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.message(), "内容过多,建议采用文件形式");
  auto rows = models::count<models::FileCodes>(*db, "", {});
  EXPECT_EQ(rows.value(), 1);
}

TEST_F(FileServiceTest, TextSharesIgnoreTheStyleListFilesDoNot) {
  set("expireStyle", json::Array{"day", "hour"});
  const std::string code = shareText("hi", 3, "week");
  const auto rec = byCode(code);
  ASSERT_TRUE(rec.ExpiredAt);
  EXPECT_EQ(rec.ExpiredAt->time, kMorning + hours(24));
  EXPECT_EQ(rec.Prefix, "Text");
  EXPECT_FALSE(shareText("hi", 0, "forever").empty());

  for (const char* style : {"week", "forever", "Day"}) {
    auto r = files->ShareFile("data", "a.txt", 1, style);
    ASSERT_FALSE(r.ok()) << style;
    EXPECT_EQ(r.message(), "过期时间类型错误");
  }
  EXPECT_TRUE(storedFiles().empty());
}

TEST_F(FileServiceTest, FileSizeLimitLeavesNothingOnDisk) {
  const std::string exact(10485760, 'x');
  const std::string code = shareFile(exact, "big.bin");
  const auto rec = byCode(code);
  EXPECT_EQ(rec.Size, 10485760);
  EXPECT_EQ(fs::file_size(storage->resolve(rec.FullFilePath())), 10485760u);
  const auto before = storedFiles();

  auto r = files->ShareFile(exact + "y", "big.bin", 1, "day");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.message(), "大小超过限制,最大为10.00 MB");
  EXPECT_EQ(storedFiles(), before);
  EXPECT_EQ(models::count<models::FileCodes>(*db, "", {}).value(), 1);
}

TEST_F(FileServiceTest, FailedChecksAfterTheUploadLeaveNothing) {
  struct Case {
    const char* name;
    const char* style;
    std::int64_t value;
    const char* message;
  };
  const Case cases[] = {
      {"too long", "day", 8, "限制最长时间为 7天，可换用其他方式"},
      {"style", "week", 1, "过期时间类型错误"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = files->ShareFile("data", "a.txt", c.value, c.style);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.message(), c.message);
  }
  ASSERT_TRUE(db->exec("DROP TABLE filecodes").ok());
  auto r = files->ShareFile("data", "a.txt", 1, "day");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.message(), "保存分享记录失败");
  EXPECT_TRUE(storedFiles().empty());
}

TEST_F(FileServiceTest, StreamedUploadStopsAtTheLimit) {
  set("uploadSize", 10);
  auto upload = files->BeginUpload("s.bin");
  EXPECT_TRUE(upload->write("0123456789"));
  EXPECT_FALSE(upload->write("a"));
  EXPECT_TRUE(storedFiles().empty());
  auto r = files->FinishUpload(*upload, 1, "day");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.message(), "大小超过限制,最大为0.00 MB");

  {
    auto abandoned = files->BeginUpload("t.bin");
    EXPECT_TRUE(abandoned->write("abc"));
    EXPECT_FALSE(storedFiles().empty());
  }
  EXPECT_TRUE(storedFiles().empty());
}

TEST_F(FileServiceTest, FileShareIsStoredUnderItsDateAndPickedUpByCode) {
  set("storage_path", "/files/");
  auto r = files->ShareFile("report bytes", "my report.pdf", 2, "count");
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(r->at("name").asString(), "my report.pdf");
  const std::string code = r->at("code").asString();
  const auto rec = byCode(code);
  EXPECT_TRUE(std::regex_match(rec.FilePath, std::regex("^files/share/data/2025/03/07/[0-9a-f]{32}$"))) << rec.FilePath;
  EXPECT_EQ(rec.UUIDFileName, "my_report.pdf");
  EXPECT_EQ(rec.Prefix, "my_report");
  EXPECT_EQ(rec.Suffix, ".pdf");
  EXPECT_EQ(rec.Size, 12);
  EXPECT_FALSE(rec.IsChunked);
  EXPECT_EQ(readFile(storage->resolve(rec.FullFilePath())), "report bytes");

  auto picked = files->SelectFile(code);
  ASSERT_TRUE(picked);
  EXPECT_EQ(picked->at("name").asString(), "my_report.pdf");
  EXPECT_EQ(picked->at("size"), json::Value(12));
  EXPECT_EQ(picked->at("code").asString(), code);
  EXPECT_EQ(picked->at("text").asString(), storage->GetFileUrl(rec));
}

TEST_F(FileServiceTest, TextPickupAnswersTheText) {
  const std::string code = shareText("你好 world");
  auto picked = files->SelectFile(code);
  ASSERT_TRUE(picked);
  EXPECT_EQ(*picked, (json::Object{{"code", code}, {"name", "Text"}, {"size", 12}, {"text", "你好 world"}}));
  EXPECT_FALSE(files->SelectFile("00000"));
}

TEST_F(FileServiceTest, CountLimitedShareIsPickedUpThatManyTimes) {
  const std::string code = shareText("once or twice", 2, "count");
  ASSERT_TRUE(files->SelectFile(code));
  EXPECT_EQ(byCode(code).ExpiredCount, 1);
  ASSERT_TRUE(files->SelectFile(code));
  EXPECT_EQ(byCode(code).ExpiredCount, 0);
  EXPECT_FALSE(files->SelectFile(code));
  EXPECT_EQ(byCode(code).UsedCount, 2);

  const std::string none = shareText("never", 0, "count");
  EXPECT_FALSE(files->SelectFile(none));
  EXPECT_EQ(byCode(none).UsedCount, 0);

  // Time-limited: expired one nanosecond after its moment.
  const std::string timed = shareText("soon", 1, "minute");
  clock.advance(minutes(1));
  EXPECT_TRUE(files->SelectFile(timed));
  clock.advance(nanoseconds(1));
  EXPECT_FALSE(files->SelectFile(timed));
}

TEST_F(FileServiceTest, ConcurrentPickupsNeverExceedTheLimit) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    const std::string code = shareText("limited", 3, "count");
    std::atomic<int> successes{0};
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 12; ++t)
      threads.emplace_back([&] {
        // Start together so the reads and updates interleave.
        ready.fetch_add(1);
        while (ready.load() < 12) std::this_thread::yield();
        for (int i = 0; i < 2; ++i)
          if (files->Pickup(code)) ++successes;
      });
    for (auto& t : threads) t.join();
    EXPECT_EQ(successes.load(), 3);
    const auto rec = byCode(code);
    EXPECT_EQ(rec.UsedCount, 3);
    EXPECT_EQ(rec.ExpiredCount, 0);
  }
}

TEST_F(FileServiceTest, ListsPagesNewestFirstWithKeyword) {
  std::vector<std::uint64_t> ids;
  for (int i = 0; i < 25; ++i)
    ids.push_back(addRow(std::to_string(10000 + i), i == 3 ? "report" : i == 7 ? "REPORT_2" : "other").ID);
  std::vector<std::uint64_t> newest(ids.rbegin(), ids.rend());
  auto idsOf = [](const FileListPage& p) {
    std::vector<std::uint64_t> out;
    for (auto& f : p.files) out.push_back(f.ID);
    return out;
  };
  struct Case {
    const char* name;
    std::int64_t page, size;
    std::vector<std::uint64_t> expected;
  };
  const Case cases[] = {
      {"second page", 2, 10, {newest.begin() + 10, newest.begin() + 20}},
      {"page zero skips none", 0, 10, {newest.begin(), newest.begin() + 10}},
      {"last page short", 3, 10, {newest.begin() + 20, newest.end()}},
      {"no limit", 1, -1, newest},
      {"size zero", 1, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto page = files->ListFiles(c.page, c.size, "");
    EXPECT_EQ(page.total, 25);
    EXPECT_EQ(idsOf(page), c.expected);
  }
  auto found = files->ListFiles(1, 10, "rep");
  EXPECT_EQ(found.total, 2);
  EXPECT_EQ(idsOf(found), (std::vector<std::uint64_t>{ids[7], ids[3]}));
  EXPECT_EQ(files->ListFiles(1, 10, "r_p").total, 2) << "\"_\" is a wildcard";
}

TEST_F(FileServiceTest, UpdateChangesOnlyWhatIsGiven) {
  auto a = addRow("11111", "a");
  addRow("22222", "b");
  struct Case {
    const char* name;
    std::string code, prefix, suffix, expiredAt;
    std::int64_t count;
    const char* error;
  };
  const Case cases[] = {
      {"own code", "11111", "", "", "", 0, nullptr},
      {"other's code", "22222", "changed", "", "", 5, "code已存在"},
      {"bad date ignored", "", "", "", "2025-13-01 00:00:00", 0, nullptr},
      {"date as UTC", "", "", "", "2025-12-01 08:00:00", 0, nullptr},
      {"bad day ignored", "", "", "", "2025-02-29 08:00:00", 0, nullptr},
      {"names and count", "33333", "new", ".md", "", 3, nullptr},
      {"count zero keeps", "", "", "", "", 0, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = files->UpdateFile(a.ID, c.code, c.prefix, c.suffix, c.expiredAt, c.count);
    if (c.error) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.message(), c.error);
    } else {
      EXPECT_TRUE(r.ok()) << r.message();
    }
  }
  const auto rec = files->GetById(a.ID).value();
  EXPECT_EQ(rec.Code, "33333");
  EXPECT_EQ(rec.Prefix, "new");
  EXPECT_EQ(rec.Suffix, ".md");
  EXPECT_EQ(rec.ExpiredCount, 3);
  ASSERT_TRUE(rec.ExpiredAt);
  EXPECT_EQ(rec.ExpiredAt->time, SysTime(seconds(1764576000)));  // 2025-12-01 08:00 UTC

  ASSERT_TRUE(files->UpdateFile(a.ID, "", "", "", "", -1).ok());
  EXPECT_EQ(files->GetById(a.ID)->ExpiredCount, -1);
  auto missing = files->UpdateFile(999, "x", "", "", "", 0);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.message(), "文件不存在");
}

TEST_F(FileServiceTest, LocalFilesAreCopiedIntoShares) {
  const std::string local = storage->GetLocalDir();
  writeFile(local + "/a.txt", "local bytes");
  writeFile(local + "/sub/a.txt", "nested");
  writeFile(dataRoot() + "/stowly.db", "not this");
  for (const char* name : {"../stowly.db", "sub/a.txt", "sub\\a.txt", "", ".", "..", "missing.txt"}) {
    auto r = files->ShareLocalFile(name, 1, "day");
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_EQ(r.message(), "文件不存在") << name;
  }
  auto folder = files->ShareLocalFile("sub", 1, "day");
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.message(), "read " + local + "/sub: Is a directory");

  auto r = files->ShareLocalFile("a.txt", 1, "day");
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(r->at("name").asString(), "a.txt");
  const auto rec = byCode(r->at("code").asString());
  EXPECT_EQ(readFile(storage->resolve(rec.FullFilePath())), "local bytes");
  EXPECT_EQ(rec.Size, 11);
  EXPECT_EQ(readFile(local + "/a.txt"), "local bytes");

  set("uploadSize", 10);
  const auto before = storedFiles();
  auto big = files->ShareLocalFile("a.txt", 1, "day");
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.message(), "大小超过限制,最大为0.00 MB");
  EXPECT_EQ(storedFiles(), before);
}

TEST_F(FileServiceTest, DeleteRemovesTheFileAndTheRow) {
  const std::string code = shareFile("bytes", "d.txt");
  const auto rec = byCode(code);
  files->DeleteFile(rec.ID + 100);  // no such share: nothing happens
  EXPECT_TRUE(fs::exists(storage->resolve(rec.FullFilePath())));
  files->DeleteFile(rec.ID);
  EXPECT_FALSE(fs::exists(storage->resolve(rec.FullFilePath())));
  EXPECT_FALSE(files->GetById(rec.ID));
}

TEST_F(FileServiceTest, ChunkPathsCarryTheGivenDate) {
  const std::string U = "0123456789abcdef0123456789abcdef";
  const auto today = files->GetChunkFilePathName("a b.tar.gz", U);
  EXPECT_EQ(today.Path, "share/data/2025/03/07/" + U);
  EXPECT_EQ(today.SavePath, today.Path + "/a_b.tar.gz");
  EXPECT_EQ(today.Prefix, "a_b.tar");
  EXPECT_EQ(today.Suffix, ".gz");
  EXPECT_EQ(today.UUIDFileName, "a_b.tar.gz");
  // 2025-03-07 23:59:59 in Shanghai is still the 7th; a second later the 8th.
  const SysTime lastSecond = SysTime(seconds(1741363199));
  EXPECT_EQ(files->GetChunkFilePathName("x", U, lastSecond).Path, "share/data/2025/03/07/" + U);
  EXPECT_EQ(files->GetChunkFilePathName("x", U, lastSecond + seconds(1)).Path, "share/data/2025/03/08/" + U);
}

}  // namespace
}  // namespace stowly::services
