// One lock per key (an upload id, a job name), held across calls when
// needed; it may be released on another thread than the one that took it.
#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace stowly {

class KeyedLocks {
 public:
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& o) noexcept : owner_(o.owner_), key_(std::move(o.key_)) { o.owner_ = nullptr; }
    Guard& operator=(Guard&& o) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { release(); }
    void release();
    bool held() const { return owner_ != nullptr; }

   private:
    friend class KeyedLocks;
    Guard(KeyedLocks* owner, std::string key) : owner_(owner), key_(std::move(key)) {}
    KeyedLocks* owner_ = nullptr;
    std::string key_;
  };

  Guard acquire(std::string key);
  // None when the key is held now.
  std::optional<Guard> tryAcquire(std::string key);
  size_t size() const;  // keys held or awaited

 private:
  struct Entry {
    bool busy = false;
    int waiters = 0;
  };
  void unlock(const std::string& key);
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Entry, std::less<>> entries_;
};

}  // namespace stowly
