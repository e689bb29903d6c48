/*
 * Runs the health probe and the metrics page over HTTP against a server started for each test, and
 * calls metricsAllowed directly with hand-built requests. The metrics test first causes traffic
 * and then looks for its traces in the page, so the order of its requests decides the expected
 * numbers. The access test needs no server: it hands a peer address, headers and a token checker
 * to the function and compares the verdict.
 */
#include "handlers/health_handler.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "support/app_fixture.hpp"

namespace stowly::handlers {
namespace {

class HealthTest : public test::AppTest {
 protected:
  // The base class sets up first, then the application is opened and served; get() needs the
  // running server for its port.
  void SetUp() override {
    AppTest::SetUp();
    open();
    serve();
  }
  test::HttpResponse get(const std::string& target, const test::Headers& h = {}) {
    return test::request(server->port(), "GET", target, h);
  }
};

TEST_F(HealthTest, HealthzSaysOkOrWhy) {
  auto ok = get("/healthz");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "ok\n");
  // A data root that cannot be written to is unfit.
  std::filesystem::remove_all(dataRoot());
  // With a plain file at that path nothing can be created beneath it, whatever rights the test
  // user has. The folder has to be removed first, as a file cannot take the name of an existing
  // directory.
  test::writeFile(dataRoot(), "a file where the folder should be");
  auto bad = get("/healthz");
  EXPECT_EQ(bad.status, 503);
  EXPECT_NE(bad.body.find("data root not writable"), std::string::npos) << bad.body;
}

TEST_F(HealthTest, MetricsCountWhatHappenedInTheExpositionFormat) {
  std::string ct;
  // Building the form also writes its content type, boundary included, into ct, so it must happen
  // before the request that sends ct.
  const std::string form = test::multipartBody({{"text", "hi", std::nullopt}}, &ct);
  ASSERT_EQ(test::request(server->port(), "POST", "/share/text/", {{"Content-Type", ct}}, form).status, 200);
  // The first wrong code is looked up and fails; the same request again meets the lock. That makes
  // one failed look-up, one refusal by the error limiter and two 4xx answers on this route.
  EXPECT_EQ(test::request(server->port(), "POST", "/share/select/", {{"Content-Type", "application/json"}},
                          R"({"code":"00000"})")
                .status,
            404);
  EXPECT_EQ(test::request(server->port(), "POST", "/share/select/", {{"Content-Type", "application/json"}},
                          R"({"code":"00000"})")
                .status,
            423);
  const std::vector<std::string> expected = {
      "stowly_shares_created_total{kind=\"text\"} 1",
      "stowly_failed_lookups_total 1",
      "stowly_limiter_refusals_total{limiter=\"error\"} 1",
      "stowly_http_requests_total{method=\"POST\",route=\"/share/text/\",status=\"2xx\"} 1",
      "stowly_http_requests_total{method=\"POST\",route=\"/share/select/\",status=\"4xx\"} 2",
  };
  // A request is counted once its answer has gone out, a moment after the
  // client has read it: wait for the last one.
  auto all = [&](const std::string& body) {
    return std::all_of(expected.begin(), expected.end(),
                       [&](const std::string& l) { return body.find(l) != std::string::npos; });
  };
  auto m = get("/metrics");
  // Fetches the page again until each expected line is there or five seconds have passed. A
  // timeout is no failure by itself: the loop ends and the checks below name the missing line.
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
       !all(m.body) && std::chrono::steady_clock::now() < until;)
    m = get("/metrics");
  ASSERT_EQ(m.status, 200);
  EXPECT_EQ(m.header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  for (const auto& line : expected) EXPECT_NE(m.body.find(line), std::string::npos) << line << "\n" << m.body;
  // Searched only up to the label, as the count behind it depends on how fast the request was.
  EXPECT_NE(m.body.find("stowly_http_request_duration_seconds_bucket{route=\"/share/text/\",le=\"0.5\"}"),
            std::string::npos);

  // What Prometheus' own checker says of it.
  if (std::system("command -v promtool >/dev/null 2>&1") != 0) GTEST_SKIP() << "promtool is not installed";
  // Reached only where promtool is installed; the skip returns from the test after the checks
  // above have already run.
  test::writeFile(dir.file("metrics.txt"), m.body);
  // The checker's error output is joined to its standard output, so its complaints end up in the
  // failure message.
  FILE* p = ::popen(("promtool check metrics < '" + dir.file("metrics.txt") + "' 2>&1").c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string said;
  char buf[512];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) said.append(buf, n);
  // The pipe has been read to its end before it is closed. The status is 0 only if the command
  // exited normally with code 0.
  EXPECT_EQ(::pclose(p), 0) << said;
}

TEST(MetricsAccess, OnlyNearbyPeersOrAnAdministrator) {
  ManualClock clock;
  const utils::JWTUtil jwt("key", clock);
  // Signed by the same jwt object that metricsAllowed verifies with, and the clock is not moved in
  // this test.
  const std::string admin = "Bearer " + jwt.CreateToken(json::Object{{"is_admin", true}}, 60);
  struct Case {
    const char* name;
    const char* peer;
    test::Headers headers;
    bool allowed;
  };
  const Case cases[] = {
      {"loopback", "127.0.0.1", {}, true},
      {"private range", "192.168.1.20", {}, true},
      {"unique local v6", "fd12::1", {}, true},
      {"public", "203.0.113.5", {}, false},
      {"public claiming loopback", "203.0.113.5", {{"X-Real-IP", "127.0.0.1"}, {"X-Forwarded-For", "10.0.0.1"}}, false},
      {"public client behind a local proxy", "127.0.0.1", {{"X-Real-IP", "198.51.100.7"}}, false},
      {"public hop in the forwarded chain", "10.0.0.2", {{"X-Forwarded-For", "198.51.100.7, 10.0.0.9"}}, false},
      {"unreadable forwarded address", "127.0.0.1", {{"X-Forwarded-For", "unknown"}}, false},
      {"private client behind a local proxy", "127.0.0.1", {{"X-Real-IP", "192.168.1.30"}}, true},
      {"public client behind a proxy, as administrator",
       "127.0.0.1",
       {{"X-Real-IP", "198.51.100.7"}, {"Authorization", admin}},
       true},
      {"public administrator", "203.0.113.5", {{"Authorization", admin}}, true},
      {"public with a bad token", "203.0.113.5", {{"Authorization", "Bearer x.y.z"}}, false},
  };
  for (const auto& c : cases) {
    http::Request req;
    req.remoteIp = c.peer;
    req.headers = c.headers;
    EXPECT_EQ(metricsAllowed(req, jwt), c.allowed) << c.name;
  }
}

}  // namespace
}  // namespace stowly::handlers
