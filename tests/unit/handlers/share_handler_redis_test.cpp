// The limiters over HTTP with their counts in Redis: two instances of one
// site behind a balancer, and the answer a locked-out client gets.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/redis_server.hpp"
#include "unit/handlers/handler_fixture.hpp"

namespace stowly::handlers::testing {
namespace {

using namespace std::chrono_literals;

class SharedLimitHandlerTest : public HandlerTest {
 protected:
  // A second instance over the same database, data root and Redis.
  void startSecond() {
    services2 = std::make_unique<app::Services>(*store, *settings,
                                                app::ServicesEnv{clock, dataRoot(), dir.file("themes"), "", redis});
    router2 = std::make_unique<http::Router>();
    app::usePipeline(*router2, *services2, quiet, quiet);
    app::registerRoutes(*router2, *services2);
    server2 = std::make_unique<test::TestServer>(*router2);
  }
  void TearDown() override {
    server2.reset();
    HandlerTest::TearDown();
  }
  Reply on(std::uint16_t port, const std::string& target, const std::string& ip) {
    Reply r;
    r.raw = test::request(port, "GET", target, from(ip), "");
    EXPECT_TRUE(json::parse(r.raw.body, r.body)) << r.raw.body;
    return r;
  }
  Reply shareText(std::uint16_t port, const std::string& ip) {
    std::string ct;
    const std::string body = test::multipartBody(
        {{"text", "t", std::nullopt}, {"expire_value", "1", std::nullopt}, {"expire_style", "day", std::nullopt}}, &ct);
    Reply r;
    r.raw = test::request(port, "POST", "/share/text/", from(ip, {{"Content-Type", ct}}), body);
    EXPECT_TRUE(json::parse(r.raw.body, r.body)) << r.raw.body;
    return r;
  }

  test::RedisServer& redisServer = test::sharedRedis();
  std::unique_ptr<app::Services> services2;
  std::unique_ptr<http::Router> router2;
  std::unique_ptr<test::TestServer> server2;
};

TEST_F(SharedLimitHandlerTest, LockedOutClientGetsTheSameAnswerFromRedisAsFromMemory) {
  auto lockOut = [&](const std::string& ip) {
    EXPECT_EQ(on(server->port(), "/share/select/?code=99999", ip).status(), 404);
    return on(server->port(), "/share/select/?code=99999", ip);
  };
  start();
  const Reply memory = lockOut("10.9.0.1");
  redis = redisServer.tcp();
  start();
  const Reply shared = lockOut("10.9.0.2");
  ASSERT_EQ(redisServer.command({"HGET", "stowly:limit:error:10.9.0.2", "n"}), "1") << "counted in Redis";
  EXPECT_EQ(memory.status(), 423);
  EXPECT_EQ(shared.status(), memory.status());
  EXPECT_EQ(shared.message(), memory.message());
  EXPECT_EQ(memory.raw.header("Retry-After"), std::optional<std::string>("60"));
  EXPECT_EQ(shared.raw.header("Retry-After"), memory.raw.header("Retry-After"));
}

TEST_F(SharedLimitHandlerTest, SharesFromEitherInstanceCountTowardsOneLimit) {
  redis = redisServer.tcp();
  start();
  startSecond();
  // Ten shares a minute by default, spread over both instances.
  for (int i = 0; i < 10; ++i) {
    const auto port = i % 2 ? server2->port() : server->port();
    ASSERT_EQ(shareText(port, "10.9.1.1").status(), 200) << "share " << i;
  }
  EXPECT_EQ(shareText(server->port(), "10.9.1.1").status(), 423);
  EXPECT_EQ(shareText(server2->port(), "10.9.1.1").status(), 423);
  EXPECT_EQ(shareText(server2->port(), "10.9.1.2").status(), 200) << "another client";
}

}  // namespace
}  // namespace stowly::handlers::testing
