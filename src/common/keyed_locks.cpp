/*
 * Keeps one map entry for each key that is held or awaited, all under one mutex. A guard names its
 * key and gives it back through unlock(), which wakes the waiters and drops the entry when there
 * are none. Guards point at their KeyedLocks, which must outlive them.
 */
#include "common/keyed_locks.hpp"

namespace stowly {

KeyedLocks::Guard& KeyedLocks::Guard::operator=(Guard&& o) noexcept {
  if (this != &o) {
    // Gives back the key held so far before taking over the other guard's; otherwise that key
    // would stay busy for good.
    release();
    owner_ = o.owner_;
    key_ = std::move(o.key_);
    o.owner_ = nullptr;
  }
  return *this;
}

void KeyedLocks::Guard::release() {
  if (owner_) owner_->unlock(key_);
  owner_ = nullptr;
}

KeyedLocks::Guard KeyedLocks::acquire(std::string key) {
  std::unique_lock lk(mu_);
  Entry& e = entries_[key];  // map nodes stay put while others come and go
  ++e.waiters;
  cv_.wait(lk, [&] { return !e.busy; });
  --e.waiters;
  e.busy = true;
  return Guard(this, std::move(key));
}

std::optional<KeyedLocks::Guard> KeyedLocks::tryAcquire(std::string key) {
  std::lock_guard lk(mu_);
  Entry& e = entries_[key];
  if (e.busy) return std::nullopt;
  e.busy = true;
  return Guard(this, std::move(key));
}

void KeyedLocks::unlock(const std::string& key) {
  {
    std::lock_guard lk(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return;
    it->second.busy = false;
    // A waiter holds a reference to this entry while it sleeps, so the entry may go only when
    // nobody waits.
    if (it->second.waiters == 0) entries_.erase(it);
  }
  // One condition variable serves all the keys, so waking a single thread could pick one that
  // waits for another key.
  cv_.notify_all();
}

size_t KeyedLocks::size() const {
  std::lock_guard lk(mu_);
  return entries_.size();
}

}  // namespace stowly
