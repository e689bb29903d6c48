/*
 * Checks a passphrase from the two places a caller can stand. On a fiber of an io_context loop the
 * check runs elsewhere while the fiber parks, or is refused at once when no check may wait. On a
 * plain thread the caller computes the answer itself. The loop test starts the fiber, turns the
 * loop until the fiber is done, and only then reads the answer.
 */
#include "services/passphrases.hpp"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <optional>
#include <string>

#include "common/parking.hpp"
#include "http/loop_fiber.hpp"
#include "utils/password.hpp"

namespace stowly::services {
namespace {

TEST(PassphraseChecksTest, ALoopTaskParksWhileTheCheckRunsElsewhere) {
  const std::string hash = utils::HashPassword("open sesame", 1000);
  struct Case {
    const char* name;
    size_t waiting;  // checks that may wait
    std::string passphrase;
    std::optional<bool> matches;  // none: refused as busy
  };
  const Case cases[] = {
      {"right", 8, "open sesame", true},
      {"wrong", 8, "open", false},
      {"no room to wait", 0, "open sesame", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PassphraseChecks checks(1, c.waiting);
    boost::asio::io_context loop;
    // Keeps run() from returning while the fiber is parked and the loop has nothing queued. The
    // last callback given to runOnFiber drops it, which lets run() end.
    auto work = boost::asio::make_work_guard(loop);
    auto gate = std::make_shared<http::LoopGate>(loop);
    std::optional<Result<bool>> answer;
    const bool finished = http::runOnFiber(
        gate, [&] { answer = checks.verify(c.passphrase, hash); }, [&] { work.reset(); });
    // Refused at once, or parked: never computed on the loop's thread.
    EXPECT_EQ(finished, !c.matches.has_value());
    // A refused check has already finished its fiber, so only a parked one needs the loop.
    if (!finished) loop.run();
    ASSERT_TRUE(answer);
    if (c.matches) {
      ASSERT_TRUE(answer->ok()) << answer->message();
      // The first star opens the optional, the second the Result inside it.
      EXPECT_EQ(**answer, *c.matches);
    } else {
      ASSERT_FALSE(answer->ok());
      EXPECT_EQ(answer->kind(), ErrorKind::Unavailable);
    }
  }
}

TEST(PassphraseChecksTest, ElsewhereTheCallerComputes) {
  PassphraseChecks checks(1, 0);  // no room to wait: only a parked check would need it
  const std::string hash = passphraseHash("pw");
  // Off a fiber there is nothing to park, so the zero waiting room that refuses a check in the
  // other test plays no part here.
  ASSERT_EQ(parking::current(), nullptr);
  EXPECT_TRUE(checks.verify("pw", hash).value());
  EXPECT_FALSE(checks.verify("pw ", hash).value());
  EXPECT_EQ(passphraseHash(""), "") << "empty is none";
}

}  // namespace
}  // namespace stowly::services
