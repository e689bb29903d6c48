#include "common/log.hpp"

#include <fmt/format.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace stowly {

LocalTm toLocal(SysTime t) {
  auto ns = t.time_since_epoch().count();
  time_t secs = static_cast<time_t>(ns / 1'000'000'000);
  long nanos = static_cast<long>(ns % 1'000'000'000);
  if (nanos < 0) {
    nanos += 1'000'000'000;
    --secs;
  }
  struct tm tm;
  localtime_r(&secs, &tm);
  return LocalTm{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, nanos, tm.tm_gmtoff};
}

std::string formatLogTime(SysTime t) {
  auto l = toLocal(t);
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02}", l.year, l.month, l.day, l.hour, l.minute, l.second);
}

void logLine(std::string_view message) {
  // One write per line so concurrent lines never interleave.
  std::string line = formatLogTime(SystemClock::instance().now());
  line.push_back(' ');
  line.append(message);
  line.push_back('\n');
  fwrite(line.data(), 1, line.size(), stderr);
  fflush(stderr);
}

void logFatal(std::string_view message) {
  logLine(message);
  std::_Exit(1);
}

}  // namespace stowly
