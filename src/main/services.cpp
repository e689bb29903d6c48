/*
 * Builds the long-lived objects in dependency order and connects their events to the metrics. Each
 * limiter is chosen by whether a Redis link and a site budget exist, then wrapped so that its
 * refusals are counted. Limits and gauges are passed as callbacks that read the current state when
 * called. Those callbacks refer to this object, the settings or the metrics, which must therefore
 * outlive them.
 */
#include "main/services.hpp"

#include <fmt/format.h>

#include "common/log.hpp"
#include "utils/secret.hpp"

namespace stowly::app {

namespace {

// Evaluated once, in the constructor: a later change of "admin_token" does not reach the key jwt
// already holds.
std::string tokenKey(const config::AppSettings& settings, const std::string& secret) {
  const std::string hash = settings.GetString("admin_token");
  return secret.empty() ? hash : utils::DeriveKey(secret, hash, "token");
}

// A limiter whose refusals are counted.
class CountedLimiter final : public utils::RateLimiter {
 public:
  // Owns inner but only refers to m. Services declares metrics before its limiters, so it is
  // destroyed after them.
  CountedLimiter(std::unique_ptr<utils::RateLimiter> inner, metrics::Metrics& m, std::string name)
      : inner_(std::move(inner)), metrics_(m), name_(std::move(name)) {}
  // A set wait means refused; it is counted and handed on unchanged.
  std::optional<std::chrono::seconds> check(const std::string& key) override {
    auto wait = inner_->check(key);
    if (wait) metrics_.limiterRefusal(name_);
    return wait;
  }
  Admission admit(const std::string& key) override {
    auto a = inner_->admit(key);
    if (a.wait) metrics_.limiterRefusal(name_);
    return a;
  }
  // Gives no verdict, so there is nothing to count.
  void add(const std::string& key) override { inner_->add(key); }

 private:
  std::unique_ptr<utils::RateLimiter> inner_;
  metrics::Metrics& metrics_;
  std::string name_;
};

std::unique_ptr<utils::RateLimiter> counted(std::unique_ptr<utils::RateLimiter> l, metrics::Metrics& m,
                                            std::string name) {
  return std::make_unique<CountedLimiter>(std::move(l), m, std::move(name));
}

// Clamps before narrowing: 5000000000 becomes 1000000 instead of overflowing int, and -7 becomes
// -1.
int setting(const config::AppSettings& s, const char* key) {
  const auto v = s.GetInt(key);
  return static_cast<int>(std::clamp<std::int64_t>(v, -1, 1'000'000));
}

}  // namespace

// Members are built in the order the header declares them, not in the order of this list.
// limiterLink has to precede the limiters, since limiter() tests it. Read env here, not e, which
// has been moved from.
Services::Services(store::Store& st, config::AppSettings& s, ServicesEnv e)
    : store(st),
      settings(s),
      env(std::move(e)),
      storage(s, env.dataRoot, env.clock, env.secret),
      backends(s, storage, env.dataRoot + "/tmp", env.clock),
      budget(st, s, env.dataRoot, services::SpaceFloor::bytes(0), env.clock),
      files(st, s, storage, backends, env.clock),
      chunks(st, s, storage, files, backends, env.clock, &budget),
      local(storage, files),
      stats(st, s, env.clock),
      jwt(tokenKey(s, env.secret), env.clock),
      limiterLink(env.redis ? std::make_unique<utils::RedisLimiterLink>(*env.redis, env.clock, logLine) : nullptr),
      errorLimiter(limiter(
          "error",
          [&s] {
            return utils::RateLimits{setting(s, "errorCount"), setting(s, "errorMinute")};
          },
          lookupBudget())),
      uploadLimiter(limiter("upload",
                            [&s] {
                              return utils::RateLimits{setting(s, "uploadCount"), setting(s, "uploadMinute")};
                            })),
      completeLimiter(limiter("complete", [] {
        return utils::RateLimits{10, 1};
      })) {
  budget.onRefusal([this](std::string_view kind) { metrics.budgetRefusal(kind); });
  // Read when scraped: the room on the data root, the sessions counted by
  // the database.
  metrics::Metrics::Gauges gauges;
  gauges.openSessions = [this] {
    auto n = store.countSessions(std::nullopt);
    return n ? static_cast<double>(*n) : 0.0;
  };
  // -1 marks an unknown amount, as 0 would read as a full disk.
  gauges.freeBytes = [this] {
    auto room = budget.room();
    return room ? static_cast<double>(room->space.free) : -1.0;
  };
  gauges.floorBytes = [this] {
    auto room = budget.room();
    return room ? static_cast<double>(room->floor) : 0.0;
  };
  // Leaves openConnections and limiterBackend unset; setGauges keeps whatever another call
  // supplied for them.
  metrics.setGauges(std::move(gauges));
}

// Runs during construction, so it may use only members declared before the limiters. name serves
// as the metrics label too.
std::unique_ptr<utils::RateLimiter> Services::limiter(const std::string& name,
                                                      std::function<utils::RateLimits()> limits,
                                                      std::optional<utils::SiteOptions> site) {
  std::unique_ptr<utils::RateLimiter> l;
  if (limiterLink)
    l = std::make_unique<utils::RedisRateLimiter>(name, std::move(limits), *limiterLink, env.clock, std::move(site));
  else if (site)
    l = std::make_unique<utils::LookupLimiter>(std::move(limits), std::move(*site), env.clock);
  else
    l = std::make_unique<utils::IpRateLimiter>(std::move(limits), env.clock);
  return counted(std::move(l), metrics, name);
}

utils::SiteOptions Services::lookupBudget() {
  utils::SiteOptions o;
  o.limits = [&s = settings] { return utils::SiteLimits{setting(s, "errorSiteCount"), setting(s, "errorSiteMinute")}; };
  o.passed = [](long long over, const utils::SiteLimits& l, const std::string& prefix) {
    // The total is rebuilt from budget and excess: a budget of 100 with 5 over is logged as about
    // 105.
    logLine(
        fmt::format("全站查询失败次数超出预算：{} 分钟内约 {} 次，预算 {} 次，超出 {} 次；"
                    "此后每次失败的查询封锁其网段 {} 分钟，首个为 {}",
                    l.minutes, l.count + over, l.count, over, utils::kPrefixLockTime.count(), prefix));
  };
  o.locked = [&m = metrics](const std::string&) { m.lookupEscalation(); };
  return o;
}

}  // namespace stowly::app
