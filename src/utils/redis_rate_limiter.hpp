// Rate limiters whose counts live in Redis, so that every instance of one
// site sees the same counts; each instance falls back to its own memory
// while Redis does not answer.
//
// A client's count is the hash stowly:limit:<limiter>:<client> = {n: events,
// t: the expiry set at the last event, in ms, r: the run of counts}. An
// admission is one Lua script that checks and counts in the same step, so
// simultaneous requests of one client, on any instance, never pass together
// beyond the limit; giving an event back is another. The time since the last
// event is read as t - PTTL, on Redis's own clock, so the instances' clocks
// never matter; once the quiet time is over the count starts a new run in
// the same step that finds it over, so another instance's event between the
// read and the reset cannot be lost, and an event of the old run given back
// late is not taken from the new one. The quiet time runs from the last
// event, as in memory: there is no fixed window whose edge would let a
// client spend two windows' tries back to back.
//
// The expiry is the longer of the quiet time and IpRateLimiter::kLongIdle:
// a locked-out key outlives its lock-out, and events below the limit are
// forgotten after that long without one (memory forgets them only when its
// table is full, long-idle ones first).
//
// The failed-look-up limiter also keeps the site's budget (the hash
// stowly:limit:site:<limiter>, one field per bucket of the window) and the
// prefix locks (stowly:limit:prefix:<prefix>, expiring with the lock), all
// in the admission's one round trip; only a failure past the budget costs a
// second one, which locks its prefix.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/clock.hpp"
#include "utils/lookup_limiter.hpp"
#include "utils/rate_limiter.hpp"
#include "utils/redis_client.hpp"

namespace stowly::utils {

// The limiters' way to Redis, shared by all of them: whether Redis is in use
// and, when it is not, when to try it again. A failure switches every limiter
// to memory at once and is logged once; the first call after retryEvery tries
// Redis again (the others keep counting in memory meanwhile), and success
// switches back, logged once too.
class RedisLimiterLink {
 public:
  struct Options {
    std::chrono::milliseconds timeout{200};  // connect and each command
    std::chrono::milliseconds retryEvery{5000};
  };
  using Log = std::function<void(std::string_view)>;

  RedisLimiterLink(RedisAddress address, const Clock& clock, Log log, Options options);
  RedisLimiterLink(RedisAddress address, const Clock& clock, Log log)
      : RedisLimiterLink(std::move(address), clock, std::move(log), Options{}) {}

  // "redis" while counts go to Redis, "memory" while they stay in process.
  std::string_view backend() const { return up_.load() ? "redis" : "memory"; }
  // Checks Redis now (at start-up), switching to memory when it fails.
  void probe();
  // The script's integer reply (one element) or list of integers, or
  // nothing when the caller must count in memory.
  std::optional<std::vector<long long>> eval(const RedisScript& script, const std::vector<std::string>& keys,
                                             const std::vector<std::string>& args);

 private:
  void failed(const std::string& why);
  void answered();

  RedisClient client_;
  const Clock& clock_;
  Log log_;
  const std::chrono::nanoseconds retryEvery_;
  std::atomic<bool> up_{true};
  std::atomic<std::int64_t> retryAt_{0};  // monotonic nanoseconds
};

class RedisRateLimiter final : public RateLimiter {
 public:
  // name: the limiter's part of the key ("error", "upload", "complete").
  // Limits are read at every call, as in memory; with site options, the
  // site's budget and the prefix locks are kept too (see LookupLimiter).
  RedisRateLimiter(std::string name, std::function<RateLimits()> limits, RedisLimiterLink& link,
                   const Clock& clock = SystemClock::instance(), std::optional<SiteOptions> site = std::nullopt);

  Admission admit(const std::string& key) override;
  std::optional<std::chrono::seconds> check(const std::string& key) override;
  // Counts in memory too, so that a fallback starts from this instance's
  // recent events rather than from nothing.
  void add(const std::string& key) override;

 private:
  std::string redisKey(const std::string& key) const { return prefix_ + key; }
  static std::string lockKey(const std::string& prefix) { return "stowly:limit:prefix:" + prefix; }
  // A failure past the site's budget: locks its prefix, in Redis and here.
  void escalate(const std::string& prefix, std::int64_t bucket, long long over);

  const std::string prefix_;
  const std::string siteKey_;
  std::function<RateLimits()> limits_;
  RedisLimiterLink& link_;
  // Counts here while Redis does not answer: an IpRateLimiter, or a
  // LookupLimiter with the site's budget.
  std::unique_ptr<RateLimiter> memory_;
  IpRateLimiter* addresses_;  // memory_'s counts per address
  LookupLimiter* lookup_;     // memory_ when there is a site budget
};

}  // namespace stowly::utils
