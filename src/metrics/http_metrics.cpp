#include "metrics/http_metrics.hpp"

#include <chrono>

namespace stowly::metrics {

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
      metrics.request(req.method, req.route.empty() ? "unmatched" : req.route, res.status, seconds, req.bodyBytes,
                      sent);
    };
  };
}

}  // namespace stowly::metrics
