#include "utils/redis_rate_limiter.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace stowly::utils {

namespace {

// KEYS[1]: the client's key; ARGV[1]: the expiry in ms. Returns the count.
const RedisScript kAddScript(R"lua(
local n = redis.call('HINCRBY', KEYS[1], 'n', 1)
redis.call('HSET', KEYS[1], 't', ARGV[1])
redis.call('PEXPIRE', KEYS[1], ARGV[1])
return n
)lua");

// KEYS[1]: the client's key; ARGV[1]: the limit; ARGV[2]: the quiet time in
// ms. Returns the ms left of the lock-out, or 0 when the client may go on
// (a finished lock-out is forgotten: the next run starts from zero).
const RedisScript kCheckScript(R"lua(
local h = redis.call('HMGET', KEYS[1], 'n', 't')
local n = tonumber(h[1])
if not n or n < tonumber(ARGV[1]) then return 0 end
local left = redis.call('PTTL', KEYS[1])
local t = tonumber(h[2])
if left >= 0 and t then
  local wait = tonumber(ARGV[2]) - (t - left)
  if wait > 0 then return wait end
end
redis.call('DEL', KEYS[1])
return 0
)lua");

std::int64_t nanos(MonoTime t) { return t.time_since_epoch().count(); }

}  // namespace

RedisLimiterLink::RedisLimiterLink(RedisAddress address, const Clock& clock, Log log, Options options)
    : client_(std::move(address), options.timeout),
      clock_(clock),
      log_(std::move(log)),
      retryEvery_(options.retryEvery) {}

void RedisLimiterLink::probe() {
  if (auto r = client_.ping(); !r) return failed(r.message());
  answered();
}

std::optional<long long> RedisLimiterLink::eval(const RedisScript& script, const std::vector<std::string>& keys,
                                                const std::vector<std::string>& args) {
  if (!up_.load()) {
    // One caller per period gets to try; the rest stay in memory meanwhile.
    const std::int64_t now = nanos(clock_.monotonic());
    std::int64_t due = retryAt_.load();
    if (now < due || !retryAt_.compare_exchange_strong(due, now + retryEvery_.count())) return std::nullopt;
  }
  auto r = client_.eval(script, keys, args);
  if (!r) {
    failed(r.message());
    return std::nullopt;
  }
  answered();
  return *r;
}

void RedisLimiterLink::failed(const std::string& why) {
  retryAt_.store(nanos(clock_.monotonic()) + retryEvery_.count());
  if (!up_.exchange(false)) return;
  // Whatever else sits in the pool is likely dead too.
  client_.dropIdle();
  log_(fmt::format("限流计数暂用本进程内存：Redis {} 不可用（{}），每 {} 秒重试", client_.address().redacted(), why,
                   std::chrono::duration_cast<std::chrono::seconds>(retryEvery_).count()));
}

void RedisLimiterLink::answered() {
  if (up_.exchange(true)) return;
  log_(fmt::format("限流计数恢复使用 Redis {}", client_.address().redacted()));
}

RedisRateLimiter::RedisRateLimiter(std::string name, std::function<RateLimits()> limits, RedisLimiterLink& link,
                                   const Clock& clock)
    : prefix_("stowly:limit:" + name + ":"), limits_(limits), link_(link), memory_(std::move(limits), clock) {}

std::optional<std::chrono::seconds> RedisRateLimiter::check(const std::string& key) {
  const RateLimits l = normalized(limits_());
  const auto quiet = std::chrono::milliseconds(std::chrono::minutes(l.minutes));
  auto waitMs = link_.eval(kCheckScript, {redisKey(key)}, {std::to_string(l.count), std::to_string(quiet.count())});
  if (!waitMs) return memory_.check(key);
  if (*waitMs <= 0) return std::nullopt;
  return std::chrono::ceil<std::chrono::seconds>(std::chrono::milliseconds(*waitMs));
}

void RedisRateLimiter::add(const std::string& key) {
  memory_.add(key);
  const RateLimits l = normalized(limits_());
  const auto expiry = std::max<std::chrono::milliseconds>(std::chrono::minutes(l.minutes), IpRateLimiter::kLongIdle);
  (void)link_.eval(kAddScript, {redisKey(key)}, {std::to_string(expiry.count())});
}

}  // namespace stowly::utils
