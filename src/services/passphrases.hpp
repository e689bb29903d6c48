// Share passphrases: what a sender may set, how it is kept (a salted, slow
// hash), and its checks at pickup, which never run on an event loop.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/result.hpp"

namespace stowly::services {

inline constexpr size_t kMaxPassphraseBytes = 1024;

// "参数错误" (Invalid) for a passphrase over the limit.
Result<void> checkPassphrase(std::string_view passphrase);
// What a share stores for the passphrase: its hash, "" for none (empty).
std::string passphraseHash(std::string_view passphrase);

// Checks a passphrase against its stored hash. A check costs a PBKDF2 run
// (hundreds of milliseconds of one core), on purpose: a task on a loop's
// fiber parks while one of a few threads of its own computes, so the loop
// serves its other connections meanwhile; any other caller computes on its
// own thread. The threads start with the first parked check.
class PassphraseChecks {
 public:
  // threads: computing at once (0: one per core, at most four); waiting:
  // parked checks queued at most, beyond which a check is refused as busy.
  explicit PassphraseChecks(size_t threads = 0, size_t waiting = 256);
  ~PassphraseChecks();  // finishes the queued checks
  PassphraseChecks(const PassphraseChecks&) = delete;
  PassphraseChecks& operator=(const PassphraseChecks&) = delete;

  // True when the passphrase matches; Unavailable when too many checks wait.
  Result<bool> verify(std::string_view passphrase, std::string_view hash);

 private:
  void run();

  const size_t maxThreads_;
  const size_t maxWaiting_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace stowly::services
