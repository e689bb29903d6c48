// The administrator's statistics: totals, yesterday and today, and the last
// days one by one.
#pragma once

#include <string>
#include <vector>

#include "common/result.hpp"
#include "config/app_settings.hpp"
#include "store/store.hpp"
#include "utils/clock.hpp"

namespace stowly::services {

// Day boundaries of the statistics: the last local midnight at or before
// now, and the local midnight of the calendar day before it.
struct DayBounds {
  SysTime yesterdayStart;
  SysTime todayStart;
};
DayBounds localDayBounds(SysTime now);

struct Dashboard {
  store::Tally all;
  store::Tally yesterday;
  store::Tally today;
  std::string startedAt;  // ms since 1970 of the first start, "0" when unknown
};

class Stats {
 public:
  Stats(store::Store& store, const config::AppSettings& settings, const Clock& clock)
      : store_(store), settings_(settings), clock_(clock) {}

  Result<Dashboard> Overview();
  // One entry per local calendar day, oldest first, today last, days
  // without shares included as zeros.
  Result<std::vector<store::DayTally>> Daily(int days);

 private:
  store::Store& store_;
  const config::AppSettings& settings_;
  const Clock& clock_;
};

}  // namespace stowly::services
