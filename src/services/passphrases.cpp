/*
 * Limits, hashes and verifies share passphrases. A caller with a parker queues a job, parks, and
 * is woken by the worker thread that computed the answer; a caller without one computes in place.
 * The mutex guards the queue, the thread list, the idle count and the stop flag, but is released
 * while a hash is computed.
 */
#include "services/passphrases.hpp"

#include <algorithm>

#include "common/messages.hpp"
#include "common/parking.hpp"
#include "utils/password.hpp"

namespace stowly::services {

Result<void> checkPassphrase(std::string_view passphrase) {
  if (passphrase.size() > kMaxPassphraseBytes) return makeError(ErrorKind::Invalid, std::string(msg::kBadParams));
  return {};
}

std::string passphraseHash(std::string_view passphrase) {
  return passphrase.empty() ? std::string() : utils::HashPassword(passphrase);
}

PassphraseChecks::PassphraseChecks(size_t threads, size_t waiting)
    : maxThreads_(threads > 0 ? threads : std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 4)),
      maxWaiting_(waiting) {}

PassphraseChecks::~PassphraseChecks() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

void PassphraseChecks::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    // The wait ends for a job even while stopping, so after the destructor sets the flag a worker
    // leaves only once the queue is empty.
    cv_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
    --idle_;
    // Queued checks are finished first: their tasks wait for the answer.
    if (jobs_.empty()) return;
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    lock.lock();
  }
}

Result<bool> PassphraseChecks::verify(std::string_view passphrase, std::string_view hash) {
  auto* parker = parking::current();
  if (!parker) return utils::VerifyPassword(passphrase, hash);
  {
    std::lock_guard lock(mu_);
    // Only checks not yet started count here: a worker takes its job off the queue before running
    // it.
    if (jobs_.size() >= maxWaiting_) return makeError(ErrorKind::Unavailable, "too many passphrase checks waiting");
    // Starts a thread when the idle ones are already spoken for: with 1 idle and 1 job queued this
    // check would have to wait, with 1 idle and none queued it would not.
    if (idle_ <= jobs_.size() && threads_.size() < maxThreads_) {
      try {
        threads_.emplace_back([this] { run(); });
      } catch (...) {
        // The threads there are take the check in turn.
      }
    }
    // Never on the loop's own thread, even so.
    if (threads_.empty()) return makeError(ErrorKind::Unavailable, "no thread to check a passphrase on");
  }
  // The task's stack holds the inputs and the answer until it is woken.
  bool matches = false;
  parker->park([&](parking::Wake wake) {
    {
      std::lock_guard lock(mu_);
      jobs_.push_back([&matches, passphrase, hash, wake = std::move(wake)] {
        try {
          matches = utils::VerifyPassword(passphrase, hash);
        } catch (...) {
          matches = false;
        }
        // Comes last, since matches, passphrase and hash live in the parked caller's frame, which
        // may be gone once it wakes.
        wake();
      });
    }
    cv_.notify_one();
  });
  return matches;
}

}  // namespace stowly::services
