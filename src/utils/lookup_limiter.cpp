/*
 * Limits failed look-ups at two levels: per address through an IpRateLimiter, and for the whole
 * site through a count that, once exceeded, locks the failing client's network. Admission consults
 * the network locks first, then takes a ticket from the address count. Committing the returned
 * ticket feeds the site's count and may lock the prefix and fire the callbacks; giving it back
 * touches the address count alone. The site's counters and lock table share one mutex, which the
 * SiteBudget methods take for themselves, so none of them may call another while holding it.
 */
#include "utils/lookup_limiter.hpp"

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <cmath>

namespace stowly::utils {

SiteLimits normalized(SiteLimits l) {
  if (l.count < 0) l.count = 0;
  if (l.minutes < 1) l.minutes = 1;
  return l;
}

std::string networkPrefix(std::string_view key) {
  std::string_view ip = key;
  // A key may carry a suffix such as "/64", which make_address would reject, so only the part
  // before the slash is parsed.
  if (auto slash = ip.find('/'); slash != std::string_view::npos) ip = ip.substr(0, slash);
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address(std::string(ip), ec);
  if (ec) return std::string(key);
  if (addr.is_v6() && addr.to_v6().is_v4_mapped())
    addr = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, addr.to_v6());
  if (addr.is_v4()) {
    auto bytes = addr.to_v4().to_bytes();
    bytes[3] = 0;
    return boost::asio::ip::address_v4(bytes).to_string() + "/24";
  }
  auto bytes = addr.to_v6().to_bytes();
  // Six bytes are kept, 48 bits: 2001:db8:1:2::5 becomes 2001:db8:1::/48.
  std::fill(bytes.begin() + 6, bytes.end(), 0);
  return boost::asio::ip::address_v6(bytes).to_string() + "/48";
}

SiteBudget::SiteBudget(std::function<SiteLimits()> limits, const Clock& clock)
    : limits_(std::move(limits)), clock_(clock) {}

std::optional<SiteBudget::Counted> SiteBudget::count() {
  const SiteLimits l = normalized(limits_());
  if (l.count == 0) return std::nullopt;
  const std::int64_t window = std::chrono::nanoseconds(std::chrono::minutes(l.minutes)).count();
  const std::int64_t now = clock_.monotonic().time_since_epoch().count();
  const std::int64_t bucket = now / window;
  std::lock_guard lock(mu_);
  if (bucket != bucket_) {
    // The window's length may have changed: only the bucket right before
    // this one still counts.
    previous_ = bucket == bucket_ + 1 ? current_ : 0;
    current_ = 0;
    bucket_ = bucket;
  }
  current_ += 1;
  // The last bucket's weight falls from 1 towards 0 as this one runs. Four minutes into a
  // 10-minute bucket it is 0.6, so 45 failures now and 100 before give 45 + 60 = 105, which is 5
  // over a budget of 100.
  const double stillCovered = static_cast<double>(window - (now - bucket * window)) / static_cast<double>(window);
  const auto estimate = current_ + std::llround(static_cast<double>(previous_) * stillCovered);
  return Counted{bucket, estimate - l.count};
}

bool SiteBudget::firstPast(std::int64_t bucket) {
  std::lock_guard lock(mu_);
  if (loggedBucket_ == bucket) return false;
  loggedBucket_ = bucket;
  return true;
}

std::optional<std::chrono::seconds> SiteBudget::locked(const std::string& prefix) {
  std::lock_guard lock(mu_);
  auto it = locks_.find(prefix);
  if (it == locks_.end()) return std::nullopt;
  const auto now = clock_.monotonic();
  if (now >= it->second) {
    locks_.erase(it);
    locks_size_.store(locks_.size(), std::memory_order_relaxed);
    return std::nullopt;
  }
  // Rounded up so that a running lock never reports zero seconds: 200 ms left gives 1 s.
  return std::chrono::ceil<std::chrono::seconds>(it->second - now);
}

bool SiteBudget::lock(const std::string& prefix) {
  std::lock_guard lock(mu_);
  const auto now = clock_.monotonic();
  if (locks_.size() >= sweepAt_) {
    std::erase_if(locks_, [now](const auto& entry) { return now >= entry.second; });
    locks_size_.store(locks_.size(), std::memory_order_relaxed);
    // 300 survivors put the next sweep at 1024 entries, 1500 put it at 3000, so the scan's cost is
    // spread over many new locks.
    sweepAt_ = std::max<size_t>(1024, 2 * locks_.size());
  }
  auto [it, fresh] = locks_.try_emplace(prefix, now + kPrefixLockTime);
  locks_size_.store(locks_.size(), std::memory_order_relaxed);
  if (fresh) return true;
  // A lock still running is not prolonged by failures that were in flight.
  if (now < it->second) return false;
  it->second = now + kPrefixLockTime;
  return true;
}

size_t SiteBudget::lockedPrefixes() const {
  std::lock_guard lock(mu_);
  return locks_.size();
}

LookupLimiter::LookupLimiter(std::function<RateLimits()> limits, SiteOptions site, const Clock& clock)
    : addresses_(std::move(limits), clock), options_(std::move(site)), site_(options_.limits, clock) {}

std::optional<std::chrono::seconds> LookupLimiter::check(const std::string& key) {
  auto own = addresses_.check(key);
  auto prefix = site_.locked(networkPrefix(key));
  if (own && prefix) return std::max(*own, *prefix);
  return own ? own : prefix;
}

RateLimiter::Admission LookupLimiter::admit(const std::string& key) {
  // Most of the time no network is locked: then its prefix is not even
  // worked out (it is only needed once a failure passes the budget).
  if (site_.anyLocked()) {
    // Refusing before addresses_.admit keeps the attempt out of the address's own count.
    if (auto locked = site_.locked(networkPrefix(key))) {
      auto own = addresses_.check(key);
      return {own ? std::max(*own, *locked) : *locked, {}};
    }
  }
  Admission own = addresses_.admit(key);
  if (!own) return own;
  // The site's budget counts failed look-ups as they are found to fail: a
  // look-up that finds its share costs the budget nothing.
  return {std::nullopt, Ticket::of([this, key, ticket = std::move(own.ticket)](bool keep) mutable {
            if (!keep) return ticket.giveBack();
            ticket.commit();
            const auto counted = site_.count();
            // An estimate equal to the budget is still within it: with a budget of 100, the lock
            // starts at 101.
            if (!counted || counted->over <= 0) return;
            const std::string prefix = networkPrefix(key);
            // lock() and firstPast() have released the mutex by the time they return, so the
            // callbacks run without it and may query the budget themselves.
            if (site_.lock(prefix) && options_.locked) options_.locked(prefix);
            if (site_.firstPast(counted->bucket) && options_.passed)
              options_.passed(counted->over, normalized(options_.limits()), prefix);
          })};
}

}  // namespace stowly::utils
