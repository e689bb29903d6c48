/*
 * Checks how an instant with its UTC offset becomes text and comes back. The storage form is
 * tested in both directions, the looser forms only through the parser, and the RFC 3339 form only
 * as output. Most cases build their instant from UTC fields and give the offset outright, so the
 * machine's zone has no effect; the one test of local conversion runs in a fixture that changes
 * the process's TZ and puts it back.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include "models/models.hpp"

namespace stowly::models {
namespace {

using namespace std::chrono;

// The fields are taken as UTC: sys_days gives midnight UTC and the rest is added to it, so TZ
// plays no part. The last argument is in nanoseconds, so half a second is 500'000'000.
SysTime utc(int y, unsigned mo, unsigned d, int h, int mi, int s, long ns = 0) {
  return SysTime(sys_days(year{y} / mo / d).time_since_epoch()) + hours(h) + minutes(mi) + seconds(s) + nanoseconds(ns);
}

// Runs the test in a fixed zone whatever the environment says.
class ShanghaiZone : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* tz = getenv("TZ")) saved_ = tz;
    // The old value has to be saved before this overwrites it. tzset then makes the C library take
    // up the new zone.
    setenv("TZ", "Asia/Shanghai", 1);
    tzset();
  }
  void TearDown() override {
    // An unset TZ is not the same as an empty one, so it is removed again rather than set to "".
    if (saved_)
      setenv("TZ", saved_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

TEST_F(ShanghaiZone, LocalTimeIsStoredWithItsOffsetAndReadsBack) {
  // 01:30 UTC plus eight hours is 09:30 on the same day, and the fraction is written as .5 without
  // padding zeros.
  SysTime t = utc(2024, 5, 1, 1, 30, 0, 500'000'000);
  DateTime local = localDateTime(t);
  EXPECT_EQ(local.offsetSeconds, 8 * 3600);
  EXPECT_EQ(formatDbTime(local), "2024-05-01 09:30:00.5+08:00");
  EXPECT_EQ(std::get<std::string>(timeParam(t)), "2024-05-01 09:30:00.5+08:00");
  auto back = parseDbTime("2024-05-01 09:30:00.5+08:00");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, local);
  EXPECT_EQ(back->time, t);
}

TEST(DateTimeTest, StorageForm) {
  struct Case {
    const char* name;
    DateTime t;
    const char* want;
  };
  // The text shows local time, the instant plus its offset: 02:00 UTC on 1 January less 5:30 is
  // 20:30 on 31 December of the year before.
  const Case cases[] = {
      {"whole seconds", {utc(2024, 5, 1, 1, 30, 0), 8 * 3600}, "2024-05-01 09:30:00+08:00"},
      {"nanoseconds", {utc(2024, 5, 1, 1, 30, 0, 123456789), 8 * 3600}, "2024-05-01 09:30:00.123456789+08:00"},
      {"trailing zeros dropped", {utc(2024, 5, 1, 1, 30, 0, 120'000'000), 8 * 3600}, "2024-05-01 09:30:00.12+08:00"},
      {"utc", {utc(2024, 12, 31, 23, 59, 59), 0}, "2024-12-31 23:59:59+00:00"},
      {"negative offset crosses the day",
       {utc(2024, 1, 1, 2, 0, 0), -(5 * 3600 + 30 * 60)},
       "2023-12-31 20:30:00-05:30"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(formatDbTime(c.t), c.want);
    auto back = parseDbTime(c.want);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, c.t);
  }
}

TEST(DateTimeTest, AcceptedReadForms) {
  struct Case {
    const char* name;
    const char* text;
    SysTime instant;
    int offset;
  };
  // The instant is the written time less the offset: 09:30+08:00 is 01:30 UTC, while the same
  // digits without an offset are 09:30 UTC. Digits past the ninth are cut off.
  const Case cases[] = {
      {"storage form", "2024-05-01 09:30:00.5+08:00", utc(2024, 5, 1, 1, 30, 0, 500'000'000), 28800},
      {"T separator", "2024-05-01T09:30:00+08:00", utc(2024, 5, 1, 1, 30, 0), 28800},
      {"Z suffix", "2024-05-01T09:30:00Z", utc(2024, 5, 1, 9, 30, 0), 0},
      {"no offset is UTC", "2024-05-01 09:30:00.25", utc(2024, 5, 1, 9, 30, 0, 250'000'000), 0},
      {"no seconds", "2024-05-01 09:30", utc(2024, 5, 1, 9, 30, 0), 0},
      {"no seconds with T", "2024-05-01T09:30", utc(2024, 5, 1, 9, 30, 0), 0},
      {"date alone", "2024-05-01", utc(2024, 5, 1, 0, 0, 0), 0},
      {"more than nine fraction digits", "2024-05-01 00:00:00.1234567891", utc(2024, 5, 1, 0, 0, 0, 123456789), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = parseDbTime(c.text);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->time, c.instant);
    EXPECT_EQ(t->offsetSeconds, c.offset);
  }
}

TEST(DateTimeTest, RejectedReadForms) {
  // Among these are a day missing from the calendar, a point with no digits after it, a space
  // before the offset and an offset of one digit.
  for (const char* text : {"", "2024-5-1", "2024-02-30", "2024-05-01 25:00:00", "2024-05-01 09:30:00.",
                           "2024-05-01 09:30:00 +08:00", "2024-05-01X09:30", "yesterday", "2024-05-01 09:30:00+8"}) {
    EXPECT_FALSE(parseDbTime(text).has_value()) << text;
  }
}

TEST(DateTimeTest, Rfc3339Form) {
  struct Case {
    const char* name;
    DateTime t;
    const char* want;
  };
  const Case cases[] = {
      {"utc is Z", {utc(2024, 5, 1, 9, 30, 0), 0}, "2024-05-01T09:30:00Z"},
      {"offset kept", {utc(2024, 5, 1, 1, 30, 0, 500'000'000), 28800}, "2024-05-01T09:30:00.5+08:00"},
      {"nine digits", {utc(2024, 5, 1, 9, 30, 0, 1), 0}, "2024-05-01T09:30:00.000000001Z"},
      {"negative offset", {utc(2024, 5, 1, 9, 30, 0), -3600}, "2024-05-01T08:30:00-01:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(formatRfc3339(c.t), c.want);
  }
}

}  // namespace
}  // namespace stowly::models
