// Every long-lived collaborator of the handlers, built once from the store,
// the settings, the clock and the data root: what the service runs with and
// what the in-process tests build with their own clock and folders.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "config/app_settings.hpp"
#include "metrics/metrics.hpp"
#include "services/chunk_service.hpp"
#include "services/file_service.hpp"
#include "services/local_folder.hpp"
#include "services/stats.hpp"
#include "services/storage_service.hpp"
#include "services/upload_budget.hpp"
#include "storage/backends.hpp"
#include "store/store.hpp"
#include "utils/clock.hpp"
#include "utils/jwt.hpp"
#include "utils/lookup_limiter.hpp"
#include "utils/rate_limiter.hpp"
#include "utils/redis_rate_limiter.hpp"

namespace stowly::app {

struct ServicesEnv {
  const Clock& clock = SystemClock::instance();
  std::string dataRoot = "./data";
  std::string themesDir = "themes";
  // The signing secret; empty keys tokens and download links with the
  // password hash alone.
  std::string secret;
  // Where the limiters count, shared by every instance of one site; none:
  // in this process alone.
  std::optional<utils::RedisAddress> redis;
};

class Services {
 public:
  Services(store::Store& store, config::AppSettings& settings, ServicesEnv env = {});
  Services(const Services&) = delete;
  Services& operator=(const Services&) = delete;

  store::Store& store;
  config::AppSettings& settings;
  const ServicesEnv env;
  metrics::Metrics metrics;
  services::StorageService storage;
  storage::Backends backends;
  // What clients may store: the free-space floor, a day's bytes per address,
  // unfinished chunked sessions. Its refusals are counted in the metrics.
  // It keeps no floor until told one (the service passes --min-free-space).
  services::UploadBudget budget;
  services::FileService files;
  services::ChunkService chunks;
  services::LocalFolder local;
  services::Stats stats;
  // Keyed when the service starts: a password change retires tokens at the
  // next start, download links at once.
  utils::JWTUtil jwt;
  // The limiters' Redis, when there is one.
  std::unique_ptr<utils::RedisLimiterLink> limiterLink;
  // Failed look-ups and shares follow their settings; completions are ten
  // a minute. Each refusal is counted in the metrics. Failed look-ups also
  // count against the site's budget ("errorSiteCount" a number of
  // "errorSiteMinute" minutes), past which each locks its network prefix.
  std::unique_ptr<utils::RateLimiter> errorLimiter;
  std::unique_ptr<utils::RateLimiter> uploadLimiter;
  std::unique_ptr<utils::RateLimiter> completeLimiter;

  // Where the limiters count now: "redis" or "memory".
  std::string_view limiterBackend() const { return limiterLink ? limiterLink->backend() : "memory"; }

 private:
  std::unique_ptr<utils::RateLimiter> limiter(const std::string& name, std::function<utils::RateLimits()> limits,
                                              std::optional<utils::SiteOptions> site = std::nullopt);
  utils::SiteOptions lookupBudget();
};

}  // namespace stowly::app
