// Injected clocks: the wall clock (expiry, day boundaries, download-key
// periods) and a monotonic one (rate-limiter windows), so tests never sleep.
#pragma once

#include <atomic>
#include <chrono>

namespace stowly {

using SysTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;
using MonoTime = std::chrono::steady_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual SysTime now() const = 0;
  virtual MonoTime monotonic() const = 0;
};

class SystemClock final : public Clock {
 public:
  SysTime now() const override { return std::chrono::system_clock::now(); }
  MonoTime monotonic() const override { return std::chrono::steady_clock::now(); }
  static const SystemClock& instance() {
    static const SystemClock clock;
    return clock;
  }
};

// A clock that only moves when a test moves it; both readings move together.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(SysTime start = SysTime(std::chrono::seconds(1700000000)))
      : wall_(start.time_since_epoch().count()) {}
  SysTime now() const override { return SysTime(std::chrono::nanoseconds(wall_.load())); }
  MonoTime monotonic() const override { return MonoTime(std::chrono::nanoseconds(mono_.load())); }
  void set(SysTime t) { wall_ = t.time_since_epoch().count(); }
  void advance(std::chrono::nanoseconds d) {
    wall_ += d.count();
    mono_ += d.count();
  }

 private:
  std::atomic<long long> wall_;
  std::atomic<long long> mono_{1'000'000'000'000LL};
};

}  // namespace stowly
