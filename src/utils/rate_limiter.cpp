#include "utils/rate_limiter.hpp"

#include <algorithm>
#include <vector>

namespace stowly::utils {

IpRateLimiter::IpRateLimiter(int count, int minutes, const Clock& clock, size_t maxEntries)
    : IpRateLimiter(
          [count, minutes] {
            return RateLimits{count, minutes};
          },
          clock, maxEntries) {}

IpRateLimiter::IpRateLimiter(std::function<RateLimits()> limits, const Clock& clock, size_t maxEntries)
    : limits_(std::move(limits)), clock_(clock), maxEntries_(maxEntries), sweepAt_(maxEntries) {}

RateLimits normalized(RateLimits l) {
  if (l.count < 1) l.count = 1;
  if (l.minutes < 0) l.minutes = 0;
  return l;
}

RateLimits IpRateLimiter::limits() const { return normalized(limits_()); }

RateLimiter::Ticket& RateLimiter::Ticket::operator=(Ticket&& other) noexcept {
  if (this != &other) {
    giveBack();
    hold_ = std::move(other.hold_);
  }
  return *this;
}

void RateLimiter::Ticket::settle(bool keep) {
  if (auto h = std::move(hold_)) h->settle(keep);
}

std::optional<std::chrono::seconds> IpRateLimiter::lockedLocked(Table::iterator& it, MonoTime now,
                                                                const RateLimits& l) {
  if (it == ips_.end() || it->second.count < l.count) return std::nullopt;
  const auto quiet = std::chrono::minutes(l.minutes);
  const auto since = now - it->second.time;
  if (since < quiet) return std::chrono::ceil<std::chrono::seconds>(quiet - since);
  ips_.erase(it);
  it = ips_.end();
  return std::nullopt;
}

IpRateLimiter::IpInfo& IpRateLimiter::countLocked(const std::string& ip, Table::iterator it, MonoTime now) {
  if (it == ips_.end()) {
    if (ips_.size() > maxEntries_ && ips_.size() >= sweepAt_) shrinkLocked(now, limits());
    it = ips_.emplace(ip, IpInfo{0, now, ++nextRun_}).first;
  }
  it->second.count += 1;
  it->second.time = now;
  return it->second;
}

std::optional<std::chrono::seconds> IpRateLimiter::check(const std::string& ip) {
  const RateLimits l = limits();
  std::lock_guard lock(mu_);
  auto it = ips_.find(ip);
  return lockedLocked(it, clock_.monotonic(), l);
}

RateLimiter::Admission IpRateLimiter::admit(const std::string& ip) {
  const RateLimits l = limits();
  std::uint64_t run = 0;
  {
    std::lock_guard lock(mu_);
    const auto now = clock_.monotonic();
    auto it = ips_.find(ip);
    if (auto wait = lockedLocked(it, now, l)) return {wait, {}};
    run = countLocked(ip, it, now).run;
  }
  return {std::nullopt, ticketFor(ip, run)};
}

RateLimiter::Ticket IpRateLimiter::hold(const std::string& ip) {
  std::uint64_t run = 0;
  {
    std::lock_guard lock(mu_);
    run = countLocked(ip, ips_.find(ip), clock_.monotonic()).run;
  }
  return ticketFor(ip, run);
}

int IpRateLimiter::AddIp(const std::string& ip) {
  std::lock_guard lock(mu_);
  return countLocked(ip, ips_.find(ip), clock_.monotonic()).count;
}

RateLimiter::Ticket IpRateLimiter::ticketFor(const std::string& ip, std::uint64_t run) {
  return Ticket::of([this, ip, run](bool keep) {
    if (!keep) giveBack(ip, run);
  });
}

// The time of the last event stays: while the address is below its limit
// it matters only to the sweep, and once at its limit again the event that
// took it there sets it.
void IpRateLimiter::giveBack(const std::string& ip, std::uint64_t run) {
  std::lock_guard lock(mu_);
  auto it = ips_.find(ip);
  if (it == ips_.end() || it->second.run != run || it->second.count <= 0) return;
  if (--it->second.count == 0) ips_.erase(it);
}

size_t IpRateLimiter::size() const {
  std::lock_guard lock(mu_);
  return ips_.size();
}

// Runs only when the table has grown by a fraction of its size since the last
// sweep, so its linear cost is spread over the insertions in between.
void IpRateLimiter::shrinkLocked(MonoTime now, const RateLimits& l) {
  const int count_ = l.count;
  const auto quiet_ = std::chrono::minutes(l.minutes);
  // An entry at its limit whose quiet time is over is one the next check
  // would forget anyway; a long-idle one below its limit is the price of the
  // bound. Entries still locked out are always kept.
  for (auto it = ips_.begin(); it != ips_.end();) {
    auto idle = now - it->second.time;
    bool released = it->second.count >= count_ && idle >= quiet_;
    bool stale = it->second.count < count_ && idle >= kLongIdle;
    it = (released || stale) ? ips_.erase(it) : std::next(it);
  }

  // Still over: drop the least recently active entries below their limit
  // until half of the bound is free.
  if (ips_.size() > maxEntries_) {
    size_t target = maxEntries_ / 2;
    std::vector<std::pair<MonoTime, const std::string*>> candidates;
    for (auto& [key, info] : ips_)
      if (info.count < count_) candidates.emplace_back(info.time, &key);
    size_t excess = ips_.size() - target;
    if (candidates.size() > excess) {
      std::nth_element(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(excess), candidates.end());
      candidates.resize(excess);
    }
    std::vector<std::string> victims;
    victims.reserve(candidates.size());
    for (auto& c : candidates) victims.push_back(*c.second);
    for (auto& key : victims) ips_.erase(key);
  }

  size_t n = ips_.size();
  sweepAt_ = n + std::max(n, maxEntries_) / 2;
}

}  // namespace stowly::utils
