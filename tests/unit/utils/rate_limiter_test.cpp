#include "utils/rate_limiter.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <latch>
#include <string>
#include <thread>
#include <vector>

namespace stowly::utils {
namespace {

using namespace std::chrono_literals;

TEST(IpRateLimiterTest, OneFailureLocksOutForAMinute) {
  ManualClock clock;
  IpRateLimiter limiter(1, 1, clock);
  EXPECT_TRUE(limiter.CheckIp("10.0.0.1"));
  EXPECT_EQ(limiter.AddIp("10.0.0.1"), 1);
  EXPECT_FALSE(limiter.CheckIp("10.0.0.1"));
  clock.advance(59s + 999ms);
  EXPECT_FALSE(limiter.CheckIp("10.0.0.1"));
  clock.advance(1ms);
  EXPECT_TRUE(limiter.CheckIp("10.0.0.1"));
  // Released addresses start again from zero.
  EXPECT_EQ(limiter.AddIp("10.0.0.1"), 1);
}

TEST(IpRateLimiterTest, QuietTimeRunsFromTheLastEventAndRefusalsDoNotProlongIt) {
  ManualClock clock;
  IpRateLimiter limiter(3, 1, clock);
  EXPECT_EQ(limiter.AddIp("a"), 1);
  clock.advance(40s);
  EXPECT_EQ(limiter.AddIp("a"), 2);
  EXPECT_TRUE(limiter.CheckIp("a"));
  clock.advance(40s);
  EXPECT_EQ(limiter.AddIp("a"), 3);  // the lock-out runs from here
  for (int i = 0; i < 59; ++i) {
    EXPECT_FALSE(limiter.CheckIp("a")) << i << " s after the last event";
    clock.advance(1s);
  }
  clock.advance(999ms);
  EXPECT_FALSE(limiter.CheckIp("a"));
  clock.advance(1ms);
  EXPECT_TRUE(limiter.CheckIp("a"));
}

TEST(IpRateLimiterTest, QuietTimeScalesWithMinutes) {
  ManualClock clock;
  IpRateLimiter limiter(1, 5, clock);
  limiter.AddIp("a");
  clock.advance(299s);
  EXPECT_FALSE(limiter.CheckIp("a"));
  clock.advance(1s);
  EXPECT_TRUE(limiter.CheckIp("a"));
}

TEST(IpRateLimiterTest, AddressesAreCountedIndependently) {
  ManualClock clock;
  IpRateLimiter limiter(2, 1, clock);
  limiter.AddIp("10.0.0.1");
  limiter.AddIp("10.0.0.1");
  EXPECT_FALSE(limiter.CheckIp("10.0.0.1"));
  EXPECT_TRUE(limiter.CheckIp("10.0.0.2"));
  EXPECT_EQ(limiter.AddIp("10.0.0.2"), 1);
  EXPECT_TRUE(limiter.CheckIp("10.0.0.2"));
  EXPECT_TRUE(limiter.CheckIp("::1"));
}

TEST(IpRateLimiterTest, EventsBelowTheLimitAddUpOverAnyTime) {
  ManualClock clock;
  IpRateLimiter limiter(10, 1, clock);
  for (int i = 1; i <= 9; ++i) {
    EXPECT_EQ(limiter.AddIp("a"), i);
    clock.advance(24h);
    EXPECT_TRUE(limiter.CheckIp("a"));
  }
  EXPECT_EQ(limiter.AddIp("a"), 10);
  EXPECT_FALSE(limiter.CheckIp("a"));
}

TEST(IpRateLimiterTest, BoundedTableKeepsLockedOutAddresses) {
  ManualClock clock;
  IpRateLimiter limiter(2, 1, clock, 8);
  limiter.AddIp("locked");
  limiter.AddIp("locked");
  clock.advance(4h);
  limiter.AddIp("locked");  // over its limit and fresh again
  for (int i = 0; i < 200; ++i) {
    limiter.AddIp("flood-" + std::to_string(i));
    ASSERT_LE(limiter.size(), 9u);
  }
  EXPECT_FALSE(limiter.CheckIp("locked"));
}

TEST(IpRateLimiterTest, BoundedTableForgetsNothingWhileUnderItsBound) {
  ManualClock clock;
  IpRateLimiter limiter(3, 1, clock, 50);
  for (int i = 0; i < 50; ++i) {
    limiter.AddIp("ip-" + std::to_string(i));
    clock.advance(24h);
  }
  EXPECT_EQ(limiter.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(limiter.AddIp("ip-" + std::to_string(i)), 2) << i;
}

TEST(IpRateLimiterTest, BoundedTableDropsLongIdleEntriesFirst) {
  ManualClock clock;
  IpRateLimiter limiter(3, 1, clock, 4);
  limiter.AddIp("old");
  clock.advance(IpRateLimiter::kLongIdle);
  for (int i = 0; i < 4; ++i) limiter.AddIp("new-" + std::to_string(i));
  limiter.AddIp("trigger");
  EXPECT_EQ(limiter.AddIp("old"), 1);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(limiter.AddIp("new-" + std::to_string(i)), 2) << i;
}

TEST(IpRateLimiterTest, ConcurrentEventsAreAllCounted) {
  ManualClock clock;
  IpRateLimiter limiter(1000000, 1, clock);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        limiter.CheckIp("shared");
        limiter.AddIp("shared");
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(limiter.AddIp("shared"), 8001);
}

// N threads admit at once for one key and keep their tickets until all have
// asked: exactly as many pass as the limit leaves room for.
TEST(IpRateLimiterTest, SimultaneousAdmissionsPassOnlyUpToTheLimit) {
  struct Case {
    const char* name;
    int limit;
    int counted;  // events already counted
    int threads;
  };
  const Case cases[] = {
      {"one failed look-up a minute", 1, 0, 50},
      {"ten shares a minute", 10, 0, 60},
      {"three left of ten", 10, 7, 40},
      {"none left", 2, 2, 20},
  };
  for (const auto& c : cases) {
    ManualClock clock;
    IpRateLimiter limiter(c.limit, 1, clock);
    for (int i = 0; i < c.counted; ++i) limiter.add("a");
    std::vector<RateLimiter::Admission> got(static_cast<size_t>(c.threads));
    std::latch start(c.threads);
    std::vector<std::thread> threads;
    for (int t = 0; t < c.threads; ++t)
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        got[static_cast<size_t>(t)] = limiter.admit("a");
      });
    for (auto& t : threads) t.join();
    int passed = 0;
    for (auto& a : got) {
      if (a) {
        ++passed;
        a.ticket.commit();
      } else {
        EXPECT_EQ(a.wait, std::chrono::seconds(60)) << c.name;
      }
    }
    EXPECT_EQ(passed, c.limit - c.counted) << c.name;
    EXPECT_EQ(limiter.check("a"), std::chrono::seconds(60)) << c.name;
  }
}

TEST(IpRateLimiterTest, TicketsKeepOrGiveBackTheirEvent) {
  using Wait = std::optional<std::chrono::seconds>;
  ManualClock clock;
  IpRateLimiter limiter(2, 1, clock);
  {
    auto first = limiter.admit("a");
    auto second = limiter.admit("a");
    ASSERT_TRUE(first && second);
    EXPECT_EQ(limiter.admit("a").wait, Wait(60s)) << "events in flight count";
    second.ticket.giveBack();
    clock.advance(10s);
    auto third = limiter.admit("a");
    ASSERT_TRUE(third) << "a given-back event leaves room";
    third.ticket.commit();
    // first is dropped here without commit: given back.
  }
  EXPECT_EQ(limiter.AddIp("a"), 2) << "only the committed one stayed";
  EXPECT_EQ(limiter.check("a"), Wait(60s));
  clock.advance(59s);
  EXPECT_FALSE(limiter.admit("a")) << "the quiet time runs from the last event";
  clock.advance(1s);
  auto next = limiter.admit("a");
  ASSERT_TRUE(next) << "the lock-out is over";

  // A ticket of a run that ended gives nothing back to the next run.
  auto late = std::move(next.ticket);
  limiter.add("a");
  clock.advance(60s);
  auto fresh = limiter.admit("a");
  ASSERT_TRUE(fresh);
  fresh.ticket.commit();
  late.giveBack();
  EXPECT_EQ(limiter.AddIp("a"), 2) << "the new run keeps its event";
}

TEST(IpRateLimiterTest, HeldEventsCountBeyondTheLimitUntilGivenBack) {
  ManualClock clock;
  IpRateLimiter limiter(1, 1, clock);
  auto a = limiter.hold("x");
  auto b = limiter.hold("x");
  EXPECT_FALSE(limiter.CheckIp("x"));
  a.giveBack();
  EXPECT_FALSE(limiter.CheckIp("x")) << "one still held";
  b.giveBack();
  EXPECT_TRUE(limiter.CheckIp("x"));
  EXPECT_EQ(limiter.size(), 0u) << "an address with nothing counted is forgotten";
}

}  // namespace
}  // namespace stowly::utils
