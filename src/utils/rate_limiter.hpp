// Per-address event counter that locks an address out once it reaches its
// limit, until a quiet time has passed since its last counted event.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "utils/clock.hpp"

namespace stowly::utils {

// How many events an address may cause before it is locked out, and the
// quiet time (since its last counted event) that lifts the lock-out.
struct RateLimits {
  int count = 1;
  int minutes = 1;
};

// Nonsense from the settings (0 or less) locks out nobody forever.
RateLimits normalized(RateLimits limits);

// A per-client event counter; refusals say how long until the next try.
class RateLimiter {
 public:
  // An admitted event, counted from its admission on. commit() keeps it
  // counted; a ticket dropped without commit() gives the event back (the
  // request turned out not to be an event this limiter counts).
  class Ticket {
   public:
    // What a ticket does when it is settled: keep is true for commit().
    struct Hold {
      virtual ~Hold() = default;
      virtual void settle(bool keep) = 0;
    };

    Ticket() = default;
    explicit Ticket(std::unique_ptr<Hold> hold) : hold_(std::move(hold)) {}
    // A ticket that settles by calling f(keep); f may hold move-only things.
    template <class F>
    static Ticket of(F f);
    Ticket(Ticket&&) noexcept = default;
    Ticket& operator=(Ticket&& other) noexcept;
    ~Ticket() { giveBack(); }

    void commit() { settle(true); }
    void giveBack() { settle(false); }

   private:
    void settle(bool keep);
    std::unique_ptr<Hold> hold_;
  };

  // Either a refusal (the wait until the key may go on) or a ticket.
  struct Admission {
    std::optional<std::chrono::seconds> wait;
    Ticket ticket;
    explicit operator bool() const { return !wait; }
  };

  virtual ~RateLimiter() = default;
  // Checks and counts in one step: of simultaneous admissions for one key,
  // exactly as many pass as the limit leaves room for (events in flight
  // count until they are given back).
  virtual Admission admit(const std::string& key) = 0;
  // None when the key may proceed, else the time until it may. Counts
  // nothing: for callers that count only afterwards, where a race gains a
  // client nothing.
  virtual std::optional<std::chrono::seconds> check(const std::string& key) = 0;
  // Counts one event for the key.
  virtual void add(const std::string& key) = 0;
};

template <class F>
RateLimiter::Ticket RateLimiter::Ticket::of(F f) {
  struct Impl final : Hold {
    explicit Impl(F fn) : fn(std::move(fn)) {}
    void settle(bool keep) override { fn(keep); }
    F fn;
  };
  return Ticket(std::make_unique<Impl>(std::move(f)));
}

class IpRateLimiter final : public RateLimiter {
 public:
  IpRateLimiter(int count, int minutes, const Clock& clock = SystemClock::instance(), size_t maxEntries = 100000);
  // Limits read at every call, so a settings change takes effect at once.
  IpRateLimiter(std::function<RateLimits()> limits, const Clock& clock = SystemClock::instance(),
                size_t maxEntries = 100000);

  Admission admit(const std::string& key) override;
  std::optional<std::chrono::seconds> check(const std::string& key) override;
  void add(const std::string& key) override { AddIp(key); }
  // Counts one event whatever the count (as add), to be given back when
  // the ticket is dropped: a copy of an event admitted elsewhere.
  Ticket hold(const std::string& key);

  // True when the address may proceed; forgets it once its lock-out is over.
  bool CheckIp(const std::string& ip) { return !check(ip); }
  // Counts one event for the address and returns its new count.
  int AddIp(const std::string& ip);

  // Addresses currently tracked.
  size_t size() const;

  // Below-limit entries idle this long are the first to go when the table is
  // over its bound.
  static constexpr std::chrono::hours kLongIdle{3};

 private:
  struct IpInfo {
    int count = 0;
    MonoTime time;
    // Names this run of the address's count: an event given back after its
    // run ended (lock-out over, or dropped from the table) is not taken
    // from the next run.
    std::uint64_t run = 0;
  };
  using Table = std::unordered_map<std::string, IpInfo>;

  // The address's entry, forgotten when its lock-out is over; the wait when
  // it is still locked out.
  std::optional<std::chrono::seconds> lockedLocked(Table::iterator& it, MonoTime now, const RateLimits& l);
  // Counts one event, making the entry if need be.
  IpInfo& countLocked(const std::string& ip, Table::iterator it, MonoTime now);
  Ticket ticketFor(const std::string& ip, std::uint64_t run);
  void giveBack(const std::string& ip, std::uint64_t run);
  void shrinkLocked(MonoTime now, const RateLimits& limits);
  RateLimits limits() const;

  std::function<RateLimits()> limits_;
  const Clock& clock_;
  const size_t maxEntries_;
  size_t sweepAt_;
  std::uint64_t nextRun_ = 0;
  mutable std::mutex mu_;
  Table ips_;
};

}  // namespace stowly::utils
