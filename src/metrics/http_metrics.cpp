#include "metrics/http_metrics.hpp"

#include <array>
#include <chrono>
#include <string_view>

namespace stowly::metrics {

namespace {

// The client writes the method: any other text than a standard method is
// counted as "other", so made-up methods cannot add series without end.
std::string_view methodLabel(std::string_view method) {
  static constexpr std::array<std::string_view, 9> kKnown = {"GET",     "HEAD",  "POST",  "PUT",    "DELETE",
                                                             "OPTIONS", "PATCH", "TRACE", "CONNECT"};
  for (auto known : kKnown)
    if (method == known) return known;
  return "other";
}

}  // namespace

http::Middleware RequestMetrics(Metrics& metrics) {
  return [&metrics](http::Request& req, http::Response& res, const std::function<void()>& next) {
    const auto start = std::chrono::steady_clock::now();
    next();
    // Counted once the answer has gone out, with what it really cost.
    auto prev = std::move(res.afterSend);
    res.afterSend = [&metrics, &req, &res, start, prev = std::move(prev)] {
      if (prev) prev();
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      const std::uint64_t sent = res.fileLength > 0 ? static_cast<std::uint64_t>(res.fileLength) : res.body.size();
      metrics.request(methodLabel(req.method), req.route.empty() ? "unmatched" : req.route, res.status, seconds,
                      req.bodyBytes, sent);
    };
  };
}

}  // namespace stowly::metrics
