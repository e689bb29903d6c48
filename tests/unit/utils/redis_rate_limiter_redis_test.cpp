#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <latch>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "main/services.hpp"
#include "metrics/metrics.hpp"
#include "support/app_fixture.hpp"
#include "support/redis_server.hpp"
#include "utils/redis_rate_limiter.hpp"

namespace stowly::utils {
namespace {

using namespace std::chrono_literals;
using Wait = std::optional<std::chrono::seconds>;

// Log lines kept for the test to read.
struct Lines {
  std::mutex mu;
  std::vector<std::string> lines;
  RedisLimiterLink::Log sink() {
    return [this](std::string_view line) {
      std::lock_guard lock(mu);
      lines.emplace_back(line);
    };
  }
  std::vector<std::string> all() {
    std::lock_guard lock(mu);
    return lines;
  }
};

void ignore(std::string_view) {}

// Moves every recorded last event `by` into the past on Redis's clock: the
// scripts measure the time since it as t - PTTL, so raising t does it.
void backdate(const test::RedisServer& redis, std::chrono::milliseconds by) {
  redis.command({"EVAL",
                 "for _, k in ipairs(redis.call('KEYS', 'stowly:limit:*')) do "
                 "redis.call('HINCRBY', k, 't', ARGV[1]) end return 0",
                 "0", std::to_string(by.count())});
}

// Two instances of one site: each its own services and link to Redis, one
// database and one Redis between them.
class SharedLimitersTest : public test::AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    open();
  }
  std::unique_ptr<app::Services> instance() {
    return std::make_unique<app::Services>(
        *store, *settings, app::ServicesEnv{clock, dataRoot(), dir.file("themes"), "", redisServer.tcp()});
  }
  test::RedisServer& redisServer = test::sharedRedis();
};

TEST_F(SharedLimitersTest, TwoInstancesShareEachLimitersCount) {
  set("errorCount", 3);
  set("uploadCount", 4);
  set("uploadMinute", 2);
  auto a = instance();
  auto b = instance();
  ASSERT_EQ(a->limiterBackend(), "redis");
  struct Case {
    const char* name;
    std::unique_ptr<RateLimiter> app::Services::*limiter;
    int limit;
    std::chrono::seconds lockOut;
  };
  const Case cases[] = {
      {"error", &app::Services::errorLimiter, 3, 60s},
      {"upload", &app::Services::uploadLimiter, 4, 120s},
      {"complete", &app::Services::completeLimiter, 10, 60s},
  };
  for (const auto& c : cases) {
    RateLimiter& onA = *((*a).*c.limiter);
    RateLimiter& onB = *((*b).*c.limiter);
    const std::string client = "203.0.113.7";
    for (int i = 0; i < c.limit - 1; ++i) (i % 2 ? onB : onA).add(client);
    EXPECT_EQ(onA.check(client), Wait()) << c.name << ": below the limit on A";
    EXPECT_EQ(onB.check(client), Wait()) << c.name << ": below the limit on B";
    onB.add(client);
    EXPECT_EQ(onA.check(client), Wait(c.lockOut)) << c.name << ": B's last event locks the client out on A";
    EXPECT_EQ(onB.check(client), Wait(c.lockOut)) << c.name;
    EXPECT_EQ(onA.check("203.0.113.8"), Wait()) << c.name << ": another client";

    const std::string key = std::string("stowly:limit:") + c.name + ":" + client;
    EXPECT_EQ(redisServer.command({"HGET", key, "n"}), std::to_string(c.limit)) << c.name;
    // Expires on its own: after the longer of the lock-out and three hours.
    const long long ttl = std::stoll(redisServer.command({"PTTL", key}));
    EXPECT_GT(ttl, std::chrono::milliseconds(IpRateLimiter::kLongIdle).count() - 60'000) << c.name;
    EXPECT_LE(ttl, std::chrono::milliseconds(IpRateLimiter::kLongIdle).count()) << c.name;
  }
}

TEST(RedisRateLimiterTest, SameAnswersAsInMemoryAsTimePasses) {
  // Each step moves both clocks, then does the same on both limiters; Redis
  // must answer what memory answers. Steps stay clear of exact boundaries:
  // Redis's clock also runs while the test does.
  enum Op {
    Add,
    Check,
    Admit,    // and commit when admitted
    Drop,     // admit, then give back
    Hold,     // admit and keep the ticket in flight
    Release,  // give back the oldest ticket held
  };
  struct Step {
    std::chrono::milliseconds advance;
    Op op;
  };
  struct Case {
    const char* name;
    RateLimits limits;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"one failure locks out for a minute, then the count starts from zero",
       {1, 1},
       {{0ms, Check}, {0ms, Add}, {0ms, Check}, {59500ms, Check}, {500ms, Check}, {0ms, Add}, {0ms, Check}}},
      {"the lock-out runs from the last event; refusals do not prolong it",
       {3, 1},
       {{0ms, Add},
        {40s, Add},
        {0ms, Check},
        {40s, Add},
        {0ms, Check},
        {30s, Check},
        {20s, Check},
        {9500ms, Check},
        {500ms, Check},
        {0ms, Add},
        {0ms, Check}}},
      {"the lock-out scales with the minutes", {1, 5}, {{0ms, Add}, {0ms, Check}, {299500ms, Check}, {500ms, Check}}},
      {"no minutes lock nobody out", {1, 0}, {{0ms, Add}, {0ms, Add}, {0ms, Check}, {0ms, Admit}, {0ms, Admit}}},
      {"nonsense limits count as one", {-4, -1}, {{0ms, Add}, {0ms, Check}}},
      {"admissions count; refused ones do not",
       {2, 1},
       {{0ms, Admit}, {10s, Admit}, {0ms, Admit}, {0ms, Check}, {49500ms, Admit}, {500ms, Admit}, {0ms, Check}}},
      {"a dropped admission gives its event back", {1, 1}, {{0ms, Drop}, {0ms, Check}, {0ms, Drop}, {0ms, Admit}}},
      {"events in flight count until given back",
       {2, 1},
       {{0ms, Hold}, {0ms, Admit}, {0ms, Admit}, {0ms, Check}, {0ms, Release}, {0ms, Check}, {0ms, Admit}}},
      {"a late give-back leaves the next run alone",
       {1, 1},
       {{0ms, Hold}, {0ms, Admit}, {60500ms, Admit}, {0ms, Release}, {0ms, Check}}},
  };
  test::RedisServer& redis = test::sharedRedis();
  for (const auto& c : cases) {
    redis.command({"FLUSHALL"});
    ManualClock clock;
    IpRateLimiter memory([&] { return c.limits; }, clock);
    RedisLimiterLink link(redis.unixSocket(), clock, ignore);
    RedisRateLimiter shared(
        "error", [&] { return c.limits; }, link, clock);
    std::vector<RateLimiter::Ticket> heldMemory, heldShared;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      clock.advance(s.advance);
      if (s.advance > 0ms) backdate(redis, s.advance);
      switch (s.op) {
        case Add:
          memory.add("a");
          shared.add("a");
          break;
        case Check:
          EXPECT_EQ(shared.check("a"), memory.check("a")) << c.name << ", step " << i;
          break;
        case Admit:
        case Drop:
        case Hold: {
          auto want = memory.admit("a");
          auto got = shared.admit("a");
          EXPECT_EQ(got.wait, want.wait) << c.name << ", step " << i;
          if (s.op == Admit) {
            want.ticket.commit();
            got.ticket.commit();
          } else if (s.op == Hold) {
            heldMemory.push_back(std::move(want.ticket));
            heldShared.push_back(std::move(got.ticket));
          }
          break;
        }
        case Release:
          heldMemory.front().giveBack();
          heldShared.front().giveBack();
          heldMemory.erase(heldMemory.begin());
          heldShared.erase(heldShared.begin());
          break;
      }
    }
    EXPECT_EQ(link.backend(), "redis") << c.name;
  }
}

TEST(RedisRateLimiterTest, SimultaneousAdmissionsOnTwoInstancesPassOnlyUpToTheLimit) {
  struct Case {
    const char* name;
    int limit;
    int threads;
  };
  const Case cases[] = {{"one a minute", 1, 50}, {"ten a minute", 10, 60}};
  test::RedisServer& redis = test::sharedRedis();
  for (const auto& c : cases) {
    redis.command({"FLUSHALL"});
    ManualClock clock;
    auto limits = [&] { return RateLimits{c.limit, 1}; };
    RedisLimiterLink linkA(redis.unixSocket(), clock, ignore), linkB(redis.tcp(), clock, ignore);
    RedisRateLimiter a("upload", limits, linkA, clock), b("upload", limits, linkB, clock);
    std::vector<RateLimiter::Admission> got(static_cast<size_t>(c.threads));
    std::latch start(c.threads);
    std::vector<std::thread> threads;
    for (int t = 0; t < c.threads; ++t)
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        got[static_cast<size_t>(t)] = (t % 2 ? b : a).admit("203.0.113.9");
      });
    for (auto& t : threads) t.join();
    int passed = 0;
    for (auto& g : got) passed += g ? 1 : 0;
    EXPECT_EQ(passed, c.limit) << c.name;
    for (auto& g : got) g.ticket.commit();
    EXPECT_EQ(redis.command({"HGET", "stowly:limit:upload:203.0.113.9", "n"}), std::to_string(c.limit)) << c.name;
    EXPECT_EQ(linkA.backend(), "redis") << c.name;
    EXPECT_EQ(linkB.backend(), "redis") << c.name;
  }
}

TEST(RedisRateLimiterTest, TwoInstancesShareTheSiteBudgetAndThePrefixLocks) {
  test::RedisServer& redis = test::sharedRedis();
  ManualClock clock;
  struct Instance {
    RedisLimiterLink link;
    std::vector<std::string> locked;
    std::vector<long long> passed;
    RedisRateLimiter limiter;
    Instance(const RedisAddress& address, ManualClock& clock)
        : link(address, clock, ignore),
          limiter(
              "error",
              [] {
                return RateLimits{1, 1};
              },
              link, clock, options()) {}
    SiteOptions options() {
      SiteOptions o;
      o.limits = [] { return SiteLimits{4, 10}; };
      o.locked = [this](const std::string& prefix) { locked.push_back(prefix); };
      o.passed = [this](long long over, const SiteLimits&, const std::string&) { passed.push_back(over); };
      return o;
    }
    bool fail(const std::string& key) {
      auto a = limiter.admit(key);
      if (a) a.ticket.commit();
      return static_cast<bool>(a);
    }
  };
  Instance a(redis.unixSocket(), clock), b(redis.tcp(), clock);

  for (int i = 0; i < 4; ++i) ASSERT_TRUE((i % 2 ? b : a).fail("10.0." + std::to_string(i) + ".1"));
  ASSERT_TRUE(b.limiter.admit("10.0.4.1")) << "a right code past the budget, given back";
  EXPECT_TRUE(a.locked.empty() && b.locked.empty()) << "within the budget";

  ASSERT_TRUE(a.fail("10.0.5.1"));
  ASSERT_TRUE(b.fail("2001:db8:9:1::/64"));
  EXPECT_EQ(a.locked, std::vector<std::string>{"10.0.5.0/24"});
  EXPECT_EQ(b.locked, std::vector<std::string>{"2001:db8:9::/48"});
  EXPECT_EQ(a.passed, std::vector<long long>{1}) << "the first past the budget says so";
  EXPECT_TRUE(b.passed.empty()) << "once for the site, not once an instance";

  struct Case {
    const char* name;
    Instance& on;
    const char* key;
    Wait wait;
  };
  const Case cases[] = {
      {"A's lock on B", b, "10.0.5.200", Wait(3600s)},
      {"B's lock on A", a, "2001:db8:9:ff::/64", Wait(3600s)},
      {"another /24", a, "10.0.6.1", Wait()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.on.limiter.check(c.key), c.wait) << c.name;
    EXPECT_EQ(c.on.limiter.admit(c.key).wait, c.wait) << c.name;
  }
  const long long ttl = std::stoll(redis.command({"PTTL", "stowly:limit:prefix:10.0.5.0/24"}));
  EXPECT_GT(ttl, 3590'000);
  EXPECT_LE(ttl, 3600'000);
  EXPECT_GT(std::stoll(redis.command({"PTTL", "stowly:limit:site:error"})), 0) << "the site's count expires too";
}

class RedisFallbackTest : public ::testing::Test {
 protected:
  test::RedisServer redis{test::RedisServer::Options{"s3cret-pass"}};
  ManualClock clock;
  Lines log;
  RedisLimiterLink link{redis.tcp(), clock, log.sink(), RedisLimiterLink::Options{200ms, 5s}};
  RedisRateLimiter limiter{"error", [] { return RateLimits{3, 1}; }, link, clock};
  metrics::Metrics metrics;

  void SetUp() override {
    metrics::Metrics::Gauges g;
    g.limiterBackend = [this] { return std::string(link.backend()); };
    metrics.setGauges(std::move(g));
  }
  bool gaugeSays(const std::string& backend) {
    return metrics.scrape().find("stowly_limiter_backend{backend=\"" + backend + "\"} 1") != std::string::npos;
  }
};

TEST_F(RedisFallbackTest, FallsBackToMemoryWhileRedisIsDownAndReturnsWhenItIsBack) {
  limiter.add("a");
  limiter.add("a");
  ASSERT_EQ(redis.command({"HGET", "stowly:limit:error:a", "n"}), "2");
  EXPECT_TRUE(gaugeSays("redis"));

  redis.stop();
  EXPECT_EQ(limiter.check("a"), Wait()) << "memory saw the same two events";
  EXPECT_EQ(link.backend(), "memory");
  EXPECT_TRUE(gaugeSays("memory"));
  limiter.add("a");
  EXPECT_EQ(limiter.check("a"), Wait(60s)) << "a client over its limit stays locked out";
  EXPECT_EQ(limiter.check("b"), Wait()) << "other clients go on";
  for (int i = 0; i < 20; ++i) limiter.check("c" + std::to_string(i));

  auto lines = log.all();
  ASSERT_EQ(lines.size(), 1u) << "one line for the whole outage";
  EXPECT_NE(lines[0].find("内存"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("redis://:***@127.0.0.1:"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[0].find("s3cret-pass"), std::string::npos) << lines[0];

  redis.start();  // empty: what it counted before is gone
  clock.advance(4s);
  EXPECT_EQ(limiter.check("a"), Wait(56s)) << "not tried again before its time: memory still answers";
  EXPECT_EQ(link.backend(), "memory");
  clock.advance(1s);
  EXPECT_EQ(limiter.check("a"), Wait()) << "Redis answers again, and it holds no count for a";
  EXPECT_EQ(link.backend(), "redis");
  EXPECT_TRUE(gaugeSays("redis"));
  limiter.add("a");
  EXPECT_EQ(redis.command({"HGET", "stowly:limit:error:a", "n"}), "1");
  lines = log.all();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find("恢复"), std::string::npos) << lines[1];
  EXPECT_EQ(lines[1].find("s3cret-pass"), std::string::npos) << lines[1];
}

TEST_F(RedisFallbackTest, AdmissionsCountedInRedisCarryOverToMemory) {
  for (int i = 0; i < 2; ++i) {
    auto a = limiter.admit("a");
    ASSERT_TRUE(a);
    a.ticket.commit();
  }
  ASSERT_TRUE(limiter.admit("a")) << "dropped: given back on both";
  redis.stop();
  auto third = limiter.admit("a");
  ASSERT_TRUE(third);
  third.ticket.commit();
  EXPECT_EQ(limiter.admit("a").wait, Wait(60s)) << "memory kept the two admitted through Redis";
  EXPECT_EQ(link.backend(), "memory");
}

TEST_F(RedisFallbackTest, StillDownAtTheRetryStaysInMemoryWithoutAnotherLine) {
  redis.stop();
  limiter.add("a");
  clock.advance(5s);
  limiter.add("a");  // the retry, refused again
  limiter.add("a");
  EXPECT_EQ(limiter.check("a"), Wait(60s));
  EXPECT_EQ(link.backend(), "memory");
  EXPECT_EQ(log.all().size(), 1u);
}

TEST(RedisLinkTest, UnusableRedisMeansMemoryFromTheStart) {
  test::RedisServer& redis = test::sharedRedis();
  // A listener that never answers: only the command timeout ends the wait.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor silent(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  RedisAddress mute;
  mute.host = "127.0.0.1";
  mute.port = silent.local_endpoint().port();
  RedisAddress wrongPassword = redis.tcp();
  wrongPassword.password = "not-the-one";
  struct Case {
    const char* name;
    RedisAddress address;
    const char* reason;  // part of the logged line
  };
  const Case cases[] = {
      {"a server that never answers", mute, "Resource temporarily unavailable"},
      {"a password the server does not take", wrongPassword, "AUTH"},
      {"a database the server does not have",
       [&] {
         RedisAddress a = redis.tcp();
         a.db = 100000;
         return a;
       }(),
       "SELECT"},
  };
  for (const auto& c : cases) {
    ManualClock clock;
    Lines log;
    RedisLimiterLink link(c.address, clock, log.sink(), RedisLimiterLink::Options{200ms, 5s});
    link.probe();
    EXPECT_EQ(link.backend(), "memory") << c.name;
    auto lines = log.all();
    ASSERT_EQ(lines.size(), 1u) << c.name;
    EXPECT_NE(lines[0].find(c.reason), std::string::npos) << c.name << ": " << lines[0];
    EXPECT_EQ(lines[0].find("not-the-one"), std::string::npos) << c.name << ": " << lines[0];
    RedisRateLimiter limiter(
        "upload",
        [] {
          return RateLimits{1, 1};
        },
        link, clock);
    limiter.add("x");
    EXPECT_EQ(limiter.check("x"), Wait(60s)) << c.name << ": counted in memory";
  }
}

}  // namespace
}  // namespace stowly::utils
