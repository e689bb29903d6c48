// The failed-look-up limiter: a count per address as every limiter keeps,
// plus a budget of failed look-ups for the whole site. A per-address limit
// holds one address, not thousands guessing together; once the site as a
// whole fails more often than its budget, each further failed look-up locks
// its client's network prefix, and every look-up from a locked prefix is
// refused, a right code included. Passing the budget refuses nobody by
// itself: addresses outside locked prefixes keep being served.
//
// The window is two fixed buckets of the budget's minutes, weighed as a
// sliding one: the estimate is this bucket's count plus the last bucket's
// count times the share of the window still covering it (rounded). It
// costs two counters, in memory or in Redis, instead of a time per failure,
// and is exact whenever failures are spread evenly over the last bucket.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "utils/clock.hpp"
#include "utils/rate_limiter.hpp"

namespace stowly::utils {

// Failed look-ups the whole site may see in `minutes` minutes; a count of 0
// (or less) turns the budget off.
struct SiteLimits {
  int count = 100;
  int minutes = 10;
};

// A negative count is no budget; a window is at least a minute.
SiteLimits normalized(SiteLimits limits);

// How long a prefix stays locked once a failure past the budget came from it.
inline constexpr std::chrono::minutes kPrefixLockTime{60};

// The network a limiter key belongs to: an IPv4 address's /24
// ("203.0.113.0/24"), an IPv6 key's /48 ("2001:db8:1::/48", from the
// address or from its "/64" form). A key that is no address is its own.
std::string networkPrefix(std::string_view key);

// What the site's budget is, and whom to tell when it acts.
struct SiteOptions {
  std::function<SiteLimits()> limits;
  // The budget was passed for the first time in its window: the estimate
  // stood `over` failed look-ups above it; prefix is the one locked for it.
  std::function<void(long long over, const SiteLimits& limits, const std::string& prefix)> passed;
  // A prefix that was not locked now is.
  std::function<void(const std::string& prefix)> locked;
};

// The site's count and the locked prefixes, in this process.
class SiteBudget {
 public:
  SiteBudget(std::function<SiteLimits()> limits, const Clock& clock);

  struct Counted {
    std::int64_t bucket = 0;  // the window's bucket it was counted in
    long long over = 0;       // the estimate above the budget; 0 or less: within
  };
  // Counts one failure for the whole site; nothing when the budget is off.
  std::optional<Counted> count();
  // True the first time it is asked for a bucket: one log line a window.
  bool firstPast(std::int64_t bucket);

  // The time left of the prefix's lock, if it is locked.
  std::optional<std::chrono::seconds> locked(const std::string& prefix);
  // Locks the prefix for kPrefixLockTime; true when it was not locked.
  bool lock(const std::string& prefix);
  size_t lockedPrefixes() const;
  // Whether any prefix is (or lately was) locked: read without the lock.
  bool anyLocked() const { return locks_size_.load(std::memory_order_relaxed) > 0; }

 private:
  std::function<SiteLimits()> limits_;
  const Clock& clock_;
  mutable std::mutex mu_;
  std::int64_t bucket_ = 0;
  long long current_ = 0;
  long long previous_ = 0;
  std::int64_t loggedBucket_ = -1;
  // Locks are kept until they end (never dropped to save room: a dropped
  // lock would free the prefix); ended ones go when the table has doubled.
  std::unordered_map<std::string, MonoTime> locks_;
  std::atomic<size_t> locks_size_{0};
  size_t sweepAt_ = 1024;
};

// The limiter in this process: the address's own count, then the site's.
class LookupLimiter final : public RateLimiter {
 public:
  LookupLimiter(std::function<RateLimits()> limits, SiteOptions site, const Clock& clock = SystemClock::instance());

  // Refused while the address or its prefix is locked. The ticket's commit
  // (a failed look-up) counts against the site's budget, and locks the
  // prefix when that finds the site past it.
  Admission admit(const std::string& key) override;
  std::optional<std::chrono::seconds> check(const std::string& key) override;
  // The address's count only: the site's budget counts committed failures.
  void add(const std::string& key) override { addresses_.add(key); }

  IpRateLimiter& addresses() { return addresses_; }
  SiteBudget& site() { return site_; }
  const SiteOptions& options() const { return options_; }

 private:
  IpRateLimiter addresses_;
  SiteOptions options_;
  SiteBudget site_;
};

}  // namespace stowly::utils
