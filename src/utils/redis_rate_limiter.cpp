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

// What the check and the admission both begin with: the wait left of the
// client's lock-out (a finished lock-out ends the count's run: the next
// starts from zero) and of its network's lock. Leaves n, run and wait.
const std::string kLockout = R"lua(
local h = redis.call('HMGET', KEYS[1], 'n', 't', 'r')
local n = tonumber(h[1]) or 0
local run = tonumber(h[3]) or 0
local wait = 0
if n >= tonumber(ARGV[1]) then
  local left = redis.call('PTTL', KEYS[1])
  local t = tonumber(h[2])
  if left >= 0 and t then wait = tonumber(ARGV[2]) - (t - left) end
  if wait <= 0 then
    wait = 0
    n = 0
    run = run + 1
    redis.call('HSET', KEYS[1], 'n', 0, 'r', run)
  end
end
if KEYS[2] then
  local locked = redis.call('PTTL', KEYS[2])
  if locked > wait then wait = locked end
end
)lua";

// KEYS[1]: the client's key; KEYS[2], if given: its prefix's lock. ARGV[1]:
// the limit; ARGV[2]: the quiet time in ms. Returns the ms left of the
// lock-out, or 0 when the client may go on (a finished lock-out ends the
// count's run: the next starts from zero).
const RedisScript kCheckScript(kLockout + "return wait\n");

// The check above and, when the client may go on, its event counted: one
// step. KEYS[1]: the client's key; KEYS[2] and KEYS[3], with a site budget:
// the prefix's lock and the site's count. ARGV[1]: the limit; ARGV[2]: the
// quiet time in ms; ARGV[3]: the expiry in ms; ARGV[4]: the site's budget;
// ARGV[5]: its window in ms. Returns {ms to wait (0: admitted), the count's
// run, the site's bucket, the site's estimate minus its budget}. The site's
// count is a field per bucket of the window; the estimate weighs the last
// bucket by the share of the window still covering it.
const RedisScript kAdmitScript(kLockout + R"lua(
if wait > 0 then return {wait, 0, 0, 0} end
redis.call('HSET', KEYS[1], 'n', n + 1, 't', ARGV[3])
redis.call('PEXPIRE', KEYS[1], ARGV[3])
local bucket, over = 0, 0
local budget = tonumber(ARGV[4]) or 0
if KEYS[3] and budget > 0 then
  local w = tonumber(ARGV[5])
  local time = redis.call('TIME')
  local now = tonumber(time[1]) * 1000 + math.floor(tonumber(time[2]) / 1000)
  bucket = math.floor(now / w)
  local cur = redis.call('HINCRBY', KEYS[3], bucket, 1)
  local prev = tonumber(redis.call('HGET', KEYS[3], bucket - 1)) or 0
  over = cur + math.floor(prev * (w - (now - bucket * w)) / w + 0.5) - budget
  redis.call('PEXPIRE', KEYS[3], 2 * w)
  if redis.call('HLEN', KEYS[3]) > 4 then
    local keep = {[tostring(bucket)] = true, [tostring(bucket - 1)] = true,
                  ['logged:' .. bucket] = true, ['logged:' .. (bucket - 1)] = true}
    for _, f in ipairs(redis.call('HKEYS', KEYS[3])) do
      if not keep[f] then redis.call('HDEL', KEYS[3], f) end
    end
  end
end
return {0, run, bucket, over}
)lua");

// An admitted event given back. KEYS[1]: the client's key; KEYS[2], if
// given: the site's count. ARGV[1]: the run it was admitted in; ARGV[2]: the
// site's bucket.
const RedisScript kGiveBackScript(R"lua(
local h = redis.call('HMGET', KEYS[1], 'n', 'r')
if (tonumber(h[1]) or 0) > 0 and (tonumber(h[2]) or 0) == tonumber(ARGV[1]) then
  redis.call('HINCRBY', KEYS[1], 'n', -1)
end
if KEYS[2] then
  local c = tonumber(redis.call('HGET', KEYS[2], ARGV[2]))
  if c and c > 0 then redis.call('HINCRBY', KEYS[2], ARGV[2], -1) end
end
return 0
)lua");

// A failure past the site's budget. KEYS[1]: its prefix's lock; KEYS[2]: the
// site's count. ARGV[1]: the lock time in ms; ARGV[2]: the bucket; ARGV[3]:
// the window in ms. Returns 1 when the prefix was not locked yet (a lock
// running is not prolonged), plus 2 the first time in the bucket.
const RedisScript kEscalateScript(R"lua(
local r = 0
if redis.call('SET', KEYS[1], '1', 'PX', ARGV[1], 'NX') then r = 1 end
if redis.call('HSETNX', KEYS[2], 'logged:' .. ARGV[2], 1) == 1 then r = r + 2 end
if redis.call('PTTL', KEYS[2]) < 0 then redis.call('PEXPIRE', KEYS[2], 2 * tonumber(ARGV[3])) end
return r
)lua");

std::string ms(std::chrono::milliseconds d) { return std::to_string(d.count()); }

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

std::optional<std::vector<long long>> RedisLimiterLink::eval(const RedisScript& script,
                                                             const std::vector<std::string>& keys,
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
  if (r->empty()) {
    failed("empty reply");
    return std::nullopt;
  }
  answered();
  return std::move(*r);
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
                                   const Clock& clock, std::optional<SiteOptions> site)
    : prefix_("stowly:limit:" + name + ":"), siteKey_("stowly:limit:site:" + name), limits_(limits), link_(link) {
  if (site) {
    auto lookup = std::make_unique<LookupLimiter>(std::move(limits), std::move(*site), clock);
    lookup_ = lookup.get();
    addresses_ = &lookup->addresses();
    memory_ = std::move(lookup);
  } else {
    auto own = std::make_unique<IpRateLimiter>(std::move(limits), clock);
    lookup_ = nullptr;
    addresses_ = own.get();
    memory_ = std::move(own);
  }
}

std::optional<std::chrono::seconds> RedisRateLimiter::check(const std::string& key) {
  const RateLimits l = normalized(limits_());
  const auto quiet = std::chrono::milliseconds(std::chrono::minutes(l.minutes));
  std::vector<std::string> keys{redisKey(key)};
  if (lookup_) keys.push_back(lockKey(networkPrefix(key)));
  auto waitMs = link_.eval(kCheckScript, keys, {std::to_string(l.count), ms(quiet)});
  if (!waitMs) return memory_->check(key);
  if (waitMs->front() <= 0) return std::nullopt;
  return std::chrono::ceil<std::chrono::seconds>(std::chrono::milliseconds(waitMs->front()));
}

RateLimiter::Admission RedisRateLimiter::admit(const std::string& key) {
  const RateLimits l = normalized(limits_());
  const auto quiet = std::chrono::milliseconds(std::chrono::minutes(l.minutes));
  const auto expiry = std::max<std::chrono::milliseconds>(quiet, IpRateLimiter::kLongIdle);
  std::vector<std::string> keys{redisKey(key)};
  std::vector<std::string> args{std::to_string(l.count), ms(quiet), ms(expiry)};
  std::string prefix;
  if (lookup_) {
    prefix = networkPrefix(key);
    const SiteLimits site = normalized(lookup_->options().limits());
    keys.push_back(lockKey(prefix));
    keys.push_back(siteKey_);
    args.push_back(std::to_string(site.count));
    args.push_back(ms(std::chrono::minutes(site.minutes)));
  }
  auto reply = link_.eval(kAdmitScript, keys, args);
  if (!reply || reply->size() != 4) return memory_->admit(key);
  const auto& r = *reply;
  if (r[0] > 0) return {std::chrono::ceil<std::chrono::seconds>(std::chrono::milliseconds(r[0])), {}};
  const long long run = r[1];
  const std::int64_t bucket = r[2];
  const long long over = r[3];
  return {std::nullopt, Ticket::of([this, key, prefix = std::move(prefix), run, bucket, over,
                                    mirror = addresses_->hold(key)](bool keep) mutable {
            if (keep) {
              mirror.commit();
              if (lookup_ && over > 0) escalate(prefix, bucket, over);
              return;
            }
            mirror.giveBack();
            std::vector<std::string> keys{redisKey(key)};
            if (lookup_) keys.push_back(siteKey_);
            (void)link_.eval(kGiveBackScript, keys, {std::to_string(run), std::to_string(bucket)});
          })};
}

void RedisRateLimiter::escalate(const std::string& prefix, std::int64_t bucket, long long over) {
  SiteBudget& here = lookup_->site();
  const SiteOptions& options = lookup_->options();
  const SiteLimits site = normalized(options.limits());
  const std::chrono::milliseconds lockTime = kPrefixLockTime;
  bool fresh = false;
  bool first = false;
  if (auto r = link_.eval(kEscalateScript, {lockKey(prefix), siteKey_},
                          {ms(lockTime), std::to_string(bucket), ms(std::chrono::minutes(site.minutes))})) {
    fresh = r->front() & 1;
    first = r->front() & 2;
    // Kept here too, for a fallback while the lock runs.
    here.lock(prefix);
  } else {
    fresh = here.lock(prefix);
    first = here.firstPast(bucket);
  }
  if (fresh && options.locked) options.locked(prefix);
  if (first && options.passed) options.passed(over, site, prefix);
}

void RedisRateLimiter::add(const std::string& key) {
  memory_->add(key);
  const RateLimits l = normalized(limits_());
  const auto expiry = std::max<std::chrono::milliseconds>(std::chrono::minutes(l.minutes), IpRateLimiter::kLongIdle);
  (void)link_.eval(kAddScript, {redisKey(key)}, {ms(expiry)});
}

}  // namespace stowly::utils
