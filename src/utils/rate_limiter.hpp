// Per-address event counter that locks an address out once it reaches its
// limit, until a quiet time has passed since its last counted event.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "utils/clock.hpp"

namespace stowly::utils {

// How many events an address may cause before it is locked out, and the
// quiet time (since its last counted event) that lifts the lock-out.
struct RateLimits {
  int count = 1;
  int minutes = 1;
};

// Nonsense from the settings (0 or less) locks out nobody forever.
RateLimits normalized(RateLimits limits);

// A per-client event counter; refusals say how long until the next try.
class RateLimiter {
 public:
  virtual ~RateLimiter() = default;
  // None when the key may proceed, else the time until it may.
  virtual std::optional<std::chrono::seconds> check(const std::string& key) = 0;
  // Counts one event for the key.
  virtual void add(const std::string& key) = 0;
};

class IpRateLimiter final : public RateLimiter {
 public:
  IpRateLimiter(int count, int minutes, const Clock& clock = SystemClock::instance(), size_t maxEntries = 100000);
  // Limits read at every call, so a settings change takes effect at once.
  IpRateLimiter(std::function<RateLimits()> limits, const Clock& clock = SystemClock::instance(),
                size_t maxEntries = 100000);

  std::optional<std::chrono::seconds> check(const std::string& key) override;
  void add(const std::string& key) override { AddIp(key); }

  // True when the address may proceed; forgets it once its lock-out is over.
  bool CheckIp(const std::string& ip) { return !check(ip); }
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

  void shrinkLocked(MonoTime now, const RateLimits& limits);
  RateLimits limits() const;

  std::function<RateLimits()> limits_;
  const Clock& clock_;
  const size_t maxEntries_;
  size_t sweepAt_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, IpInfo> ips_;
};

}  // namespace stowly::utils
