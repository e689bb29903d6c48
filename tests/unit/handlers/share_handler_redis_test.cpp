// The limiters over HTTP with their counts in Redis: two instances of one
// site behind a balancer, and the answer a locked-out client gets.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "support/redis_server.hpp"
#include "unit/handlers/handler_fixture.hpp"

namespace stowly::handlers::testing {
namespace {

using namespace std::chrono_literals;

// Adds a second instance to the one the base class starts. Each test picks an instance by passing
// its port, and a client by passing an address.
class SharedLimitHandlerTest : public HandlerTest {
 protected:
  // A second instance over the same database, data root and Redis.
  void startSecond() {
    // The services are separate objects, so counts held in memory would not be shared; only Redis
    // joins them. The value of redis is passed on here, so a test sets it before start() and
    // startSecond().
    services2 = std::make_unique<app::Services>(*store, *settings,
                                                app::ServicesEnv{clock, dataRoot(), dir.file("themes"), "", redis});
    router2 = std::make_unique<http::Router>();
    app::usePipeline(*router2, *services2, quiet, quiet);
    app::registerRoutes(*router2, *services2);
    server2 = std::make_unique<test::TestServer>(*router2);
  }
  void TearDown() override {
    // Stops the second server first, so that it takes no requests while the base class tears down.
    server2.reset();
    HandlerTest::TearDown();
  }
  // Refusals must be JSON as well: a body that does not parse fails the test and is printed.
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

  // The same Redis serves all tests here, and each test uses address ranges of its own, so a count
  // left by one does not meet another.
  test::RedisServer& redisServer = test::sharedRedis();
  std::unique_ptr<app::Services> services2;
  std::unique_ptr<http::Router> router2;
  std::unique_ptr<test::TestServer> server2;
};

TEST_F(SharedLimitHandlerTest, LockedOutClientGetsTheSameAnswerFromRedisAsFromMemory) {
  // One failure uses up the limit, so the first request is answered 404 and the second is refused.
  // The reply returned is the refusal.
  auto lockOut = [&](const std::string& ip) {
    EXPECT_EQ(on(server->port(), "/share/select/?code=99999", ip).status(), 404);
    return on(server->port(), "/share/select/?code=99999", ip);
  };
  start();
  const Reply memory = lockOut("10.9.0.1");
  // The first start() ran without Redis; starting again after setting it rebuilds the instance on
  // shared counts.
  redis = redisServer.tcp();
  start();
  const Reply shared = lockOut("10.9.0.2");
  // Shows that the limiter really used Redis. Two requests came in but n is 1: the refused one was
  // not counted.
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
    // Even shares go to the first instance and odd ones to the second, five each. With separate
    // counts neither would be near its limit and the eleventh share would pass.
    const auto port = i % 2 ? server2->port() : server->port();
    ASSERT_EQ(shareText(port, "10.9.1.1").status(), 200) << "share " << i;
  }
  EXPECT_EQ(shareText(server->port(), "10.9.1.1").status(), 423);
  EXPECT_EQ(shareText(server2->port(), "10.9.1.1").status(), 423);
  EXPECT_EQ(shareText(server2->port(), "10.9.1.2").status(), 200) << "another client";
}

TEST_F(SharedLimitHandlerTest, SimultaneousRequestsOnTwoInstancesPassOnlyUpToTheLimit) {
  redis = redisServer.tcp();
  start();
  startSecond();
  // Atomic, because the simultaneous requests all draw their turn from it.
  std::atomic<int> n{0};
  auto port = [&] { return n++ % 2 ? server2->port() : server->port(); };
  struct Case {
    const char* name;
    int requests;
    std::function<Reply()> send;
    std::map<int, int> statuses;
  };
  // The map gives how many replies had each status. Of 50 wrong codes exactly one may be looked
  // up; if checking and counting were separate steps, several could slip through between them.
  const Case cases[] = {
      {"wrong codes: one failed look-up a minute",
       50,
       [&] { return on(port(), "/share/select/?code=99999", "10.9.2.1"); },
       {{404, 1}, {423, 49}}},
      {"text shares: ten a minute", 60, [&] { return shareText(port(), "10.9.2.2"); }, {{200, 10}, {423, 50}}},
  };
  for (const auto& c : cases) EXPECT_EQ(burst(c.requests, c.send), c.statuses) << c.name;
}

TEST_F(SharedLimitHandlerTest, TwoInstancesCountOneSiteBudgetAndShareItsLocks) {
  set("errorSiteCount", 3);
  redis = redisServer.tcp();
  start();
  startSecond();
  const std::string code = shareText(server->port(), "10.9.3.1").detailString("code");
  const std::string pickup = "/share/select/?code=" + code;
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(
        on(i % 2 ? server2->port() : server->port(), "/share/select/?code=99999", "10.9.4" + std::to_string(i) + ".1")
            .status(),
        404);
  ASSERT_EQ(on(server2->port(), "/share/select/?code=99999", "10.9.50.1").status(), 404) << "past the budget";

  struct Case {
    const char* name;
    std::uint16_t port;
    const char* ip;
    int status;
  };
  // These addresses have not failed themselves and they use a right code, so a 423 can only come
  // from the lock on their network.
  const Case cases[] = {
      {"the locked /24 on the other instance", server->port(), "10.9.50.2", 423},
      {"the locked /24 where it was locked", server2->port(), "10.9.50.3", 423},
      {"the next /24", server->port(), "10.9.51.1", 200},
  };
  for (const auto& c : cases) EXPECT_EQ(on(c.port, pickup, c.ip).status(), c.status) << c.name;
  auto escalations = [](app::Services& s) {
    return s.metrics.scrape().find("stowly_lookup_budget_escalations_total 1") != std::string::npos;
  };
  // The metrics belong to each instance even though the locks are shared; the fourth failure went
  // to the second one.
  EXPECT_TRUE(escalations(*services2)) << "counted where the prefix was locked";
  EXPECT_FALSE(escalations(*services));
}

// What the benchmark of several instances pays per look-up.
TEST_F(SharedLimitHandlerTest, RoundTripsToRedisPerLookUp) {
  redis = redisServer.tcp();
  start();
  const std::string code = shareText(server->port(), "10.9.6.1").detailString("code");
  // Scripts run by their digest once the server knows them.
  ASSERT_EQ(on(server->port(), "/share/select/?code=99999", "10.9.6.2").status(), 404);
  // Clearing the statistics right before the request leaves only its own script calls to count.
  auto scriptCalls = [&](const std::string& target, const std::string& ip, int status) {
    redisServer.command({"CONFIG", "RESETSTAT"});
    EXPECT_EQ(on(server->port(), target, ip).status(), status) << target;
    const std::string stats = redisServer.command({"INFO", "commandstats"});
    int calls = 0;
    // Adds up both ways of running a script; a name missing from the statistics counts as zero.
    // The number is read up to the first character that is no digit.
    for (const char* name : {"cmdstat_evalsha:calls=", "cmdstat_eval:calls="})
      if (auto at = stats.find(name); at != std::string::npos) calls += std::stoi(stats.substr(at + strlen(name)));
    return calls;
  };
  struct Case {
    const char* name;
    std::string target;
    const char* ip;
    int status;
    int roundTrips;
  };
  // The order matters: the second row is refused because the first has just locked the same
  // address. A right code costs two calls, as the look-up is counted first and taken back once it
  // succeeds.
  const Case cases[] = {
      {"a failed look-up", "/share/select/?code=99999", "10.9.6.3", 404, 1},
      {"a refused one", "/share/select/?code=99999", "10.9.6.3", 423, 1},
      {"a right code: admitted, then given back", "/share/select/?code=" + code, "10.9.6.4", 200, 2},
  };
  for (const auto& c : cases) EXPECT_EQ(scriptCalls(c.target, c.ip, c.status), c.roundTrips) << c.name;
}

}  // namespace
}  // namespace stowly::handlers::testing
