#include "services/expire.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "unit/services/service_fixture.hpp"

namespace stowly::services {
namespace {

using namespace std::chrono;
using testing::kMorning;

const std::regex kNumeric("^[1-9][0-9]{4}$");
const std::regex kString("^[A-Z0-9]{5}$");

class ExpiryRulesTest : public testing::ServiceTest {
 protected:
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
  std::string saved = old ? old : "";
  setenv("TZ", "America/New_York", 1);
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
  ASSERT_TRUE(next && back);
  EXPECT_EQ(*next - noon, hours(23));
  EXPECT_EQ(*back, noon);
}

TEST_F(ExpiryRulesTest, DrawsOnlyCodesNoShareHolds) {
  // Every numeric code but a hundred is taken, expired shares included.
  auto filled = records->exec(
      "WITH RECURSIVE n(x) AS (SELECT 10000 UNION ALL SELECT x + 1 FROM n WHERE x < 99999) "
      "INSERT INTO filecodes (code, expired_at, expired_count, created_at) "
      "SELECT CAST(x AS TEXT), '2020-01-01 00:00:00+08:00', 0, '2020-01-01 00:00:00+08:00' FROM n "
      "WHERE x % 900 != 7");
  ASSERT_TRUE(filled.ok()) << filled.message();
  for (int i = 0; i < 3; ++i) {
    const std::string code = rules().getRandomCode("num");
    EXPECT_EQ(std::stoi(code) % 900, 7) << code;
  }
}

TEST_F(ExpiryRulesTest, InsertRedrawsACodeTakenMeanwhile) {
  models::FileCodes taken;
  taken.Code = "12345";
  taken.ExpiredCount = -1;
  ASSERT_TRUE(store->insertShare(taken, clock).ok());
  models::FileCodes permanentTaken;
  permanentTaken.Code = "ABCDE";
  ASSERT_TRUE(store->insertShare(permanentTaken, clock).ok());

  models::FileCodes timed;
  timed.Code = "12345";
  timed.ExpiredAt = models::localDateTime(kMorning + hours(1));
  ASSERT_TRUE(rules().insertShare(timed).ok());
  EXPECT_NE(timed.Code, "12345");
  EXPECT_TRUE(std::regex_match(timed.Code, kNumeric)) << timed.Code;
  EXPECT_EQ(byCode(timed.Code).ID, timed.ID);

  models::FileCodes permanent;
  permanent.Code = "ABCDE";
  ASSERT_TRUE(rules().insertShare(permanent).ok());
  EXPECT_NE(permanent.Code, "ABCDE");
  EXPECT_TRUE(std::regex_match(permanent.Code, kString)) << permanent.Code;
}

TEST_F(ExpiryRulesTest, OtherInsertFailuresAreReportedPlainly) {
  ASSERT_TRUE(records->exec("DROP TABLE filecodes").ok());
  models::FileCodes rec;
  rec.Code = "12345";
  auto r = rules().insertShare(rec);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.message(), "保存分享记录失败");
}

}  // namespace
}  // namespace stowly::services
