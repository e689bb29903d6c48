// The service's own log lines: standard error, prefixed with the local date
// and time as "2006/01/02 15:04:05 ".
#pragma once

#include <string>
#include <string_view>

#include "utils/clock.hpp"

namespace stowly {

void logLine(std::string_view message);

// A value that came from outside, as a log line may repeat it: its first
// kLoggedValueBytes bytes (never half a UTF-8 character), then "…" and its
// whole length, so that no request makes the log grow by more than it sent.
inline constexpr size_t kLoggedValueBytes = 256;
std::string loggedValue(std::string_view value, size_t max = kLoggedValueBytes);
[[noreturn]] void logFatal(std::string_view message);

// Local broken-down time of an instant; nanos is the sub-second part.
struct LocalTm {
  int year, month, day, hour, minute, second;
  long nanos;
  long gmtoffSeconds;
};
LocalTm toLocal(SysTime t);
// "2006/01/02 15:04:05"
std::string formatLogTime(SysTime t);
// The same text, kept per thread: valid until the thread's next call.
std::string_view logTimeText(SysTime t);

}  // namespace stowly
