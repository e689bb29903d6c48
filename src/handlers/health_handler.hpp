// What monitoring asks: is the service fit to work (GET /healthz), and how
// has it been doing (GET /metrics, for loopback and private peers or an
// administrator).
#pragma once

#include <cstdint>

#include "http/request.hpp"
#include "http/response.hpp"
#include "main/services.hpp"

namespace stowly::handlers {

// Without a free-space floor (--min-free-space 0), below this much free
// space the service calls itself unfit all the same: uploads would fail soon.
// With one, it is unfit below its floor, where uploads are refused.
inline constexpr std::int64_t kHealthFreeFloor = 64LL << 20;

class HealthHandler {
 public:
  explicit HealthHandler(app::Services& s) : s_(s) {}
  void Healthz(http::Request& req, http::Response& res);
  void Metrics(http::Request& req, http::Response& res);

 private:
  app::Services& s_;
};

// Metrics are for the peer's own network (loopback, private ranges) or an
// administrator; a forwarding header never makes a public peer private.
bool metricsAllowed(const http::Request& req, const utils::JWTUtil& jwt);

}  // namespace stowly::handlers
