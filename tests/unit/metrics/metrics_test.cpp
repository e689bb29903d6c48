#include "metrics/metrics.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http/request.hpp"
#include "http/response.hpp"
#include "metrics/http_metrics.hpp"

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

// The method is the client's text: made-up ones share one series, however
// many there are, and only the standard methods (case as sent) have their own.
TEST(RequestMetrics, MadeUpMethodsShareOneSeries) {
  Metrics m;
  const http::Middleware count = RequestMetrics(m);
  for (const char* method : {"GET", "ZZZA", "ZZZB", "get", "PATCH", "GET\n"}) {
    http::Request req;
    req.method = method;
    req.route = "/a";
    http::Response res;
    count(req, res, [] {});
    ASSERT_TRUE(res.afterSend);
    res.afterSend();
  }
  const std::string text = m.scrape();
  for (const char* line : {
           "stowly_http_requests_total{method=\"GET\",route=\"/a\",status=\"2xx\"} 1",
           "stowly_http_requests_total{method=\"PATCH\",route=\"/a\",status=\"2xx\"} 1",
           "stowly_http_requests_total{method=\"other\",route=\"/a\",status=\"2xx\"} 4",
       })
    EXPECT_NE(text.find(std::string(line) + "\n"), std::string::npos) << line << "\n" << text;
  EXPECT_EQ(text.find("ZZZ"), std::string::npos) << text;
  EXPECT_EQ(text.find("method=\"get\""), std::string::npos) << text;
}

// A thread remembers the series it used last: a later Metrics (likely at
// the same address) and other threads still count each request once, in
// their own series.
TEST(RequestMetrics, RememberedSeriesBelongToTheirOwnMetrics) {
  std::optional<Metrics> m;
  for (int round = 1; round <= 3; ++round) {
    m.emplace();
    for (int i = 0; i < round; ++i) m->request("GET", "/a", 200, 0.001, 0, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t)
      threads.emplace_back([&] {
        for (int i = 0; i < 500; ++i) m->request("GET", "/a", 200, 0.001, 0, 0);
      });
    for (auto& t : threads) t.join();
    const std::string line =
        "stowly_http_requests_total{method=\"GET\",route=\"/a\",status=\"2xx\"} " + std::to_string(1000 + round) + "\n";
    const std::string text = m->scrape();
    EXPECT_NE(text.find(line), std::string::npos) << round << "\n" << text;
  }
}

}  // namespace
}  // namespace stowly::metrics
