/*
 * Counts shares over ranges of local time. Both queries read the clock once and derive their day
 * boundaries from that instant, so a midnight passing during the call cannot mix two days. The
 * store does the counting; this code picks the ranges and fills the days for which the store has
 * no row.
 */
#include "services/stats.hpp"

#include <fmt/format.h>
#include <time.h>

#include <map>

namespace stowly::services {

namespace {

SysTime localMidnight(SysTime t, int daysBack) {
  const time_t secs = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  struct tm tm {};
  localtime_r(&secs, &tm);
  tm.tm_hour = 0;
  tm.tm_min = 0;
  tm.tm_sec = 0;
  // May reach zero or below; mktime normalises it, so 1 March less one day is day 0 of March, the
  // last day of February.
  tm.tm_mday -= daysBack;
  // Lets mktime work out daylight saving for the target day, which may differ from that of t.
  tm.tm_isdst = -1;
  return SysTime(std::chrono::seconds(mktime(&tm)));
}

std::string localDate(SysTime t) {
  const time_t secs = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  struct tm tm {};
  localtime_r(&secs, &tm);
  return fmt::format("{:04d}-{:02d}-{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

}  // namespace

DayBounds localDayBounds(SysTime now) { return DayBounds{localMidnight(now, 1), localMidnight(now, 0)}; }

Result<Dashboard> Stats::Overview() {
  Dashboard d;
  auto all = store_.tallyShares(std::nullopt, std::nullopt);
  if (!all) return all.error();
  d.all = *all;
  const SysTime now = clock_.now();
  const DayBounds day = localDayBounds(now);
  // Ends one nanosecond before today begins, so the two ranges share no instant.
  auto yesterday = store_.tallyShares(day.yesterdayStart, day.todayStart - std::chrono::nanoseconds(1));
  if (!yesterday) return yesterday.error();
  d.yesterday = *yesterday;
  auto today = store_.tallyShares(day.todayStart, now);
  if (!today) return today.error();
  d.today = *today;
  auto started = settings_.StartTime();
  d.startedAt = started && !started->empty() ? *started : "0";
  return d;
}

Result<std::vector<store::DayTally>> Stats::Daily(int days) {
  const SysTime now = clock_.now();
  // Today counts as one of the days: for 7 the range starts at the midnight 6 days back, and the
  // loop below runs from 6 down to 0.
  const SysTime since = localMidnight(now, days - 1);
  auto rows = store_.dailyShares(since);
  if (!rows) return rows.error();
  std::map<std::string, store::DayTally> byDate;
  // Rows are matched by text, so the store's dates must have the form localDate writes, such as
  // 2024-03-01.
  for (auto& r : *rows) byDate[r.date] = r;
  std::vector<store::DayTally> out;
  out.reserve(static_cast<size_t>(days));
  for (int back = days - 1; back >= 0; --back) {
    // Noon of the day: a midnight that daylight saving skips cannot shift it.
    const std::string date = localDate(localMidnight(now, back) + std::chrono::hours(12));
    auto it = byDate.find(date);
    out.push_back(it != byDate.end() ? it->second : store::DayTally{date, 0, 0});
  }
  return out;
}

}  // namespace stowly::services
