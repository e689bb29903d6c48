#include "tasks/settings_follower.hpp"

#include "common/log.hpp"

namespace stowly::tasks {

SettingsFollower::SettingsFollower(config::AppSettings& settings, std::chrono::milliseconds period)
    : stop_(std::make_shared<StopSignal>()) {
  thread_ = runPeriodic(std::make_unique<SteadyTicker>(period, stop_), [&settings, failing = false]() mutable {
    auto r = settings.Reload();
    // One line when the database stops answering and one when it is back,
    // not one a second.
    if (!r && !failing) logLine("配置同步失败: " + r.message());
    if (r && failing) logLine("配置同步已恢复");
    if (r && *r) logLine("配置已由其他实例更新");
    failing = !r;
  });
}

SettingsFollower::~SettingsFollower() {
  stop_->raise();
  if (thread_.joinable()) thread_.join();
}

}  // namespace stowly::tasks
