/*
 * Checks how the command line and the environment become one Options value, and how bad input is
 * refused. Rows of arguments and NAME=value entries go through the local parse helper into
 * parseOptions; accepted rows are compared with the defaults plus the changes the row names,
 * refused ones by a fragment of their message. Flags win over variables, and variables over
 * defaults. The real environment is never consulted by the helper, since each row brings its own
 * entries.
 */
#include "main/options.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace stowly::app {
namespace {

using namespace std::chrono_literals;

// Builds the argument array that main would get, with the program name first and a null after the
// last entry. The name goes in before the pointers are taken, because an insert moves the strings
// and would leave earlier c_str() pointers dangling.
Result<Options> parse(std::vector<std::string> args, const std::vector<std::string>& env = {}) {
  args.insert(args.begin(), "stowly");
  std::vector<const char*> argv;
  for (const auto& a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  // The count comes from args, not argv, so the closing null is not counted as an argument.
  return parseOptions(static_cast<int>(args.size()), argv.data(), env);
}

// Compares field by field, so a new option has to be added here too; without that, a row that sets
// it by mistake would still pass. The row's name goes into each failure, as all rows share these
// lines.
void expectSame(const Options& got, const Options& want, const std::string& row) {
  EXPECT_EQ(got.listen, want.listen) << row;
  EXPECT_EQ(got.dataDir, want.dataDir) << row;
  EXPECT_EQ(got.themesDir, want.themesDir) << row;
  EXPECT_EQ(got.secretFile, want.secretFile) << row;
  // The password is added to the redacted form so that a wrong one fails the comparison. No Redis
  // address gives an empty string, which differs from any address that is set.
  auto redis = [](const Options& o) { return o.redis ? o.redis->redacted() + " password=" + o.redis->password : ""; };
  EXPECT_EQ(redis(got), redis(want)) << row;
  EXPECT_EQ(got.server.headerTimeout, want.server.headerTimeout) << row;
  EXPECT_EQ(got.server.bodyIdleTimeout, want.server.bodyIdleTimeout) << row;
  EXPECT_EQ(got.server.keepAliveTimeout, want.server.keepAliveTimeout) << row;
  EXPECT_EQ(got.server.sendIdleTimeout, want.server.sendIdleTimeout) << row;
  EXPECT_EQ(got.server.maxConnections, want.server.maxConnections) << row;
  EXPECT_EQ(got.server.bodyMinRate, want.server.bodyMinRate) << row;
  EXPECT_EQ(got.server.bodyMinRateGrace, want.server.bodyMinRateGrace) << row;
  EXPECT_EQ(got.server.maxBodiesPerClient, want.server.maxBodiesPerClient) << row;
  EXPECT_TRUE(got.minFreeSpace == want.minFreeSpace) << row;
  EXPECT_EQ(got.help, want.help) << row;
  EXPECT_EQ(got.version, want.version) << row;
}

TEST(OptionsTest, AcceptedFormsAndWhereEachValueComesFrom) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    // Names only what the row changes; every field it leaves alone is thereby checked to have kept
    // its default.
    std::function<void(Options&)> expect;  // applied to the defaults
  };
  const Case cases[] = {
      {"nothing given: every address on 29344, ./data, ./themes", {}, {}, [](Options&) {}},
      {"IPv4 and port",
       {"--listen", "127.0.0.1:8080"},
       {},
       [](Options& o) {
         // The assignment replaces the default list, so a given address is used instead of the
         // standard one, not next to it.
         o.listen = {{"127.0.0.1", 8080}};
       }},
      {"bracketed IPv6",
       {"--listen", "[::1]:80"},
       {},
       [](Options& o) {
         o.listen = {{"::1", 80}};
       }},
      {"port alone means every address",
       {"--listen", ":9000"},
       {},
       [](Options& o) {
         // With no host before the colon, the address becomes the IPv6 wildcard.
         o.listen = {{"::", 9000}};
       }},
      {"port 0 asks for a free port",
       {"--listen=0.0.0.0:0"},
       {},
       [](Options& o) {
         // This row also covers the form with '=' in place of a separate argument.
         o.listen = {{"0.0.0.0", 0}};
       }},
      {"repeated --listen keeps each, in order",
       {"--listen", "127.0.0.1:1", "--listen", "[::1]:2"},
       {},
       [](Options& o) {
         o.listen = {{"127.0.0.1", 1}, {"::1", 2}};
       }},
      {"IPv6 written long is kept in its short form",
       {"--listen", "[0:0:0:0:0:0:0:1]:5"},
       {},
       [](Options& o) {
         // Addresses are compared as text, so the long spelling has to be brought to its short
         // form during parsing.
         o.listen = {{"::1", 5}};
       }},
      {"--data moves the themes below it",
       {"--data", "/srv/stowly"},
       {},
       [](Options& o) {
         o.dataDir = "/srv/stowly";
         // The themes folder follows the data folder when it is not given itself, so rows that
         // change one without naming the other expect both to change.
         o.themesDir = "/srv/stowly/themes";
       }},
      {"--themes wins over the folder --data implies",
       {"--data", "/srv/stowly", "--themes", "/opt/themes"},
       {},
       [](Options& o) {
         o.dataDir = "/srv/stowly";
         o.themesDir = "/opt/themes";
       }},
      {"every timeout and the connection cap",
       {"--header-timeout", "5", "--body-timeout", "6", "--keepalive-timeout", "7", "--send-timeout", "86400",
        "--max-connections", "100", "--secret-file", "/k"},
       {},
       [](Options& o) {
         o.server.headerTimeout = 5s;
         o.server.bodyIdleTimeout = 6s;
         o.server.keepAliveTimeout = 7s;
         // 86400 seconds, one day, is the longest timeout accepted; the refusals below try 86401.
         o.server.sendIdleTimeout = 86400s;
         o.server.maxConnections = 100;
         o.secretFile = "/k";
       }},
      {"environment fills every flag",
       {},
       {"STOWLY_LISTEN=127.0.0.1:81, [::1]:82\t:83", "STOWLY_DATA=/var/lib/stowly", "STOWLY_SECRET_FILE=/etc/k",
        "STOWLY_HEADER_TIMEOUT=11", "STOWLY_BODY_TIMEOUT=12", "STOWLY_KEEPALIVE_TIMEOUT=13", "STOWLY_SEND_TIMEOUT=14",
        "STOWLY_MAX_CONNECTIONS=15"},
       [](Options& o) {
         // One variable holds the whole list. Here a comma with a space and then a tab separate
         // the entries, and :83 means every address just as it does on the command line.
         o.listen = {{"127.0.0.1", 81}, {"::1", 82}, {"::", 83}};
         o.dataDir = "/var/lib/stowly";
         o.themesDir = "/var/lib/stowly/themes";
         o.secretFile = "/etc/k";
         o.server.headerTimeout = 11s;
         o.server.bodyIdleTimeout = 12s;
         o.server.keepAliveTimeout = 13s;
         o.server.sendIdleTimeout = 14s;
         o.server.maxConnections = 15;
       }},
      {"the body limits, 0 turning each off",
       {"--body-min-rate", "0", "--body-min-rate-grace", "10", "--max-bodies-per-client", "0"},
       {},
       [](Options& o) {
         // Zero is valid for the rate and for the bodies per client, but not for the grace period,
         // which is at least one second.
         o.server.bodyMinRate = 0;
         o.server.bodyMinRateGrace = 10s;
         o.server.maxBodiesPerClient = 0;
       }},
      {"the body limits from the environment",
       {},
       {"STOWLY_BODY_MIN_RATE=4096", "STOWLY_BODY_MIN_RATE_GRACE=5", "STOWLY_MAX_BODIES_PER_CLIENT=32"},
       [](Options& o) {
         o.server.bodyMinRate = 4096;
         o.server.bodyMinRateGrace = 5s;
         o.server.maxBodiesPerClient = 32;
       }},
      {"STOWLY_THEMES alone", {}, {"STOWLY_THEMES=/t"}, [](Options& o) { o.themesDir = "/t"; }},
      {"an empty STOWLY_LISTEN leaves the default", {}, {"STOWLY_LISTEN= , "}, [](Options&) {}},
      {"empty variables count as unset",
       {},
       {"STOWLY_DATA=", "STOWLY_THEMES=", "STOWLY_HEADER_TIMEOUT=", "STOWLY_MAX_CONNECTIONS="},
       [](Options&) {}},
      {"the command line wins over the environment",
       {"--listen", "127.0.0.1:1", "--data", "cli", "--header-timeout", "9", "--max-connections", "3"},
       {"STOWLY_LISTEN=127.0.0.1:2 127.0.0.1:3", "STOWLY_DATA=env", "STOWLY_HEADER_TIMEOUT=8",
        "STOWLY_MAX_CONNECTIONS=4"},
       [](Options& o) {
         // The flag replaces the variable's list and does not add to it: one address remains, not
         // three.
         o.listen = {{"127.0.0.1", 1}};
         o.dataDir = "cli";
         // Derived from the data folder that won. Working it out from the variable first would
         // give env/themes.
         o.themesDir = "cli/themes";
         o.server.headerTimeout = 9s;
         o.server.maxConnections = 3;
       }},
      {"a bad variable is never read when the flag is given",
       {"--header-timeout", "5"},
       {"STOWLY_HEADER_TIMEOUT=abc"},
       [](Options& o) { o.server.headerTimeout = 5s; }},
      {"other variables and entries without '=' are ignored",
       {},
       {"PATH=/usr/bin", "STOWLY_ADMIN_PASSWORD=x", "STOWLY_LISTEN", "LISTEN=127.0.0.1:1", "stowly_data=/x"},
       [](Options&) {}},
      {"--help and --version", {"--help", "--version"}, {}, [](Options& o) { o.help = o.version = true; }},
      {"--redis-url over TCP with a password and a database",
       {"--redis-url", "redis://:pw@10.0.0.9:6380/1"},
       {},
       [](Options& o) { o.redis = utils::RedisAddress{"10.0.0.9", 6380, "", "", "pw", 1}; }},
      {"STOWLY_REDIS_URL on a Unix socket",
       {},
       {"STOWLY_REDIS_URL=unix:///run/redis/redis-server.sock"},
       [](Options& o) { o.redis = utils::RedisAddress{"", 6379, "/run/redis/redis-server.sock", "", "", 0}; }},
      {"STOWLY_MIN_FREE_SPACE",
       {},
       {"STOWLY_MIN_FREE_SPACE=5%"},
       [](Options& o) { o.minFreeSpace = services::SpaceFloor::percent(5); }},
      {"--redis-url wins over STOWLY_REDIS_URL",
       {"--redis-url=redis://cli"},
       {"STOWLY_REDIS_URL=redis://env"},
       [](Options& o) { o.redis = utils::RedisAddress{"cli", 6379, "", "", "", 0}; }},
  };
  // A refused row is reported and skipped, so one failure neither hides the rows after it nor
  // reads a value that is not there.
  for (const auto& c : cases) {
    auto got = parse(c.args, c.env);
    if (!got.ok()) {
      ADD_FAILURE() << c.name << ": " << got.message();
      continue;
    }
    // Starts from fresh defaults for each row, so no row sees the changes of another.
    Options want;
    c.expect(want);
    expectSame(*got, want, c.name);
  }
}

// Each row is wrong in one way that its reason names, and passes only if the message contains that
// reason, fits on one line and repeats no password.
TEST(OptionsTest, RefusalsGiveOneLineNamingTheFault) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    const char* reason;  // part of the message
  };
  // A bad variable is reported under the name of its flag: STOWLY_KEEPALIVE_TIMEOUT=-5 is answered
  // with --keepalive-timeout. Where two things are wrong, the order of the checks decides:
  // host:99999 is refused for its port, although host is not an IP address either.
  const Case cases[] = {
      {"a flag the service does not know", {"--port", "80"}, {}, "unrecognised option '--port'"},
      {"a short flag", {"-l", "127.0.0.1:80"}, {}, "unrecognised option '-l'"},
      {"an abbreviated flag", {"--list", "127.0.0.1:80"}, {}, "unrecognised option '--list'"},
      {"a stray word", {"serve"}, {}, "too many positional options"},
      {"a stray word after the flags", {"--data", "d", "extra"}, {}, "too many positional options"},
      {"--listen without its value", {"--listen"}, {}, "the required argument for option '--listen' is missing"},
      {"an address without a port", {"--listen", "1.2.3.4"}, {}, "port is not a number from 0 to 65535"},
      {"a port past 65535", {"--listen", "host:99999"}, {}, "port is not a number from 0 to 65535"},
      {"a port that is no number", {"--listen", "127.0.0.1:http"}, {}, "port is not a number from 0 to 65535"},
      {"an empty port", {"--listen", "127.0.0.1:"}, {}, "port is not a number from 0 to 65535"},
      {"an IPv6 address left open", {"--listen", "[::1"}, {}, "unclosed IPv6 address"},
      {"a bracketed address without its port", {"--listen", "[::1]"}, {}, "no port after the IPv6 address"},
      {"IPv6 without brackets", {"--listen", "::1:80"}, {}, "an IPv6 address needs brackets"},
      {"a name: names are never resolved", {"--listen", "localhost:80"}, {}, "not an IP address"},
      {"a bad address from the environment", {}, {"STOWLY_LISTEN=localhost:80"}, "not an IP address"},
      {"no timeout at all", {"--header-timeout", "0"}, {}, "--header-timeout: expected whole seconds from 1 to 86400"},
      {"a timeout in words", {"--header-timeout", "abc"}, {}, "--header-timeout: expected whole seconds"},
      {"a timeout past a day", {"--send-timeout", "86401"}, {}, "--send-timeout: expected whole seconds"},
      {"a fraction of a second", {"--body-timeout", "1.5"}, {}, "--body-timeout: expected whole seconds"},
      {"a bad timeout from the environment", {}, {"STOWLY_KEEPALIVE_TIMEOUT=-5"}, "--keepalive-timeout: expected"},
      {"a negative connection cap", {"--max-connections", "-1"}, {}, "--max-connections: expected a number from 1"},
      {"no connection at all", {"--max-connections=0"}, {}, "--max-connections: expected a number from 1"},
      {"a negative rate", {"--body-min-rate", "-1"}, {}, "--body-min-rate: expected bytes a second"},
      {"a rate in words", {"--body-min-rate", "1k"}, {}, "--body-min-rate: expected bytes a second"},
      {"no grace at all", {"--body-min-rate-grace", "0"}, {}, "--body-min-rate-grace: expected whole seconds"},
      {"a negative body count", {"--max-bodies-per-client", "-2"}, {}, "--max-bodies-per-client: expected a number"},
      {"an empty data folder", {"--data", ""}, {}, "--data: the folder name is empty"},
      {"an empty data folder with '='", {"--data="}, {}, "the argument for option '--data' should follow"},
      {"an empty themes folder", {"--themes", ""}, {}, "--themes: the folder name is empty"},
      {"--data twice", {"--data", "a", "--data", "b"}, {}, "'--data' cannot be specified more than once"},
      {"a Redis URL of another scheme, its password unrepeated",
       {"--redis-url", "http://:hunter2@cache"},
       {},
       "--redis-url: Redis URL: expected redis:// or unix://"},
      {"a bad Redis URL from the environment",
       {},
       {"STOWLY_REDIS_URL=redis://:hunter2@cache:0"},
       "--redis-url: Redis URL: the port is not a number"},
      {"a free-space floor in words", {"--min-free-space", "lots"}, {}, "--min-free-space: expected bytes"},
      {"a bad floor from the environment", {}, {"STOWLY_MIN_FREE_SPACE=-1G"}, "--min-free-space: expected bytes"},
  };
  for (const auto& c : cases) {
    auto got = parse(c.args, c.env);
    if (got.ok()) {
      ADD_FAILURE() << c.name << ": accepted";
      continue;
    }
    // Looks for a fragment, so the wording around it may change without touching the table.
    EXPECT_NE(got.message().find(c.reason), std::string::npos) << c.name << ": " << got.message();
    EXPECT_EQ(got.message().find('\n'), std::string::npos) << c.name << ": " << got.message();
    // The Redis rows carry hunter2 as their password; the message has to explain the fault without
    // quoting the URL in full.
    EXPECT_EQ(got.message().find("hunter2"), std::string::npos) << c.name << ": " << got.message();
  }
}

// Sizes are whole numbers with an optional K, M, G or T in either case for K, in steps of 1024. A
// percentage may have a fraction, needs a digit before the point and has to stay below 100.
TEST(OptionsTest, MinFreeSpaceTakesBytesUnitsOrAShareOfTheDisk) {
  constexpr std::int64_t kGiB = std::int64_t{1} << 30;
  // A disk of 100 GiB keeps the shares easy to check: 10% is 10 GiB, and 2.5% is a fortieth of the
  // disk.
  constexpr std::int64_t kDisk = 100 * kGiB;
  struct Case {
    const char* text;
    // Zero and none are different outcomes: 0, 0G and 0% are accepted and ask for no free space,
    // while none means the text is refused.
    std::optional<std::int64_t> floor;  // on a disk of 100 GiB; none: refused
  };
  // The last rows sit on the edge of 64 bits. INT64_MAX itself is accepted and one more is
  // refused; 8388608T is 2^23 times 2^40, which is 2^63 and so also one too many. The
  // multiplication by the unit therefore has to be checked for overflow, not just the digits.
  const Case cases[] = {
      {"0", 0},
      {"1073741824", kGiB},
      {"512K", 512LL << 10},
      {"512k", 512LL << 10},
      {"300M", 300LL << 20},
      {"2G", 2 * kGiB},
      {"1T", kGiB << 10},
      {"0G", 0},
      {"10%", 10 * kGiB},
      {"2.5%", kDisk / 40},
      {"0%", 0},
      {"100%", std::nullopt},
      {"150%", std::nullopt},
      {"%", std::nullopt},
      {".5%", std::nullopt},
      {"1.2.3%", std::nullopt},
      {"", std::nullopt},
      {"G", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {"1 G", std::nullopt},
      {"1GB", std::nullopt},
      {"1.5G", std::nullopt},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", std::nullopt},
      {"8388608T", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = parse({"--min-free-space", c.text});
    // Stops the test at the first mismatch, unlike the loops above. This also guards the next
    // step, which reads c.floor and may do so only when the row expects a value.
    ASSERT_EQ(got.ok(), c.floor.has_value()) << (got.ok() ? "accepted" : got.message());
    if (got.ok()) {
      // A setting becomes a number of bytes only for a given disk size. Plain sizes come out the
      // same on any disk, percentages scale with it.
      EXPECT_EQ(got->minFreeSpace.on(kDisk), *c.floor);
    }
  }
  // Unset: the larger of a tenth of the disk and 1 GiB.
  auto standard = parse({});
  ASSERT_TRUE(standard.ok());
  // A tenth of 100 GiB is 10 GiB, more than 1 GiB, so the tenth counts.
  EXPECT_EQ(standard->minFreeSpace.on(kDisk), 10 * kGiB);
  // A tenth of 4 GiB is about 0.4 GiB, so the fixed 1 GiB takes over. The two meet at a disk of 10
  // GiB.
  EXPECT_EQ(standard->minFreeSpace.on(4 * kGiB), kGiB);
  // The help names the flag and its variable.
  EXPECT_NE(usageText().find("--min-free-space SIZE"), std::string::npos);
  // The help is text of its own, so a renamed flag or variable has to be changed there as well.
  EXPECT_NE(usageText().find("[STOWLY_MIN_FREE_SPACE]"), std::string::npos);
}

}  // namespace
}  // namespace stowly::app
