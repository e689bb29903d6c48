// Two real services sharing their rate limits through one Redis, and what
// each shows (log, /metrics) when that Redis goes away.
#include <gtest/gtest.h>

#include <string>

#include "support/http_client.hpp"
#include "support/redis_server.hpp"
#include "support/service_process.hpp"

namespace stowly::test {
namespace {

size_t count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

HttpResponse failedLookUp(const ServiceProcess& svc, const std::string& ip) {
  return request(svc.port(), "GET", "/share/select/?code=99999", {{"X-Real-IP", ip}});
}

TEST(RedisE2E, TwoServicesShareTheLimitAndEachFallsBackAloneWhenRedisGoes) {
  RedisServer redis(RedisServer::Options{"e2e-secret"});
  const std::string url = "redis://:e2e-secret@127.0.0.1:" + std::to_string(redis.port());
  TempDir dirA, dirB;
  ServiceProcess a(dirA.path(), {"STOWLY_ADMIN_PASSWORD=admin-pass-1", "STOWLY_REDIS_URL=" + url});
  ServiceProcess b(dirB.path(), {"STOWLY_ADMIN_PASSWORD=admin-pass-1"},
                   {.args = {"--listen", "127.0.0.1:0", "--redis-url", url}});

  // One failed look-up is the default limit: on A, then refused on B.
  EXPECT_EQ(failedLookUp(a, "10.7.0.1").status, 404);
  auto refused = failedLookUp(b, "10.7.0.1");
  EXPECT_EQ(refused.status, 423);
  EXPECT_EQ(refused.header("Retry-After"), std::optional<std::string>("60"));
  EXPECT_EQ(failedLookUp(b, "10.7.0.2").status, 404) << "another client";
  EXPECT_NE(request(a.port(), "GET", "/metrics").body.find("stowly_limiter_backend{backend=\"redis\"} 1"),
            std::string::npos);

  redis.stop();
  // Each instance alone now: still one failure per client, counted in memory.
  EXPECT_EQ(failedLookUp(a, "10.7.0.3").status, 404);
  EXPECT_EQ(failedLookUp(a, "10.7.0.3").status, 423);
  EXPECT_EQ(failedLookUp(b, "10.7.0.3").status, 404) << "B never saw this client";
  EXPECT_EQ(failedLookUp(a, "10.7.0.4").status, 404);
  const std::string metrics = request(a.port(), "GET", "/metrics").body;
  EXPECT_NE(metrics.find("stowly_limiter_backend{backend=\"memory\"} 1"), std::string::npos) << metrics;
  EXPECT_NE(metrics.find("stowly_limiter_backend{backend=\"redis\"} 0"), std::string::npos) << metrics;

  const std::string log = a.stderrText();
  EXPECT_NE(log.find("限流计数: redis://:***@127.0.0.1:" + std::to_string(redis.port())), std::string::npos) << log;
  EXPECT_EQ(count(log, "限流计数暂用本进程内存"), 1u) << log;
  EXPECT_EQ(log.find("e2e-secret"), std::string::npos) << log;
  EXPECT_EQ(b.stderrText().find("e2e-secret"), std::string::npos);
}

}  // namespace
}  // namespace stowly::test
