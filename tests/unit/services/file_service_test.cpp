/*
 * Exercises the life of a share through the file service: creation, pickup, listing, search,
 * editing, deletion and copying from the local folder. The tests compare each answer with what the
 * record store and the data folder then hold, so a refused request is also seen to leave nothing
 * behind. Time comes from the fixture's clock, which moves only when told to. The order therefore
 * matters in expiry tests: the share is made, the clock moves on, and only then the sweep runs.
 */
#include "services/file_service.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <thread>

#include "services/local_folder.hpp"
#include "tasks/scheduler.hpp"
#include "unit/services/service_fixture.hpp"
#include "utils/crypto.hpp"
#include "utils/password.hpp"

namespace stowly::services {
namespace {

using namespace std::chrono;
using testing::kMorning;
using testing::readFile;
using testing::writeFile;

namespace fs = std::filesystem;

// Helpers for making shares through the service, or bare rows when only the records matter.
class FileServiceTest : public testing::ServiceTest {
 protected:
  // A refusal is reported and gives an empty code, since a function that returns a value cannot
  // use the ASSERT macros. The default is one day.
  std::string shareText(const std::string& text, std::int64_t value = 1, const std::string& style = "day") {
    auto r = files->ShareText(text, value, style);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.message());
    return r.ok() ? r->code : "";
  }
  std::string shareFile(const std::string& data, const std::string& name, std::int64_t value = 1,
                        const std::string& style = "day") {
    auto r = files->ShareFile(data, name, value, style);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.message());
    return r.ok() ? r->code : "";
  }
  // Writes straight to the store, past the service's checks, and with no file behind the row. The
  // insert fills in the id, which callers read from the returned record. A count of -1 sets no
  // limit on pickups, whereas 0 would mean used up.
  models::FileCodes addRow(const std::string& code, const std::string& prefix) {
    models::FileCodes rec;
    rec.Code = code;
    rec.Prefix = prefix;
    rec.ExpiredCount = -1;
    EXPECT_TRUE(store->insertShare(rec, clock).ok());
    return rec;
  }
};

TEST_F(FileServiceTest, TextSizeLimitCountsBytes) {
  const std::string chinese3 = "中";
  std::string exact;
  // The character takes three bytes in UTF-8, so 75776 of them make exactly 227328 bytes. A limit
  // that counted characters would accept far more.
  for (int i = 0; i < 227328 / 3; ++i) exact += chinese3;
  ASSERT_EQ(exact.size(), 227328u);
  const std::string code = shareText(exact);
  EXPECT_EQ(byCode(code).Size, 227328);
  EXPECT_EQ(byCode(code).Text, exact);

  // One byte over the limit is refused, and the row count below shows that only the first text was
  // stored.
  auto r = files->ShareText(exact + "a", 1, "day");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.message(), "内容过多,建议采用文件形式");
  EXPECT_EQ(rowCount("filecodes"), 1);
}

TEST_F(FileServiceTest, TextSharesIgnoreTheStyleListFilesDoNot) {
  set("expireStyle", json::Array{"day", "hour"});
  const std::string code = shareText("hi", 3, "week");
  const auto rec = byCode(code);
  ASSERT_TRUE(rec.ExpiredAt);
  // The style is not in the list, so the text falls back to one day from now. The value 3 has no
  // effect on that.
  EXPECT_EQ(rec.ExpiredAt->time, kMorning + hours(24));
  EXPECT_EQ(rec.Prefix, "Text");
  EXPECT_FALSE(shareText("hi", 0, "forever").empty());

  // The first two are real styles left out of the list; the last shows that the comparison minds
  // the case.
  for (const char* style : {"week", "forever", "Day"}) {
    auto r = files->ShareFile("data", "a.txt", 1, style);
    ASSERT_FALSE(r.ok()) << style;
    EXPECT_EQ(r.message(), "过期时间类型错误");
  }
  EXPECT_TRUE(storedFiles().empty());
}

TEST_F(FileServiceTest, FileSizeLimitLeavesNothingOnDisk) {
  // Exactly 10 MiB, 10 * 1024 * 1024 bytes: the limit itself is still accepted.
  const std::string exact(10485760, 'x');
  const std::string code = shareFile(exact, "big.bin");
  const auto rec = byCode(code);
  EXPECT_EQ(rec.Size, 10485760);
  EXPECT_EQ(fs::file_size(storage->resolve(rec.FullFilePath())), 10485760u);
  // Taken after the accepted upload, so the comparison below shows that the refused one added no
  // file, not even a partial one.
  const auto before = storedFiles();

  auto r = files->ShareFile(exact + "y", "big.bin", 1, "day");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.message(), "大小超过限制,最大为10.00 MB");
  EXPECT_EQ(storedFiles(), before);
  EXPECT_EQ(rowCount("filecodes"), 1);
}

TEST_F(FileServiceTest, FailedChecksAfterTheUploadLeaveNothing) {
  struct Case {
    const char* name;
    const char* style;
    std::int64_t value;
    const char* message;
    std::string passphrase = "";
  };
  // Each case is just past its rule: 8 days against 7, a style that is not allowed, 1025 bytes
  // against 1024.
  const Case cases[] = {
      {"too long", "day", 8, "限制最长时间为 7天，可换用其他方式"},
      {"style", "week", 1, "过期时间类型错误"},
      {"passphrase over 1024 bytes", "day", 1, "参数错误", std::string(1025, 'p')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = files->ShareFile("data", "a.txt", c.value, c.style, c.passphrase);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.message(), c.message);
  }
  // Without the table the row cannot be saved, although the upload itself is fine. The stored
  // bytes then have to be taken away again.
  ASSERT_TRUE(records->exec("DROP TABLE filecodes").ok());
  auto r = files->ShareFile("data", "a.txt", 1, "day");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.message(), "保存分享记录失败");
  // One look at the end covers the three refused cases as well as the failed insert.
  EXPECT_TRUE(storedFiles().empty());
}

TEST_F(FileServiceTest, StreamedUploadStopsAtTheLimit) {
  set("uploadSize", 10);
  auto upload = files->BeginUpload("s.bin");
  // Ten bytes fill the limit exactly; the next single byte is the one refused.
  EXPECT_TRUE(upload->write("0123456789"));
  EXPECT_FALSE(upload->write("a"));
  // The partial file is gone as soon as a write is refused, without waiting for the upload to be
  // finished.
  EXPECT_TRUE(storedFiles().empty());
  // Finishing after a refused write reports the size error rather than storing the ten bytes that
  // fitted. Ten bytes print as 0.00 MB with two decimals.
  auto r = files->FinishUpload(*upload, 1, "day");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.message(), "大小超过限制,最大为0.00 MB");

  {
    // Leaving the scope destroys an upload that was never finished, and that must remove its file.
    // The check inside shows that there was one to remove.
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
  // The blank becomes an underscore in the name given back, and the same cleaned name is used on
  // disk.
  EXPECT_EQ(r->name, "my_report.pdf");
  const std::string code = r->code;
  const auto rec = byCode(code);
  // The slashes around the configured folder are dropped, the date is the clock's, and the last
  // part is a folder of 32 hex digits. Two uploads of the same name therefore do not meet.
  EXPECT_TRUE(std::regex_match(rec.FilePath, std::regex("^files/share/data/2025/03/07/[0-9a-f]{32}$"))) << rec.FilePath;
  EXPECT_EQ(rec.UUIDFileName, "my_report.pdf");
  EXPECT_EQ(rec.Prefix, "my_report");
  EXPECT_EQ(rec.Suffix, ".pdf");
  EXPECT_EQ(rec.Size, 12);
  EXPECT_FALSE(rec.IsChunked);
  EXPECT_EQ(readFile(storage->resolve(rec.FullFilePath())), "report bytes");

  auto picked = files->SelectFile(code);
  ASSERT_TRUE(picked.ok() && picked->answer);
  EXPECT_EQ(picked->outcome, PickupOutcome::Picked);
  EXPECT_EQ(picked->answer->name, "my_report.pdf");
  EXPECT_EQ(picked->answer->size, 12);
  EXPECT_EQ(picked->answer->code, code);
  // For a file the text of the answer is its download address; for a text share it is the text
  // itself.
  EXPECT_EQ(picked->answer->text, storage->GetFileUrl(rec));
}

TEST_F(FileServiceTest, TextPickupAnswersTheText) {
  const std::string code = shareText("你好 world");
  auto picked = files->SelectFile(code);
  ASSERT_TRUE(picked.ok() && picked->answer);
  EXPECT_EQ(picked->answer->code, code);
  EXPECT_EQ(picked->answer->name, "Text");
  // Bytes, not characters: two Chinese characters of three bytes, a blank and five letters make
  // 12.
  EXPECT_EQ(picked->answer->size, 12);
  EXPECT_EQ(picked->answer->text, "你好 world");
  auto missing = files->SelectFile("00000");
  // An unknown code is a successful look-up with the outcome Missing, not an error.
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->answer);
  EXPECT_EQ(missing->outcome, PickupOutcome::Missing);
}

TEST_F(FileServiceTest, CountLimitedShareIsPickedUpThatManyTimes) {
  auto picks = [&](const std::string& code) {
    auto r = files->SelectFile(code);
    EXPECT_TRUE(r.ok());
    return r.ok() && r->answer.has_value();
  };
  // The remaining count goes 2, 1, 0 while the used count goes 0, 1, 2. The third try is refused
  // and changes neither.
  const std::string code = shareText("once or twice", 2, "count");
  ASSERT_TRUE(picks(code));
  EXPECT_EQ(byCode(code).ExpiredCount, 1);
  ASSERT_TRUE(picks(code));
  EXPECT_EQ(byCode(code).ExpiredCount, 0);
  EXPECT_FALSE(picks(code));
  EXPECT_EQ(byCode(code).UsedCount, 2);

  // A count of 0 is accepted when sharing, but the share can never be picked up.
  const std::string none = shareText("never", 0, "count");
  EXPECT_FALSE(picks(none));
  EXPECT_EQ(byCode(none).UsedCount, 0);

  // Time-limited: expired one nanosecond after its moment.
  const std::string timed = shareText("soon", 1, "minute");
  clock.advance(minutes(1));
  EXPECT_TRUE(picks(timed));
  clock.advance(nanoseconds(1));
  EXPECT_FALSE(picks(timed));
}

TEST_F(FileServiceTest, ConcurrentPickupsNeverExceedTheLimit) {
  // The race depends on timing, so it is run twenty times, each time with a new share.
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
        // Twelve threads with two tries each make 24 attempts at three pickups.
        for (int i = 0; i < 2; ++i) {
          auto r = files->Pickup(code);
          if (r.ok() && r->share) ++successes;
        }
      });
    for (auto& t : threads) t.join();
    // Exactly three: more would mean that two threads used the same remaining pickup, fewer that
    // one was lost.
    EXPECT_EQ(successes.load(), 3);
    const auto rec = byCode(code);
    EXPECT_EQ(rec.UsedCount, 3);
    EXPECT_EQ(rec.ExpiredCount, 0);
  }
}

TEST_F(FileServiceTest, RemovedCodesStayOutOfUseForTheirQuarantine) {
  auto sweep = [&] { tasks::cleanExpiredFiles(*store, *settings, tasks::CleanupEnv{clock, dataRoot(), {}}); };
  // An error is reported by the expectation; the Picked returned with it only serves to give the
  // caller a value.
  auto outcome = [&](const std::string& code) {
    auto r = files->Pickup(code);
    EXPECT_TRUE(r.ok());
    return r.ok() ? r->outcome : PickupOutcome::Picked;
  };
  // Each way of removing a share is a function, run when its case comes up. The clock is shared
  // and only moves forward, so the time the cases spend adds up.
  struct Case {
    const char* name;
    std::function<std::string()> remove;  // the code of the share removed
  };
  const Case cases[] = {
      {"expired and swept",
       [&] {
         const std::string code = shareText("a minute", 1, "minute");
         clock.advance(minutes(2));
         // Still stored: the usual answer.
         EXPECT_EQ(outcome(code), PickupOutcome::Missing);
         sweep();
         return code;
       }},
      {"used up and swept",
       [&] {
         const std::string code = shareText("once", 1, "count");
         EXPECT_EQ(outcome(code), PickupOutcome::Picked);
         EXPECT_EQ(outcome(code), PickupOutcome::Missing);
         // The used-up share is swept a day and a second after its last pickup.
         clock.advance(hours(24) + seconds(1));
         sweep();
         return code;
       }},
      {"deleted by the administrator",
       [&] {
         const std::string code = shareText("deleted");
         // No sweep is needed here: deleting the share puts its code in quarantine at once.
         EXPECT_TRUE(files->DeleteFile(byCode(code).ID).ok());
         return code;
       }},
      {"replaced by an edit",
       [&] {
         const std::string code = shareText("renamed");
         // Only the code is given; empty strings and a count of 0 leave the rest alone. The new
         // code works straight away while the old one goes into quarantine.
         EXPECT_TRUE(files->UpdateFile(byCode(code).ID, "77777", "", "", "", 0).ok());
         EXPECT_EQ(outcome("77777"), PickupOutcome::Picked);
         return code;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string code = c.remove();
    ASSERT_FALSE(code.empty());
    EXPECT_EQ(outcome(code), PickupOutcome::Quarantined);
    // The code has no share any more, yet it may not be handed out again.
    EXPECT_FALSE(store->codeFree(code, clock.now()).value());
    // Seven days by default, to the second.
    clock.advance(hours(24 * 7) - seconds(1));
    EXPECT_EQ(outcome(code), PickupOutcome::Quarantined);
    // Asking for the code does not end its quarantine early: the row is still there one second
    // before the end.
    EXPECT_EQ(rowCount("codequarantine", "code = ?", {code}), 1);
    // Two seconds more lead one second past the end.
    clock.advance(seconds(2));
    // The quarantine ends by the clock alone. The sweep further down only clears away its row.
    EXPECT_EQ(outcome(code), PickupOutcome::Missing);
    EXPECT_TRUE(store->codeFree(code, clock.now()).value());
    sweep();
    EXPECT_EQ(rowCount("codequarantine", "code = ?", {code}), 0) << "the sweep removes ended quarantines";
  }
}

TEST_F(FileServiceTest, NoQuarantineWithZeroDays) {
  set("codeQuarantineDays", 0);
  const std::string code = shareText("deleted");
  ASSERT_TRUE(files->DeleteFile(byCode(code).ID).ok());
  EXPECT_EQ(files->Pickup(code)->outcome, PickupOutcome::Missing);
  EXPECT_TRUE(store->codeFree(code, clock.now()).value());
  // With zero days no row is written at all, rather than one that ends at once.
  EXPECT_EQ(rowCount("codequarantine"), 0);
}

TEST_F(FileServiceTest, CodesLongerThanAnyAreNotLookedUp) {
  // In quarantine, so that a look-up would say so.
  const std::string longCode(65, '7');
  // Codes of 65 and 64 characters, both in quarantine. The longer one still answers Missing, so it
  // was turned away before the store was asked, while 64 characters are looked up.
  ASSERT_TRUE(store->quarantineCodes({longCode, longCode.substr(1)}, clock.now() + hours(1)).ok());
  EXPECT_EQ(files->Pickup(longCode)->outcome, PickupOutcome::Missing);
  EXPECT_EQ(files->Pickup(longCode.substr(1))->outcome, PickupOutcome::Quarantined);
}

TEST_F(FileServiceTest, APassphraseShareIsCountedOnlyForItsPassphrase) {
  auto shared = files->ShareText("secret", 2, "count", "open sesame");
  ASSERT_TRUE(shared.ok()) << shared.message();
  const std::string code = shared->code;
  // The row holds a hash that the passphrase verifies against, not the passphrase itself.
  const std::string hash = byCode(code).PassphraseHash;
  EXPECT_TRUE(utils::IsPasswordHash(hash)) << hash;
  EXPECT_TRUE(utils::VerifyPassword("open sesame", hash));

  struct Case {
    const char* name;
    std::string passphrase;
    PickupOutcome outcome;
    std::int64_t used;  // afterwards
  };
  // The cases share one row and run in order, so the used count carries over. The three refusals
  // come first and must leave it at 0, and only the right passphrase makes it 1.
  const Case cases[] = {
      {"none", "", PickupOutcome::PassphraseRequired, 0},
      {"wrong", "open", PickupOutcome::PassphraseWrong, 0},
      {"longer than any", std::string(1025, 'p'), PickupOutcome::PassphraseWrong, 0},
      {"right", "open sesame", PickupOutcome::Picked, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = files->SelectFile(code, c.passphrase);
    ASSERT_TRUE(r.ok()) << r.message();
    EXPECT_EQ(r->outcome, c.outcome);
    EXPECT_EQ(r->answer.has_value(), c.outcome == PickupOutcome::Picked);
    if (r->answer) {
      EXPECT_EQ(r->answer->text, "secret");
    }
    EXPECT_EQ(byCode(code).UsedCount, c.used);
  }
  // A share without one takes any.
  const std::string plain = shareText("plain");
  // A passphrase given for a share that has none is ignored.
  EXPECT_EQ(files->Pickup(plain, "whatever")->outcome, PickupOutcome::Picked);
  EXPECT_TRUE(byCode(plain).PassphraseHash.empty());
}

TEST_F(FileServiceTest, TheStoreCountsAPassphraseShareOnlyForItsCheckedId) {
  auto plain = addRow("11111", "plain");
  auto guarded = addRow("22222", "guarded");
  // The row was inserted without a hash, so the changed record has to be saved again.
  guarded.PassphraseHash = utils::HashPassword("pw", 1000);
  ASSERT_TRUE(store->saveShare(guarded).ok());
  ASSERT_TRUE(store->quarantineCodes({"33333"}, kMorning + hours(1)).ok());
  // verifiedId is the id of the share whose passphrase the caller has checked, or 0 for none. The
  // store itself sees no passphrase here, only this id.
  struct Case {
    const char* name;
    const char* code;
    std::uint64_t verifiedId;
    bool share;
    bool counted;
    bool quarantined;
  };
  // With an id of 0 only a share without a passphrase is counted. Any other id must be that of the
  // share found, even for a plain one: this covers a code that passed to another share between the
  // check and the count.
  const Case cases[] = {
      {"plain, unchecked", "11111", 0, true, true, false},
      {"plain, another share was checked", "11111", guarded.ID, true, false, false},
      {"passphrase, unchecked", "22222", 0, true, false, false},
      {"passphrase, another share was checked", "22222", plain.ID, true, false, false},
      {"passphrase, checked", "22222", guarded.ID, true, true, false},
      {"missing", "44444", 0, false, false, false},
      {"quarantined", "33333", 0, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Two cases are counted and the others are not, so each compares with the count just before
    // its own call.
    const std::int64_t before = c.share ? byCode(c.code).UsedCount : 0;
    auto r = store->pickup(c.code, clock.now(), c.verifiedId);
    ASSERT_TRUE(r.ok()) << r.message();
    EXPECT_EQ(r->share.has_value(), c.share);
    EXPECT_EQ(r->counted, c.counted);
    EXPECT_EQ(r->quarantined, c.quarantined);
    if (c.share) {
      EXPECT_EQ(byCode(c.code).UsedCount, before + (c.counted ? 1 : 0));
      // The returned record already carries the count as stored after the call.
      EXPECT_EQ(r->share->UsedCount, byCode(c.code).UsedCount);
    }
  }
}

TEST_F(FileServiceTest, ConcurrentRightPassphrasesNeverExceedTheLimit) {
  auto shared = files->ShareText("limited", 3, "count", "pw");
  ASSERT_TRUE(shared.ok());
  std::atomic<int> picked{0};
  std::atomic<int> missing{0};
  std::vector<std::thread> threads;
  // Eight threads try once each. Three succeed and the other five get Missing, as for a used-up
  // share; together that is all eight, so none ended in an error.
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      auto r = files->Pickup(shared->code, "pw");
      if (r.ok() && r->outcome == PickupOutcome::Picked) ++picked;
      if (r.ok() && r->outcome == PickupOutcome::Missing) ++missing;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(picked.load(), 3);
  EXPECT_EQ(missing.load(), 5);
  const auto rec = byCode(shared->code);
  EXPECT_EQ(rec.UsedCount, 3);
  EXPECT_EQ(rec.ExpiredCount, 0);
}

TEST_F(FileServiceTest, ListsPagesNewestFirstWithKeyword) {
  std::vector<std::uint64_t> ids;
  // Row i has the code 10000 + i, so ids[24] belongs to 10024. Only rows 3 and 7 have names with
  // "report" in them.
  for (int i = 0; i < 25; ++i)
    ids.push_back(addRow(std::to_string(10000 + i), i == 3 ? "report" : i == 7 ? "REPORT_2" : "other").ID);
  // The list comes newest first, so the expected pages are cut from the reversed ids.
  std::vector<std::uint64_t> newest(ids.rbegin(), ids.rend());
  auto idsOf = [](const Result<store::SharePage>& p) {
    std::vector<std::uint64_t> out;
    EXPECT_TRUE(p.ok());
    if (p.ok())
      for (auto& f : p->rows) out.push_back(f.ID);
    return out;
  };
  struct Case {
    const char* name;
    std::int64_t page, size;
    std::vector<std::uint64_t> expected;
  };
  // Page 2 of 10 skips ten rows. Page 3 has only the last five of the 25. Page 0 is treated like
  // page 1, and a size of -1 gives every row.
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
    // The total counts all the matches, whatever the page, even when the page asks for no rows.
    EXPECT_EQ(page->total, 25);
    EXPECT_EQ(idsOf(page), c.expected);
  }
  // The keyword is a plain substring of the name or the code, any case.
  struct Search {
    const char* keyword;
    std::vector<std::uint64_t> expected;
  };
  // As a wildcard the underscore in r_p would match "rep", and the percent sign everything; as
  // plain characters they find nothing here. The keyword 1002 is part of the five codes from 10020
  // to 10024.
  const Search searches[] = {
      {"rep", {ids[7], ids[3]}},
      {"REPORT_", {ids[7]}},
      {"r_p", {}},
      {"%", {}},
      {"10024", {ids[24]}},
      {"1002", {ids[24], ids[23], ids[22], ids[21], ids[20]}},
  };
  for (const auto& q : searches) {
    SCOPED_TRACE(q.keyword);
    auto found = files->ListFiles(1, 10, q.keyword);
    EXPECT_EQ(found->total, static_cast<std::int64_t>(q.expected.size()));
    EXPECT_EQ(idsOf(found), q.expected);
  }
}

TEST_F(FileServiceTest, SearchFollowsEditsDeletesAndTheSweepAndFoldsOnlyAsciiCase) {
  // Asks for all rows on one page, so the total and the number of rows must agree.
  auto keywordIds = [&](const char* keyword) {
    std::vector<std::uint64_t> out;
    auto page = files->ListFiles(1, -1, keyword);
    EXPECT_TRUE(page.ok());
    if (!page) return out;
    EXPECT_EQ(page->total, static_cast<std::int64_t>(page->rows.size()));
    for (auto& f : page->rows) out.push_back(f.ID);
    return out;
  };
  const auto a = addRow("30001", "quarterly");
  const auto b = addRow("30002", "Élan");
  const auto c = addRow("30003", "notes");
  EXPECT_EQ(keywordIds("QUARTER"), std::vector<std::uint64_t>{a.ID});
  // The trigram index folds É to é; the search as it always was does not.
  EXPECT_EQ(keywordIds("Élan"), std::vector<std::uint64_t>{b.ID});
  EXPECT_TRUE(keywordIds("élan").empty());

  // Code and name change together. The new ones must be found and the old ones no longer, so an
  // edit has to replace the index entry rather than add one.
  ASSERT_TRUE(files->UpdateFile(a.ID, "39999", "yearly", ".pdf", "", 0).ok());
  EXPECT_TRUE(keywordIds("quarter").empty());
  EXPECT_EQ(keywordIds("YEARLY"), std::vector<std::uint64_t>{a.ID});
  EXPECT_EQ(keywordIds("3999"), std::vector<std::uint64_t>{a.ID});
  EXPECT_TRUE(keywordIds("30001").empty());

  ASSERT_TRUE(files->DeleteFile(c.ID).ok());
  EXPECT_TRUE(keywordIds("notes").empty());

  const std::string code = shareText("soon gone", 1, "minute");
  EXPECT_EQ(keywordIds(code.c_str()).size(), 1u);
  clock.advance(std::chrono::minutes(2));
  ::testing::internal::CaptureStderr();
  // The standard error output is captured around the sweep to keep it out of the test report.
  tasks::cleanExpiredFiles(*store, *settings, tasks::CleanupEnv{clock, dataRoot(), {}});
  ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(keywordIds(code.c_str()).empty());
  if (records->engine() == "sqlite") {
    // Of the four shares one was deleted and one swept. Two index rows are left, which shows that
    // neither removal nor the edit left a stale one.
    EXPECT_EQ(rowCount("filecodes_search"), 2) << "one index row per share";
  }
}

TEST_F(FileServiceTest, ADatabaseFromBeforeTheSearchIndexGetsItFilled) {
  if (records->engine() != "sqlite") GTEST_SKIP() << "the index and its triggers are SQLite's";
  const auto a = addRow("40001", "older-report");
  // The row stays while its index goes, which gives a database with shares but no search table.
  // The triggers and the table are dropped one statement at a time.
  for (const char* sql : {"DROP TRIGGER filecodes_search_insert", "DROP TRIGGER filecodes_search_delete",
                          "DROP TRIGGER filecodes_search_update", "DROP TABLE filecodes_search"})
    ASSERT_TRUE(records->exec(sql).ok()) << sql;
  // Making the table is not enough: the row already there has to be copied into it, or the search
  // below would miss it.
  ASSERT_TRUE(store->migrate().ok());
  ASSERT_TRUE(store->migrate().ok()) << "a second run changes nothing";
  auto found = files->ListFiles(1, 10, "report");
  ASSERT_TRUE(found.ok());
  ASSERT_EQ(found->total, 1);
  EXPECT_EQ(found->rows.at(0).ID, a.ID);
  // One row after two migrations, so the second did not fill the index again.
  EXPECT_EQ(rowCount("filecodes_search"), 1);
}

TEST_F(FileServiceTest, SearchIsTheAsciiFoldedSubstringForAnyKeyword) {
  // Names whose case folds outside ASCII (the Kelvin sign and İ lower to
  // ASCII letters, ſ folds to s) and names full of LIKE's and FTS5's own
  // characters. Keywords of three characters or more go through the trigram
  // index, shorter ones through a scan; both must find the same thing.
  const std::pair<const char*, const char*> rows[] = {
      {"60001", "kelvin"},      {"60002", "\u212Aelvin"}, {"60003", "\u017Ftar"},  {"60004", "\u0130stanbul"},
      {"60005", "100%_done\\"}, {"60006", "MiXeD_Case"},  {"60007", "say \"hi\""}, {"AbC123", "plain"},
  };
  // Maps each code to its id, so that the cases can name rows by code.
  std::map<std::string, std::uint64_t> id;
  for (const auto& [code, prefix] : rows) id[code] = addRow(code, prefix).ID;
  struct Case {
    std::string keyword;
    std::vector<std::string> codes;  // newest first
  };
  // The Kelvin sign matches only itself, though "elvin" finds both names. Likewise "istanbul"
  // finds nothing, while "Stan" matches the part after the İ. As a wildcard the percent sign in
  // "d%c" would match MiXeD_Case. Short keywords such as "lv" and "e\" stand beside longer ones
  // for the same rows, to compare the two ways of searching.
  const Case cases[] = {
      {"KELVIN", {"60001"}},
      {"\u212Aelvin", {"60002"}},
      {"elvin", {"60002", "60001"}},
      {"lv", {"60002", "60001"}},
      {"STAR", {}},
      {"\u017Fta", {"60003"}},
      {"istanbul", {}},
      {"\u0130stan", {"60004"}},
      {"Stan", {"60004"}},
      {"0%_d", {"60005"}},
      {"%_", {"60005"}},
      {"ne\\", {"60005"}},
      {"e\\", {"60005"}},
      {"d%c", {}},
      {"D_C", {"60006"}},
      {"x_c", {}},
      {"\"hi\"", {"60007"}},
      {"y \"", {"60007"}},
      {"abc1", {"AbC123"}},
      {"6000", {"60007", "60006", "60005", "60004", "60003", "60002", "60001"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keyword);
    auto page = files->ListFiles(1, -1, c.keyword);
    ASSERT_TRUE(page.ok()) << page.message();
    std::vector<std::uint64_t> expected, found;
    // at() throws for a code that is not in the map, so a mistyped expectation cannot pass
    // unnoticed.
    for (const auto& code : c.codes) expected.push_back(id.at(code));
    for (const auto& f : page->rows) found.push_back(f.ID);
    EXPECT_EQ(found, expected);
    EXPECT_EQ(page->total, static_cast<std::int64_t>(expected.size()));
  }
  // Pages of a keyword's matches, newest first, and the total beside them.
  struct Paging {
    std::int64_t page, size;
    std::vector<std::string> codes;
  };
  // Seven codes contain 6000. In pages of three that is 60007 to 60005, then 60004 to 60002, then
  // 60001 alone, and page 4 is empty.
  const Paging pages[] = {
      {2, 3, {"60004", "60003", "60002"}},
      {3, 3, {"60001"}},
      {4, 3, {}},
      {1, 0, {}},
  };
  for (const auto& p : pages) {
    SCOPED_TRACE(::testing::Message() << "page " << p.page << " size " << p.size);
    auto page = files->ListFiles(p.page, p.size, "6000");
    ASSERT_TRUE(page.ok()) << page.message();
    std::vector<std::uint64_t> expected, found;
    for (const auto& code : p.codes) expected.push_back(id.at(code));
    for (const auto& f : page->rows) found.push_back(f.ID);
    EXPECT_EQ(found, expected);
    // A page past the end, or one of size zero, still gives the full total.
    EXPECT_EQ(page->total, 7);
  }
}

TEST_F(FileServiceTest, ADatabaseWithTheUnicodeFoldingSearchIndexGetsItRebuilt) {
  if (records->engine() != "sqlite") GTEST_SKIP() << "the index and its triggers are SQLite's";
  // This row tells the two foldings apart: folded the Unicode way, its first character becomes a
  // plain k.
  const auto kelvin = addRow("40001", "\u212Aelvin-report");
  const auto report = addRow("40002", "Report");
  // The index as it was first made: trigrams folded the Unicode way.
  for (const char* sql : {"DROP TRIGGER filecodes_search_insert", "DROP TRIGGER filecodes_search_delete",
                          "DROP TRIGGER filecodes_search_update", "DROP TABLE filecodes_search",
                          "CREATE VIRTUAL TABLE filecodes_search USING fts5(name, code, tokenize = 'trigram')",
                          "CREATE TRIGGER filecodes_search_insert AFTER INSERT ON filecodes BEGIN "
                          "INSERT INTO filecodes_search (rowid, name, code) "
                          "VALUES (new.id, coalesce(new.prefix, '') || coalesce(new.suffix, ''), new.code); END",
                          "INSERT INTO filecodes_search (rowid, name, code) "
                          "SELECT id, coalesce(prefix, '') || coalesce(suffix, ''), code FROM filecodes"})
    ASSERT_TRUE(records->exec(sql).ok()) << sql;
  // The table exists already, so the migration has to notice that its folding is the old one and
  // not merely that it is there.
  ASSERT_TRUE(store->migrate().ok());
  ASSERT_TRUE(store->migrate().ok()) << "a second run changes nothing";
  // Inserted after the migration, so it is indexed by the new trigger and not by the rebuild.
  const auto later = addRow("40003", "REPORTS");
  struct Case {
    const char* keyword;
    std::vector<std::uint64_t> expected;
  };
  // The first case would find the Kelvin row in the old index. The last needs the rows from before
  // the rebuild and the one added since, newest first.
  const Case cases[] = {
      {"kelvin", {}},
      {"\u212Aelvin", {kelvin.ID}},
      {"report", {later.ID, report.ID, kelvin.ID}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keyword);
    auto page = files->ListFiles(1, -1, c.keyword);
    ASSERT_TRUE(page.ok()) << page.message();
    std::vector<std::uint64_t> found;
    for (const auto& f : page->rows) found.push_back(f.ID);
    EXPECT_EQ(found, c.expected);
    EXPECT_EQ(page->total, static_cast<std::int64_t>(c.expected.size()));
  }
  // One index row for each of the three shares, so neither the rebuild nor the second run doubled
  // any.
  EXPECT_EQ(rowCount("filecodes_search"), 3);
}

TEST_F(FileServiceTest, UpdateChangesOnlyWhatIsGiven) {
  auto a = addRow("11111", "a");
  addRow("22222", "b");
  // An empty string or a count of 0 means "not given". A null error means that the edit must
  // succeed.
  struct Case {
    const char* name;
    std::string code, prefix, suffix, expiredAt;
    std::int64_t count;
    const char* error;
  };
  // All the cases edit the same row in turn, and the checks after the loop see the sum. Keeping
  // its own code is no clash. The impossible 29 February comes after the valid date, which must
  // survive it. The final zero must leave the count at 3.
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
  const auto rec = files->GetById(a.ID).value().value();
  EXPECT_EQ(rec.Code, "33333");
  EXPECT_EQ(rec.Prefix, "new");
  EXPECT_EQ(rec.Suffix, ".md");
  EXPECT_EQ(rec.ExpiredCount, 3);
  ASSERT_TRUE(rec.ExpiredAt);
  // The given time is read as UTC. Read as Shanghai time it would be eight hours earlier.
  EXPECT_EQ(rec.ExpiredAt->time, SysTime(seconds(1764576000)));  // 2025-12-01 08:00 UTC

  // Unlike 0, -1 is a value of its own: it is stored and lifts the limit of 3.
  ASSERT_TRUE(files->UpdateFile(a.ID, "", "", "", "", -1).ok());
  EXPECT_EQ(files->GetById(a.ID).value()->ExpiredCount, -1);
  auto missing = files->UpdateFile(999, "x", "", "", "", 0);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.message(), "文件不存在");
}

TEST_F(FileServiceTest, LocalFilesAreCopiedIntoShares) {
  LocalFolder local(*storage, *files);
  const std::string dir = storage->GetLocalDir();
  // Sets up one plain file, a nested one, files outside the folder, and two links, one leading out
  // of the folder and one staying inside it.
  writeFile(dir + "/a.txt", "local bytes");
  writeFile(dir + "/sub/a.txt", "nested");
  writeFile(dataRoot() + "/stowly.db", "not this");
  writeFile(dir + "/../outside.txt", "outside");
  fs::create_symlink(dataRoot() + "/outside.txt", dir + "/link.txt");
  fs::create_symlink("a.txt", dir + "/inner-link.txt");
  // Names from outside: one plain name, no links followed, nothing but files.
  for (const std::string& name :
       std::vector<std::string>{"../stowly.db", "sub/a.txt", "", ".", "..", "missing.txt", "sub", "link.txt",
                                "inner-link.txt", std::string("a.txt\0", 6), std::string("a.txt\0/../x", 11)}) {
    // The inner link is refused too, although its target could be shared by its own name. The
    // names with a zero byte would read as "a.txt" if cut off there, and that file exists. All get
    // the same message, which does not tell which of them exist.
    auto r = local.Share(name, 1, "day");
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_EQ(r.message(), "文件不存在") << name;
  }

  auto r = local.Share("a.txt", 1, "day");
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(r->name, "a.txt");
  const auto rec = byCode(r->code);
  EXPECT_EQ(readFile(storage->resolve(rec.FullFilePath())), "local bytes");
  EXPECT_EQ(rec.Size, 11);
  // The share is a copy, so the original in the folder stays as it was.
  EXPECT_EQ(readFile(dir + "/a.txt"), "local bytes");

  set("uploadSize", 10);
  const auto before = storedFiles();
  // The same 11 bytes are now one over the limit, so the limit holds for local files as well, and
  // no partial copy stays.
  auto big = local.Share("a.txt", 1, "day");
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.message(), "大小超过限制,最大为0.00 MB");
  EXPECT_EQ(storedFiles(), before);

  // The listing shows files only; deleting a link removes the link alone.
  auto listed = local.List();
  ASSERT_TRUE(listed.ok());
  std::vector<std::string> names;
  for (auto& e : *listed) names.push_back(e.name);
  // The folder and both links are left out, just as they cannot be shared.
  EXPECT_EQ(names, (std::vector<std::string>{"a.txt"}));
  // With the zero byte the name is not that of a.txt, so the file must still be there afterwards.
  EXPECT_FALSE(local.Delete(std::string("a.txt\0", 6)).ok());
  EXPECT_TRUE(fs::exists(dir + "/a.txt"));
  ASSERT_TRUE(local.Delete("link.txt").ok());
  // The target outside the folder is untouched: the link itself was removed, not what it leads to.
  EXPECT_EQ(readFile(dataRoot() + "/outside.txt"), "outside");
  EXPECT_FALSE(local.Delete("sub").ok()) << "a folder with something in it stays";
}

TEST_F(FileServiceTest, StoragePathNeverLeavesTheDataRoot) {
  // A stored value from before the check was added is not followed.
  for (const char* path : {"../../escaped", "/../x", "a/../../b"}) {
    SCOPED_TRACE(path);
    set("storage_path", path);
    const auto rec = byCode(shareFile("bytes", "x.txt"));
    // rfind with position 0 tests for a prefix. The configured folder is dropped altogether, so
    // the path starts at share/data.
    EXPECT_EQ(rec.FilePath.rfind("share/data/", 0), 0u) << rec.FilePath;
    EXPECT_TRUE(fs::exists(storage->resolve(rec.FullFilePath())));
  }
  EXPECT_FALSE(fs::exists(dir.file("escaped")));
}

TEST_F(FileServiceTest, DeleteRemovesTheFileAndTheRow) {
  const std::string code = shareFile("bytes", "d.txt");
  const auto rec = byCode(code);
  // An unknown id counts as success, so deleting twice is no error.
  EXPECT_TRUE(files->DeleteFile(rec.ID + 100).ok());  // no such share: nothing happens
  EXPECT_TRUE(fs::exists(storage->resolve(rec.FullFilePath())));
  EXPECT_TRUE(files->DeleteFile(rec.ID).ok());
  // File and row must both be gone: a row without its file could not be served, and a file without
  // its row would take up space.
  EXPECT_FALSE(fs::exists(storage->resolve(rec.FullFilePath())));
  EXPECT_FALSE(files->GetById(rec.ID).value());
}

TEST_F(FileServiceTest, ChunkPathsCarryTheGivenDate) {
  const std::string U = "0123456789abcdef0123456789abcdef";
  // Without a time the path takes its date from the clock. The given id becomes the folder name,
  // so the same id and date lead to the same path.
  const auto today = files->GetChunkFilePathName("a b.tar.gz", U);
  EXPECT_EQ(today.Path, "share/data/2025/03/07/" + U);
  EXPECT_EQ(today.SavePath, today.Path + "/a_b.tar.gz");
  // The name is split at its last dot only, after the blank has been replaced.
  EXPECT_EQ(today.Prefix, "a_b.tar");
  EXPECT_EQ(today.Suffix, ".gz");
  EXPECT_EQ(today.UUIDFileName, "a_b.tar.gz");
  // 2025-03-07 23:59:59 in Shanghai is still the 7th; a second later the 8th.
  const SysTime lastSecond = SysTime(seconds(1741363199));
  // The moment is 15:59:59 UTC, and Shanghai is eight hours ahead. The day changes at 16:00 UTC,
  // so a path dated in UTC would still show the 7th one second later.
  EXPECT_EQ(files->GetChunkFilePathName("x", U, lastSecond).Path, "share/data/2025/03/07/" + U);
  EXPECT_EQ(files->GetChunkFilePathName("x", U, lastSecond + seconds(1)).Path, "share/data/2025/03/08/" + U);
}

}  // namespace
}  // namespace stowly::services
