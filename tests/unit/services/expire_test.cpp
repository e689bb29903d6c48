/*
 * Checks the rules that turn a requested lifetime into an expiry time, a use count and a share
 * code. The fixture tests share a record store, settings and a clock, and each call to rules()
 * works on their current state, so a test first fills tables or changes a setting and then asks.
 * The code tests fill nearly the whole five-digit space, which makes a draw that ignores stored
 * rows all but certain to fail. The plain tests cover calendar-day arithmetic and random code
 * generation, which need no store.
 */
#include "services/expire.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "unit/services/service_fixture.hpp"

namespace stowly::services {
namespace {

using namespace std::chrono;
using testing::kMorning;

// The first digit is never 0, so there are 90,000 such codes and std::stoi turns one into a number
// without losing a digit.
const std::regex kNumeric("^[1-9][0-9]{4}$");
const std::regex kString("^[A-Z0-9]{5}$");

class ExpiryRulesTest : public testing::ServiceTest {
 protected:
  // Builds a new object on each call, so nothing held inside the rules object carries over from
  // one call to the next; what lasts through a test is the fixture's store, settings and clock.
  ExpiryRules rules() { return ExpiryRules(*store, *settings, clock); }
};

TEST_F(ExpiryRulesTest, EachStyleGivesItsLifetimeAndCodeForm) {
  struct Case {
    const char* name;
    const char* style;
    std::int64_t value;
    std::optional<SysTime> expiredAt;
    std::int64_t expiredCount;
    bool stringCode;
  };
  // The value scales only day, hour and minute. For count it becomes the use count, with a fixed
  // lifetime of 24 hours; forever ignores it. Style names are case-sensitive: "Day" with 9 is no
  // known style, so it gives one day, not nine. Zero and negative days are accepted and give a
  // time that is not in the future.
  const Case cases[] = {
      {"day", "day", 3, kMorning + hours(72), -1, false},
      {"hour", "hour", 5, kMorning + hours(5), -1, false},
      {"minute", "minute", 30, kMorning + minutes(30), -1, false},
      {"count", "count", 3, kMorning + hours(24), 3, false},
      {"count negative", "count", -2, kMorning + hours(24), -2, false},
      {"forever", "forever", 99, std::nullopt, -1, true},
      {"other case", "Day", 9, kMorning + hours(24), -1, false},
      {"empty style", "", 9, kMorning + hours(24), -1, false},
      {"day zero", "day", 0, kMorning, -1, false},
      {"day negative", "day", -1, kMorning - hours(24), -1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto info = rules().getExpireInfo(c.value, c.style);
    ASSERT_TRUE(info.ok()) << info.message();
    EXPECT_EQ(info->expiredAt, c.expiredAt);
    EXPECT_EQ(info->expiredCount, c.expiredCount);
    EXPECT_EQ(info->usedCount, 0);
    EXPECT_TRUE(std::regex_match(info->code, c.stringCode ? kString : kNumeric)) << info->code;
  }
}

TEST_F(ExpiryRulesTest, RefusesLifetimesPastTheLimit) {
  struct Case {
    const char* name;
    std::int64_t maxSeconds;
    const char* style;
    std::int64_t value;
    bool accepted;
  };
  // The limit is inclusive: seven days is 168 hours or 10080 minutes, and one more unit is
  // refused. Count and unknown styles last a day whatever their value, so a 3600-second limit
  // refuses them even with value 1. Forever passes under every limit listed here.
  const Case cases[] = {
      {"0 is seven days, day 7", 0, "day", 7, true},
      {"0 is seven days, day 8", 0, "day", 8, false},
      {"0 is seven days, hour 168", 0, "hour", 168, true},
      {"0 is seven days, hour 169", 0, "hour", 169, false},
      {"0 is seven days, minute 10080", 0, "minute", 10080, true},
      {"0 is seven days, minute 10081", 0, "minute", 10081, false},
      {"0 is seven days, forever", 0, "forever", 1, true},
      {"negative setting is seven days too", -5, "day", 8, false},
      {"7 days set, day 8", 604800, "day", 8, false},
      {"one hour, hour 1", 3600, "hour", 1, true},
      {"one hour, minute 60", 3600, "minute", 60, true},
      {"one hour, minute 61", 3600, "minute", 61, false},
      {"one hour, hour 2", 3600, "hour", 2, false},
      {"one hour, count", 3600, "count", 1, false},
      {"one hour, other style", 3600, "week", 1, false},
      {"one hour, forever", 3600, "forever", 1, true},
      {"30 days, day 30", 2592000, "day", 30, true},
      {"30 days, day 31", 2592000, "day", 31, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set("max_save_seconds", c.maxSeconds);
    auto info = rules().getExpireInfo(c.value, c.style);
    EXPECT_EQ(info.ok(), c.accepted);
    if (!info.ok()) {
      EXPECT_EQ(info.message(), "限制最长时间为 7天，可换用其他方式");
    }
  }
}

TEST_F(ExpiryRulesTest, RefusesValuesWhoseTimeOverflows) {
  // Even with a limit too far away to compute, nothing wraps around.
  for (std::int64_t maxSeconds : {std::int64_t{0}, std::numeric_limits<std::int64_t>::max()}) {
    set("max_save_seconds", maxSeconds);
    // The limit alone can't account for these refusals. 10,000,000 hours is 3.6e10 seconds, far
    // below the maximum limit of the second pass, so there it must fail because the time can't be
    // represented. The minimum values must fail too, although a small negative such as day -1 is
    // accepted.
    const std::pair<const char*, std::int64_t> cases[] = {
        {"day", std::numeric_limits<std::int64_t>::max()},
        {"day", std::numeric_limits<std::int64_t>::min()},
        {"day", 400'000'001},
        {"hour", 10'000'000},
        {"hour", std::numeric_limits<std::int64_t>::max()},
        {"minute", std::numeric_limits<std::int64_t>::max() / 2},
        {"minute", std::numeric_limits<std::int64_t>::min()},
    };
    for (const auto& [style, value] : cases) {
      SCOPED_TRACE(std::string(style) + " " + std::to_string(value) + " limit " + std::to_string(maxSeconds));
      auto info = rules().getExpireInfo(value, style);
      ASSERT_FALSE(info.ok());
      EXPECT_EQ(info.message(), "限制最长时间为 7天，可换用其他方式");
    }
  }
}

TEST(CalendarDaysTest, KeepsTheLocalClockTimeAcrossDaylightSaving) {
  const char* old = getenv("TZ");
  // Copied before setenv, which may invalidate the string that getenv returned. The null check on
  // old is still needed later, to tell an unset TZ from an empty one.
  std::string saved = old ? old : "";
  setenv("TZ", "America/New_York", 1);
  // The zone belongs to the whole process, and tzset makes the C library read the changed TZ.
  tzset();
  // 2025-03-08 12:00 EST; the clocks go forward in the night to the 9th.
  const SysTime noon = SysTime(seconds(1741453200));
  auto next = addCalendarDays(noon, 1);
  auto back = next ? addCalendarDays(*next, -1) : std::nullopt;
  if (old)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
  // Checked only after TZ is restored, because a failing ASSERT returns at once and would leave
  // later tests in the New York zone.
  ASSERT_TRUE(next && back);
  // Noon EST is 17:00 UTC and noon EDT the next day is 16:00 UTC, so one calendar day is 23 hours
  // here. A plain 24-hour step would land on 13:00.
  EXPECT_EQ(*next - noon, hours(23));
  EXPECT_EQ(*back, noon);
}

// A row of `table` for each five-digit code x meeting `where`; `columns`
// and `values` say what else each row holds.
Result<void> fillCodeSpace(testing::TestRecords& records, const std::string& table, const std::string& columns,
                           const std::string& values, const std::string& where = "x % 900 != 7") {
  // The recursion counts from 10000 to 99999, one row per code. The default condition leaves out
  // 10807, 11707 and so on up to 99907, which is 100 codes. All arguments are spliced in as SQL
  // text, so string values must bring their own quotes, as kTomorrow does.
  return records.exec(
      "WITH RECURSIVE n(x) AS (SELECT 10000 UNION ALL SELECT x + 1 FROM n WHERE x < 99999) "
      "INSERT INTO " +
      table + " (code, " + columns + ") SELECT CAST(x AS TEXT), " + values + " FROM n WHERE " + where);
}

// Tomorrow morning, and an hour ago, as stored.
constexpr const char* kTomorrow = "'2025-03-08 10:00:00+08:00'";
constexpr const char* kHourAgo = "'2025-03-07 09:00:00+08:00'";

TEST_F(ExpiryRulesTest, DrawsOnlyCodesNoShareHolds) {
  // Every numeric code but a hundred is taken, expired shares included.
  auto filled = fillCodeSpace(*records, "filecodes", "expired_at, expired_count, created_at",
                              "'2020-01-01 00:00:00+08:00', 0, '2020-01-01 00:00:00+08:00'");
  ASSERT_TRUE(filled.ok()) << filled.message();
  for (int i = 0; i < 3; ++i) {
    const auto code = rules().drawCode(rules().timedCodeForm());
    ASSERT_TRUE(code);
    // A draw that ignored the table would hit a free code about once in 900 tries, so three hits
    // in a row are not luck.
    EXPECT_EQ(std::stoi(*code) % 900, 7) << *code;
  }
}

TEST_F(ExpiryRulesTest, DrawsNoCodeInQuarantine) {
  // Every numeric code but a hundred is in quarantine until tomorrow; the
  // quarantine of the hundred ended an hour ago.
  ASSERT_TRUE(fillCodeSpace(*records, "codequarantine", "quarantined_until", kTomorrow).ok());
  ASSERT_TRUE(fillCodeSpace(*records, "codequarantine", "quarantined_until", kHourAgo, "x % 900 = 7").ok());
  for (int i = 0; i < 3; ++i) {
    auto info = rules().getExpireInfo(1, "day");
    ASSERT_TRUE(info.ok()) << info.message();
    EXPECT_EQ(std::stoi(info->code) % 900, 7) << info->code;
  }

  // A day later every quarantine has ended.
  clock.advance(hours(24) + seconds(1));
  std::set<int> residues;
  for (int i = 0; i < 20; ++i) residues.insert(std::stoi(rules().drawCode(rules().timedCodeForm()).value()) % 900);
  // With all codes open, twenty draws sharing one remainder would be next to impossible, so a
  // single remainder means the ended quarantines still block.
  EXPECT_GT(residues.size(), 1u);
}

TEST_F(ExpiryRulesTest, AFullCodeSpaceRefusesTheShareInsteadOfDrawingForEver) {
  ASSERT_TRUE(fillCodeSpace(*records, "codequarantine", "quarantined_until", kTomorrow).ok());
  // The quarantine holds 89,900 codes and these rows take the remaining 100, so neither table
  // alone fills the space but together they do.
  ASSERT_TRUE(fillCodeSpace(*records, "filecodes", "expired_count", "-1", "x % 900 = 7").ok());
  auto info = rules().getExpireInfo(1, "day");
  ASSERT_FALSE(info.ok());
  EXPECT_EQ(info.message(), "保存分享记录失败");
  // Longer codes have room again.
  set("codeLength", 6);
  // Six digits give 900,000 codes, and none of the five-digit rows can clash with them.
  EXPECT_TRUE(rules().getExpireInfo(1, "day").ok());
}

TEST_F(ExpiryRulesTest, CodesTakeTheFormTheSettingsSay) {
  for (int length = 5; length <= 12; ++length) {
    for (const char* alphabet : {"digits", "alnum"}) {
      // Compared as a string_view, since == on two const char* would compare addresses.
      const bool digits = std::string_view(alphabet) == "digits";
      SCOPED_TRACE(std::to_string(length) + " " + alphabet);
      set("codeLength", length);
      set("codeAlphabet", alphabet);
      // Doubled braces are literal in fmt, so length 5 gives "^[1-9][0-9]{4}$": the leading digit
      // has its own class and the repeat count is one less.
      const std::regex form(digits ? fmt::format("^[1-9][0-9]{{{}}}$", length - 1)
                                   : fmt::format("^[A-Z0-9]{{{}}}$", length));
      for (const char* style : {"day", "hour", "minute", "count"}) {
        auto info = rules().getExpireInfo(1, style);
        ASSERT_TRUE(info.ok()) << info.message();
        EXPECT_TRUE(std::regex_match(info->code, form)) << style << " " << info->code;
        EXPECT_EQ(info->codeForm, (CodeForm{length, digits}));
      }
      auto forever = rules().getExpireInfo(1, "forever");
      ASSERT_TRUE(forever.ok());
      // Permanent codes stay at five characters of A-Z0-9 whatever length and alphabet are set.
      EXPECT_TRUE(std::regex_match(forever->code, kString)) << forever->code;
      EXPECT_EQ(forever->codeForm, kForeverCodeForm);
    }
  }
}

TEST(RandomCodeTest, EveryCharacterTurnsUpInEveryPlace) {
  // 2,000 draws put each character about 55 times in each place: one that
  // never shows (or a leading 0) is a broken draw, not bad luck.
  struct Case {
    const char* name;
    CodeForm form;
    std::string first;  // what the first place may hold
    std::string rest;
  };
  const std::string digits = "0123456789";
  const std::string alnum = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  const Case cases[] = {
      {"five digits", {5, true}, "123456789", digits},
      {"twelve digits", {12, true}, "123456789", digits},
      {"five of A-Z0-9", {5, false}, alnum, alnum},
      {"twelve of A-Z0-9", {12, false}, alnum, alnum},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::set<char>> seen(static_cast<size_t>(c.form.length));
    for (int i = 0; i < 2000; ++i) {
      const std::string code = randomCode(c.form);
      ASSERT_EQ(code.size(), static_cast<size_t>(c.form.length)) << code;
      for (size_t p = 0; p < code.size(); ++p) seen[p].insert(code[p]);
    }
    for (size_t p = 0; p < seen.size(); ++p) {
      const std::string& allowed = p == 0 ? c.first : c.rest;
      // Comparing whole sets catches both a character that never appears and one that should not
      // be there.
      EXPECT_EQ(seen[p], std::set<char>(allowed.begin(), allowed.end())) << "place " << p;
    }
  }
}

TEST_F(ExpiryRulesTest, InsertRedrawsACodeTakenMeanwhileInTheSameForm) {
  struct Case {
    const char* name;
    CodeForm form;
    const char* taken;
    const char* pattern;
    bool timed;
  };
  const Case cases[] = {
      {"five digits", {5, true}, "12345", "^[1-9][0-9]{4}$", true},
      {"eight of A-Z0-9", {8, false}, "ABCD1234", "^[A-Z0-9]{8}$", true},
      {"permanent", kForeverCodeForm, "ABCDE", "^[A-Z0-9]{5}$", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    models::FileCodes taken;
    taken.Code = c.taken;
    taken.ExpiredCount = -1;
    // Stored directly through the store, so the code is already held when the rules try to insert
    // the same one.
    ASSERT_TRUE(store->insertShare(taken, clock).ok());
    // The settings say otherwise: the retry keeps the form it was given.
    set("codeLength", 11);
    models::FileCodes rec;
    rec.Code = c.taken;
    if (c.timed) rec.ExpiredAt = models::localDateTime(kMorning + hours(1));
    ASSERT_TRUE(rules().insertShare(rec, c.form).ok());
    // The redraw is written back into the caller's record, so after a successful insert rec.Code
    // is the code to hand out, not the one first asked for.
    EXPECT_NE(rec.Code, c.taken);
    EXPECT_TRUE(std::regex_match(rec.Code, std::regex(c.pattern))) << rec.Code;
    // Looks the new code up to confirm that the stored row is this record and that its ID was
    // filled in.
    EXPECT_EQ(byCode(rec.Code).ID, rec.ID);
  }
}

TEST_F(ExpiryRulesTest, OtherInsertFailuresAreReportedPlainly) {
  // Without the table the insert fails for a reason no new code can cure, so the call must return
  // an error instead of redrawing. The caller gets the same general message as for a full code
  // space.
  ASSERT_TRUE(records->exec("DROP TABLE filecodes").ok());
  models::FileCodes rec;
  rec.Code = "12345";
  auto r = rules().insertShare(rec, CodeForm{});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.message(), "保存分享记录失败");
}

}  // namespace
}  // namespace stowly::services
