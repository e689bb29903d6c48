#include "main/services.hpp"

#include "utils/secret.hpp"

namespace stowly::app {

namespace {

std::string tokenKey(const config::AppSettings& settings, const std::string& secret) {
  const std::string hash = settings.GetString("admin_token");
  return secret.empty() ? hash : utils::DeriveKey(secret, hash, "token");
}

int setting(const config::AppSettings& s, const char* key) {
  const auto v = s.GetInt(key);
  return static_cast<int>(std::clamp<std::int64_t>(v, -1, 1'000'000));
}

}  // namespace

Services::Services(store::Store& st, config::AppSettings& s, ServicesEnv e)
    : store(st),
      settings(s),
      env(std::move(e)),
      storage(s, env.dataRoot, env.clock, env.secret),
      files(st, s, storage, env.clock),
      chunks(st, s, storage, files, env.clock),
      local(storage, files),
      stats(st, s, env.clock),
      jwt(tokenKey(s, env.secret), env.clock),
      errorLimiter(std::make_unique<utils::IpRateLimiter>(
          [&s] {
            return utils::RateLimits{setting(s, "errorCount"), setting(s, "errorMinute")};
          },
          env.clock)),
      uploadLimiter(std::make_unique<utils::IpRateLimiter>(
          [&s] {
            return utils::RateLimits{setting(s, "uploadCount"), setting(s, "uploadMinute")};
          },
          env.clock)),
      completeLimiter(std::make_unique<utils::IpRateLimiter>(10, 1, env.clock)) {}

}  // namespace stowly::app
