#include "common/log.hpp"

#include <fmt/format.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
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

std::string_view logTimeText(SysTime t) {
  // Every request logs; converting once per second and thread keeps the
  // time-zone lock of the C library out of the hot path.
  thread_local long long cachedSecond = -1;
  thread_local std::string cached;
  long long second = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  if (t.time_since_epoch().count() < 0 || second != cachedSecond) {
    auto l = toLocal(t);
    cached = fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02}", l.year, l.month, l.day, l.hour, l.minute, l.second);
    cachedSecond = second;
  }
  return cached;
}

std::string formatLogTime(SysTime t) { return std::string(logTimeText(t)); }

void logLine(std::string_view message) {
  // One write per line so concurrent lines never interleave.
  std::string line = formatLogTime(SystemClock::instance().now());
  line.push_back(' ');
  line.append(message);
  line.push_back('\n');
  fwrite(line.data(), 1, line.size(), stderr);
  fflush(stderr);
}

std::string loggedValue(std::string_view value, size_t max) {
  if (value.size() <= max) return std::string(value);
  size_t cut = max;
  // Back to the start of the character the cut falls in.
  while (cut > 0 && (static_cast<unsigned char>(value[cut]) & 0xC0) == 0x80 && max - cut < 3) --cut;
  return fmt::format("{}…({} bytes)", value.substr(0, cut), value.size());
}

void logFatal(std::string_view message) {
  logLine(message);
  std::_Exit(1);
}

}  // namespace stowly
