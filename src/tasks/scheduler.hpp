// Background maintenance: expired shares, abandoned chunked uploads and the
// folders they leave empty.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "config/app_settings.hpp"
#include "metrics/metrics.hpp"
#include "storage/backends.hpp"
#include "store/store.hpp"
#include "utils/clock.hpp"

namespace stowly::tasks {

inline constexpr std::chrono::seconds kExpiredFilesPeriod{600};
inline constexpr std::chrono::seconds kIncompleteUploadsPeriod{3600};
inline constexpr std::chrono::hours kAbandonedUploadAge{24};

// What a cleanup run works with besides the database and the settings.
struct CleanupEnv {
  const Clock& clock = SystemClock::instance();
  std::string dataRoot = "./data";
  // Called before each record or session is handled, with its code or
  // upload id; tests make it throw to check that one failure stays local.
  std::function<void(std::string_view)> beforeEach = {};
  // Where runs are counted, when anywhere.
  metrics::Metrics* metrics = nullptr;
  // The service's backends; without them, the local disk alone.
  storage::Backends* backends = nullptr;
};

class StopSignal;

// The two periodic jobs and the first run of the expired-share job, each on
// a thread of its own. stop() (and the destructor) ends the waits and joins
// the threads once a running job has finished.
class Scheduler {
 public:
  Scheduler(store::Store& store, config::AppSettings& settings, CleanupEnv env = {});
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;
  void start();
  void stop();

 private:
  store::Store& store_;
  config::AppSettings& settings_;
  CleanupEnv env_;
  std::shared_ptr<StopSignal> stop_;
  std::vector<std::thread> threads_;
};

void cleanExpiredFiles(store::Store& store, config::AppSettings& settings, const CleanupEnv& env = {});
void cleanIncompleteUploads(store::Store& store, config::AppSettings& settings, const CleanupEnv& env = {});
// Removes every folder below dir that holds no file anywhere beneath it;
// dir itself stays.
void cleanEmptyDirectories(const std::string& dir);

// Waits for the next firing of a periodic job; false ends the job.
class Ticker {
 public:
  virtual ~Ticker() = default;
  virtual bool wait() = 0;
};

// The firing after `previous` that is still ahead of `now`: firings that fell
// during a long run are dropped, not made up.
MonoTime nextFiring(MonoTime previous, std::chrono::nanoseconds period, MonoTime now);

// Wakes every waiting ticker at once, for good.
class StopSignal {
 public:
  void raise();
  bool raised() const;
  // False when the signal was raised before the time came.
  bool sleepUntil(MonoTime t);

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool raised_ = false;
};

// Fires every period on the steady clock, first one period after creation;
// ends when its stop signal is raised.
class SteadyTicker final : public Ticker {
 public:
  explicit SteadyTicker(std::chrono::nanoseconds period, std::shared_ptr<StopSignal> stop = nullptr);
  bool wait() override;

 private:
  std::chrono::nanoseconds period_;
  MonoTime next_;
  bool fired_ = false;
  std::shared_ptr<StopSignal> stop_;
};

// Runs job at each firing on one new thread, one run after the other, until
// the ticker ends.
std::thread runPeriodic(std::unique_ptr<Ticker> ticker, std::function<void()> job);

}  // namespace stowly::tasks
