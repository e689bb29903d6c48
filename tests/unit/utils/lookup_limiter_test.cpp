/*
 * Tests the limits on failed look-ups across many addresses. networkPrefix maps an address to its
 * network, SiteBudget counts failures over a sliding window and holds the locks on prefixes, and
 * LookupLimiter joins both behind check and admit. Time comes from a manual clock, so windows and
 * locks end at exact moments. The fixture's callbacks record which prefixes were locked and when
 * the budget was reported as passed.
 */
#include "utils/lookup_limiter.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace stowly::utils {
namespace {

using namespace std::chrono_literals;
using Wait = std::optional<std::chrono::seconds>;

TEST(NetworkPrefixTest, KeysToTheirNetworks) {
  struct Case {
    const char* key;
    const char* prefix;
  };
  // IPv4 keeps three octets and IPv6 three groups, whether or not the key already carries a
  // length. An IPv4 address mapped into IPv6 is treated as IPv4, so both spellings share one
  // network. Text that is no address comes back unchanged.
  const Case cases[] = {
      {"203.0.113.7", "203.0.113.0/24"},
      {"203.0.113.0", "203.0.113.0/24"},
      {"10.255.255.255", "10.255.255.0/24"},
      {"2001:db8:1:2::/64", "2001:db8:1::/48"},
      {"2001:db8:1:ffff:1:2:3:4", "2001:db8:1::/48"},
      {"2001:db8::/64", "2001:db8::/48"},
      {"::ffff:198.51.100.9", "198.51.100.0/24"},
      {"::1", "::/48"},
      {"not an address", "not an address"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(networkPrefix(c.key), c.prefix) << c.key;
}

TEST(SiteBudgetTest, EstimateWeighsTheLastBucketByWhatTheWindowStillCovers) {
  // The estimate is this bucket's count plus the last one's, scaled by the share of it the window
  // still covers. With 10 before and 300 of 600 seconds gone, 6 new failures give 5 + 6 = 11, one
  // over the budget of 10; 5 new ones give exactly 10.
  struct Case {
    const char* name;
    int lastBucket;                   // failures counted in the bucket before
    std::chrono::seconds intoBucket;  // how far into the current one
    int thisBucket;                   // failures counted now, the last of them read
    long long over;                   // what the last count says
  };
  // A budget of 10 in 10 minutes.
  const Case cases[] = {
      {"all in this bucket: the eleventh passes", 0, 1s, 11, 1},   {"the tenth is within", 0, 1s, 10, 0},
      {"the last bucket, just ended, counts whole", 10, 0s, 1, 1}, {"half of it still covered", 10, 300s, 6, 1},
      {"half of it still covered, one fewer", 10, 300s, 5, 0},     {"nearly uncovered", 10, 599s, 10, 0},
  };
  for (const auto& c : cases) {
    ManualClock clock;
    SiteBudget site([] { return SiteLimits{10, 10}; }, clock);
    // To the start of a bucket.
    const auto window = std::chrono::nanoseconds(10min).count();
    // Buckets start at multiples of the window on the monotonic clock. The step is the rest of the
    // current one, or a full window when already at a start, so that intoBucket below is exact.
    clock.advance(std::chrono::nanoseconds(window - clock.monotonic().time_since_epoch().count() % window));
    for (int i = 0; i < c.lastBucket; ++i) site.count();
    // Ten minutes lead to the start of the next bucket, which makes the failures counted so far
    // the "last bucket".
    clock.advance(10min + c.intoBucket);
    std::optional<SiteBudget::Counted> last;
    for (int i = 0; i < c.thisBucket; ++i) last = site.count();
    ASSERT_TRUE(last) << c.name;
    EXPECT_EQ(last->over, c.over) << c.name;
  }
}

TEST(SiteBudgetTest, OffAndOldBuckets) {
  ManualClock clock;
  SiteLimits limits{2, 1};
  // The limits are captured by reference and asked for again on later counts, which is why setting
  // the count to 0 below takes effect without a new object.
  SiteBudget site([&] { return limits; }, clock);
  ASSERT_TRUE(site.count());
  EXPECT_EQ(site.count()->over, 0);
  EXPECT_EQ(site.count()->over, 1);
  clock.advance(2min);
  // One failure against a budget of 2 is 1 - 2 = -1. After two windows even the neighbouring
  // bucket is empty, so nothing is carried over.
  EXPECT_EQ(site.count()->over, -1) << "two windows on, nothing of before is left";
  limits.count = 0;
  EXPECT_FALSE(site.count()) << "a budget of 0 is none";
}

TEST(SiteBudgetTest, LocksLastAnHourAndAreNotProlonged) {
  ManualClock clock;
  SiteBudget site([] { return SiteLimits{}; }, clock);
  EXPECT_TRUE(site.lock("10.1.2.0/24"));
  EXPECT_EQ(site.locked("10.1.2.0/24"), Wait(3600s));
  EXPECT_EQ(site.locked("10.1.3.0/24"), Wait());
  clock.advance(30min);
  // A repeated lock returns false and leaves the end where it was, hence 1800 seconds left and not
  // 3600.
  EXPECT_FALSE(site.lock("10.1.2.0/24")) << "already locked";
  EXPECT_EQ(site.locked("10.1.2.0/24"), Wait(1800s));
  clock.advance(30min);
  // The lock is over at exactly 3600 seconds, and the same prefix can then be locked anew.
  EXPECT_EQ(site.locked("10.1.2.0/24"), Wait());
  EXPECT_TRUE(site.lock("10.1.2.0/24")) << "a new lock";
  // True the first time a number is given, false when it is repeated, and true again for the next
  // number.
  EXPECT_TRUE(site.firstPast(7));
  EXPECT_FALSE(site.firstPast(7));
  EXPECT_TRUE(site.firstPast(8));
}

TEST(SiteBudgetTest, EndedLocksAreSweptAsTheTableGrows) {
  ManualClock clock;
  SiteBudget site([] { return SiteLimits{}; }, clock);
  for (int i = 0; i < 1000; ++i) site.lock("old-" + std::to_string(i));
  // Ends all 1000 old locks at once. With no sweep the table would reach 2100 entries; staying
  // below 1500 means that at least 601 ended ones were dropped while the new ones were added.
  clock.advance(kPrefixLockTime);
  for (int i = 0; i < 1100; ++i) site.lock("new-" + std::to_string(i));
  EXPECT_LT(site.lockedPrefixes(), 1500u);
  EXPECT_EQ(site.locked("new-0"), Wait(3600s)) << "running locks are kept";
}

// Failed look-ups from many addresses, seen by the limiter in this process.
class LookupLimiterTest : public ::testing::Test {
 protected:
  ManualClock clock;
  std::vector<std::string> locked;
  std::vector<std::pair<long long, std::string>> passed;
  // Has to come last: its initialiser uses the clock and calls options(), whose callbacks write to
  // the two vectors above.
  LookupLimiter limiter{[] { return RateLimits{1, 1}; }, options(), clock};

  SiteOptions options() {
    SiteOptions o;
    // Five failures in ten minutes for all addresses together, separate from the limit on a single
    // address given to the limiter.
    o.limits = [] { return SiteLimits{5, 10}; };
    o.locked = [this](const std::string& prefix) { locked.push_back(prefix); };
    o.passed = [this](long long over, const SiteLimits&, const std::string& prefix) {
      passed.emplace_back(over, prefix);
    };
    return o;
  }
  // A look-up that fails; false when it was refused.
  bool fail(const std::string& key) {
    auto a = limiter.admit(key);
    // Only a committed ticket counts as a failure. A look-up that succeeds lets its ticket go
    // without committing.
    if (a) a.ticket.commit();
    return static_cast<bool>(a);
  }
};

TEST_F(LookupLimiterTest, FailuresPastTheBudgetLockTheirPrefixes) {
  // Five different /24 networks use up the budget exactly, and no address fails twice, so the
  // limit on single addresses stays out of the way.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(fail("10.0." + std::to_string(i) + ".1"));
  EXPECT_TRUE(locked.empty()) << "within the budget";

  // A right code past the budget is served and locks nothing.
  {
    auto a = limiter.admit("10.9.0.1");
    ASSERT_TRUE(a);
  }
  EXPECT_TRUE(locked.empty());

  // The sixth failure is 6 - 5 = 1 over: it locks its prefix and is reported once. The seventh
  // locks its own prefix too, but brings no second report in the same window.
  ASSERT_TRUE(fail("10.7.0.1"));
  ASSERT_TRUE(fail("2001:db8:5:1::/64"));
  EXPECT_EQ(locked, (std::vector<std::string>{"10.7.0.0/24", "2001:db8:5::/48"}));
  ASSERT_EQ(passed.size(), 1u) << "one line a window";
  EXPECT_EQ(passed[0], std::make_pair(1LL, std::string("10.7.0.0/24")));

  struct Case {
    const char* key;
    Wait wait;
  };
  // The first two keys never failed themselves and are refused only for sharing a locked /24 or
  // /48. The other two lie in the neighbouring networks and stay free.
  const Case cases[] = {
      {"10.7.0.200", Wait(3600s)},
      {"2001:db8:5:ffff::/64", Wait(3600s)},
      {"10.7.1.1", Wait()},
      {"2001:db8:6:1::/64", Wait()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(limiter.check(c.key), c.wait) << c.key;
    auto a = limiter.admit(c.key);
    EXPECT_EQ(a.wait, c.wait) << c.key << ": a right code too";
  }
  EXPECT_EQ(limiter.check("10.7.0.1"), Wait(3600s)) << "the prefix's lock is the longer wait";

  // One second before the end the wait is still 1 s; at the full lock time it is gone for check
  // and admit alike.
  clock.advance(kPrefixLockTime - 1s);
  EXPECT_EQ(limiter.check("10.7.0.200"), Wait(1s));
  clock.advance(1s);
  EXPECT_EQ(limiter.check("10.7.0.200"), Wait());
  EXPECT_TRUE(limiter.admit("2001:db8:5:ffff::/64"));
}

}  // namespace
}  // namespace stowly::utils
