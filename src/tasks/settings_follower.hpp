// Keeps an instance's settings in step with the row that every instance
// sharing one database writes: the row is read again each period, a cheap
// query that keeps working across a database restart (the store reconnects).
// A single instance on its own SQLite file needs none.
#pragma once

#include <chrono>
#include <memory>
#include <thread>

#include "config/app_settings.hpp"
#include "tasks/scheduler.hpp"

namespace stowly::tasks {

class SettingsFollower {
 public:
  explicit SettingsFollower(config::AppSettings& settings, std::chrono::milliseconds period = std::chrono::seconds(1));
  ~SettingsFollower();
  SettingsFollower(const SettingsFollower&) = delete;
  SettingsFollower& operator=(const SettingsFollower&) = delete;

 private:
  std::shared_ptr<StopSignal> stop_;
  std::thread thread_;
};

}  // namespace stowly::tasks
