// Per-address event counter that locks an address out once it reaches its
// limit, until a quiet time has passed since its last counted event.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

#include "utils/clock.hpp"

namespace stowly::utils {

class IpRateLimiter {
 public:
  IpRateLimiter(int count, int minutes, const Clock& clock = SystemClock::instance(), size_t maxEntries = 100000);

  // True when the address may proceed; forgets it once its lock-out is over.
  bool CheckIp(const std::string& ip);
  // Counts one event for the address and returns its new count.
  int AddIp(const std::string& ip);

  // Addresses currently tracked.
  size_t size() const;

  // Below-limit entries idle this long are the first to go when the table is
  // over its bound.
  static constexpr std::chrono::hours kLongIdle{3};

 private:
  struct IpInfo {
    int count = 0;
    MonoTime time;
  };

  void shrinkLocked(MonoTime now);

  const int count_;
  const std::chrono::seconds quiet_;
  const Clock& clock_;
  const size_t maxEntries_;
  size_t sweepAt_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, IpInfo> ips_;
};

}  // namespace stowly::utils
