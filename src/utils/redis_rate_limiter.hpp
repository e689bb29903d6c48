// Rate limiters whose counts live in Redis, so that every instance of one
// site sees the same counts; each instance falls back to its own memory
// while Redis does not answer.
//
// A client's count is the hash stowly:limit:<limiter>:<client> = {n: events,
// t: the expiry set at the last event, in ms}. Each event runs one Lua script
// that increments n and sets the expiry (so a counter never outlives its
// expiry: no INCR without its EXPIRE); each check runs one that reads n and
// the time since the last event (t - PTTL, on Redis's own clock, so the
// instances' clocks never matter) and, once the quiet time is over, deletes
// the key in the same step, so another instance's event between the read and
// the delete cannot be lost. The quiet time runs from the last event, as in
// memory: there is no fixed window whose edge would let a client spend two
// windows' tries back to back. Between a check and its event (the handler's
// work in between) concurrent requests of one client may all pass; the count
// then ends over the limit by those in flight, as within one instance.
//
// The expiry is the longer of the quiet time and IpRateLimiter::kLongIdle:
// a locked-out key outlives its lock-out, and events below the limit are
// forgotten after that long without one (memory forgets them only when its
// table is full, long-idle ones first).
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
  // The script's integer reply, or nothing when the caller must count in
  // memory.
  std::optional<long long> eval(const RedisScript& script, const std::vector<std::string>& keys,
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
  // Limits are read at every call, as in memory.
  RedisRateLimiter(std::string name, std::function<RateLimits()> limits, RedisLimiterLink& link,
                   const Clock& clock = SystemClock::instance());

  std::optional<std::chrono::seconds> check(const std::string& key) override;
  // Counts in memory too, so that a fallback starts from this instance's
  // recent events rather than from nothing.
  void add(const std::string& key) override;

 private:
  std::string redisKey(const std::string& key) const { return prefix_ + key; }

  const std::string prefix_;
  std::function<RateLimits()> limits_;
  RedisLimiterLink& link_;
  IpRateLimiter memory_;
};

}  // namespace stowly::utils
