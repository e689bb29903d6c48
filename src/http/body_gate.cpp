/*
 * Counts bodies per client under one mutex: enter adds one, and the Slot it returns gives it back
 * when destroyed or overwritten.
 */
#include "http/body_gate.hpp"

namespace stowly::http {

BodyGate::Slot& BodyGate::Slot::operator=(Slot&& o) noexcept {
  if (this != &o) {
    release();
    gate_ = o.gate_;
    client_ = std::move(o.client_);
    // Otherwise the source's destructor would give the same body back twice.
    o.gate_ = nullptr;
  }
  return *this;
}

void BodyGate::Slot::release() {
  if (gate_) gate_->leave(client_);
  gate_ = nullptr;
}

std::optional<BodyGate::Slot> BodyGate::enter(const std::string& client) {
  std::lock_guard lock(mu_);
  auto& n = counts_[client];
  if (perClient_ && n >= perClient_) {
    if (n == 0) counts_.erase(client);
    return std::nullopt;
  }
  ++n;
  // The temporary Slot dies with mu_ held; having been moved from, it skips leave, which would
  // lock mu_ again.
  return Slot(this, client);
}

std::size_t BodyGate::inFlight(const std::string& client) const {
  std::lock_guard lock(mu_);
  auto it = counts_.find(client);
  return it == counts_.end() ? 0 : it->second;
}

void BodyGate::leave(const std::string& client) {
  std::lock_guard lock(mu_);
  auto it = counts_.find(client);
  if (it == counts_.end()) return;
  // Clients without a body in flight take no room.
  if (--it->second == 0) counts_.erase(it);
}

}  // namespace stowly::http
