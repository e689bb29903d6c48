#include "metrics/metrics.hpp"

#include <gtest/gtest.h>

#include <string>

namespace stowly::metrics {
namespace {

// Each method, route and status class is a series of its own, however
// often it repeats and whichever field two requests differ in.
TEST(RequestMetrics, EachSeriesCountsOnlyItsOwnRequests) {
  Metrics m;
  struct Call {
    const char* method;
    const char* route;
    int status;
  } calls[] = {
      {"GET", "/a", 200}, {"GET", "/a", 204}, {"GET", "/a", 404},  {"POST", "/a", 200},
      {"GE", "T/a", 200}, {"GET", "/b", 200}, {"GET", "/a", 1000}, {"GET", "/a", 201},
  };
  for (auto& c : calls) m.request(c.method, c.route, c.status, 0.001, 0, 0);
  const std::string text = m.scrape();
  for (const char* line : {
           "stowly_http_requests_total{method=\"GET\",route=\"/a\",status=\"2xx\"} 3",
           "stowly_http_requests_total{method=\"GET\",route=\"/a\",status=\"4xx\"} 1",
           "stowly_http_requests_total{method=\"GET\",route=\"/a\",status=\"other\"} 1",
           "stowly_http_requests_total{method=\"POST\",route=\"/a\",status=\"2xx\"} 1",
           "stowly_http_requests_total{method=\"GE\",route=\"T/a\",status=\"2xx\"} 1",
           "stowly_http_requests_total{method=\"GET\",route=\"/b\",status=\"2xx\"} 1",
           "stowly_http_request_duration_seconds_count{route=\"/a\"} 6",
           "stowly_http_request_duration_seconds_count{route=\"/b\"} 1",
       })
    EXPECT_NE(text.find(std::string(line) + "\n"), std::string::npos) << line << "\n" << text;
}

}  // namespace
}  // namespace stowly::metrics
