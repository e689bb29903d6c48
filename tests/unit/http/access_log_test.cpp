/*
 * Runs requests through a Router that carries the access log, then compares the text the log wrote
 * with what is expected. One table of requests serves two tests: the first logs into a temporary
 * file, the second into a pseudo-terminal, where colour codes are expected around the same fields.
 * Time and duration change from run to run, so a regular expression checks their shape while the
 * other fields are compared exactly. The last test calls the duration formatter directly.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "http/pipeline.hpp"
#include "http/router.hpp"

namespace stowly::http {
namespace {

struct Case {
  const char* name;
  std::string method, path, rawQuery, peer;
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::string> errors;
  int status;
  std::string tail;  // what follows the duration field
};

// Serves one request through the access log and returns what it wrote once
// the answer went out. An error recorded after the chain (while the body is
// drained) is not the log's to show.
std::string logOne(FILE* out, int readFd, const Case& c) {
  // The route takes the case's own method, so the path alone decides between a match and a 404.
  Router router;
  router.use(AccessLog(out));
  auto handler = [&c](Request& req, Response& res) {
    res.text(c.status, "x");
    for (auto& e : c.errors) req.errors.push_back(e);
  };
  router.add(c.method, "/known/:name", handler);
  Request req;
  req.method = c.method;
  req.path = c.path;
  req.rawQuery = c.rawQuery;
  req.remoteIp = c.peer;
  req.headers = c.headers;
  Response res;
  router.serve(req, res);
  // No expected tail holds "late", so a log that read the error list again in afterSend would fail
  // here.
  req.errors.push_back("late");
  if (res.afterSend) res.afterSend();
  std::string text;
  char buf[4096];
  // Nothing flushes the stream first, so the log has to push its own line out. The loop ends at 0
  // on the file and at -1 on the non-blocking terminal once it is drained.
  ssize_t n;
  while ((n = ::read(readFd, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  return text;
}

// Short clients are padded on the left to 15 columns and short methods on the right to 7; longer
// ones push the line out instead of being cut. The table is static, so pointers into it stay
// valid.
const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      {"plain", "GET", "/known/a", "", "203.0.113.9", {}, {}, 200, " |     203.0.113.9 | GET     \"/known/a\"\n"},
      {"query, quoting and errors",
       "POST",
       "/known/a\"b\n",
       "x=1&y=%00",
       "10.0.0.2",
       {{"X-Forwarded-For", "198.51.100.7, 10.0.0.1"}},
       {"first", "second"},
       400,
       " |    198.51.100.7 | POST    \"/known/a\\\"b\\n?x=1&y=%00\"\nfirst\nsecond\n"},
      {"unmatched, long address, long method, bad utf-8",
       "OPTIONSX",
       "/\xe6\x96\x87\xff",
       "",
       "2001:db8::1234:5678:9abc",
       {},
       {},
       404,
       " | 2001:db8::1234:5678:9abc | OPTIONSX \"/\xe6\x96\x87\\xff\"\n"},
      // A long target is cut (at a character) so the line never outgrows
      // what the client sent: 3,000 escaped bytes would take 12,000.
      {"long target cut",
       "GET",
       "/known/" + std::string(3000, '\x01'),
       "",
       "203.0.113.9",
       {},
       {},
       200,
       " |     203.0.113.9 | GET     \"/known/" +
           [] {
             // The prefix takes 7 of the 1024 bytes and an escape takes 4, so 254 fit (7 + 1016 =
             // 1023) and a 255th would not.
             std::string s;
             for (int i = 0; i < (1024 - 7) / 4; ++i) s += "\\x01";
             return s + "\\…(3007 bytes)\"\n";
           }()},
  };
  return all;
}

// The line as log readers (and people) parse it: local time, status,
// duration right-aligned in 13 columns, client, method, quoted path.
TEST(AccessLogLine, FormatIsStable) {
  for (auto& c : cases()) {
    FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    // Opening by path gives the reader an offset of its own. A dup would share the writer's offset
    // and find nothing after the line.
    const int readFd = ::open(("/proc/self/fd/" + std::to_string(fileno(out))).c_str(), O_RDONLY);
    ASSERT_GE(readFd, 0);
    const std::string line = logOne(out, readFd, c);
    ::close(readFd);
    std::fclose(out);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(
        line, m,
        std::regex(R"(\[STOWLY\] \d{4}/\d\d/\d\d - \d\d:\d\d:\d\d \| (\d{3}) \| ( *[0-9.]+(?:ns|µs|ms|s)) ([\s\S]*))")))
        << c.name << ": " << line;
    EXPECT_EQ(m[1].str(), std::to_string(c.status)) << c.name;
    // "µ" is two bytes and one column.
    const std::string d = m[2].str();
    // For example, "250µs" fills 5 columns, so 8 spaces go before it: 13 columns, 14 bytes.
    EXPECT_EQ(d.size() - (d.find("µ") != std::string::npos ? 1 : 0), 13u) << c.name << ": " << d;
    // The expression consumes the space after the duration, so it is put back before comparing.
    EXPECT_EQ(" " + m[3].str(), c.tail) << c.name;
  }
}

// On a terminal the status and the method are coloured.
TEST(AccessLogLine, ColoursOnATerminal) {
  int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  // Raw mode turns output processing off; otherwise the terminal could hand the master "\r\n" for
  // a written "\n".
  termios t{};
  ::tcgetattr(slave, &t);
  ::cfmakeraw(&t);
  ::tcsetattr(slave, TCSANOW, &t);
  FILE* out = ::fdopen(slave, "w");
  ASSERT_NE(out, nullptr);
  ::fcntl(master, F_SETFL, O_NONBLOCK);
  struct Expect {
    const Case* c;
    std::string status, tail;
  } expects[] = {
      {&cases()[0], "|\x1b[97;42m 200 \x1b[0m| ", " |     203.0.113.9 |\x1b[97;44m GET     \x1b[0m \"/known/a\"\n"},
      {&cases()[1], "|\x1b[90;43m 400 \x1b[0m| ",
       " |    198.51.100.7 |\x1b[97;46m POST    \x1b[0m \"/known/a\\\"b\\n?x=1&y=%00\"\nfirst\nsecond\n"},
      {&cases()[2], "|\x1b[90;43m 404 \x1b[0m| ",
       " | 2001:db8::1234:5678:9abc |\x1b[0m OPTIONSX \x1b[0m \"/\xe6\x96\x87\\xff\"\n"},
  };
  for (auto& e : expects) {
    const std::string line = logOne(out, master, *e.c);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(
        line, m,
        std::regex(
            R"(\[STOWLY\] \d{4}/\d\d/\d\d - \d\d:\d\d:\d\d ([^ ]+ \d{3} [^ ]+ ) *[0-9.]+(?:ns|µs|ms|s)([\s\S]*))")))
        << e.c->name << ": " << line;
    // The first group runs from the bar before the status to the space after the next bar, colour
    // codes included.
    EXPECT_EQ(m[1].str(), e.status) << e.c->name;
    EXPECT_EQ(m[2].str(), e.tail) << e.c->name;
  }
  // The stream owns the slave descriptor, so this closes it too.
  std::fclose(out);
  ::close(master);
}

// Trailing zeros are dropped and a sign stays in front. 3,723.5 seconds splits into 3600 + 120 +
// 3.5, giving "1h2m3.5s".
TEST(AccessLogLine, Durations) {
  struct {
    long long ns;
    const char* text;
  } cases[] = {
      {0, "0s"},
      {999, "999ns"},
      {1'000, "1µs"},
      {1'500, "1.5µs"},
      {250'000, "250µs"},
      {1'234'567, "1.234567ms"},
      {2'100'000'000, "2.1s"},
      {60'000'000'000, "1m0s"},
      {90'000'000'000, "1m30s"},
      {3'723'500'000'000, "1h2m3.5s"},
      {-1'500, "-1.5µs"},
  };
  for (auto& c : cases) EXPECT_EQ(formatDuration(c.ns), c.text) << c.ns;
}

}  // namespace
}  // namespace stowly::http
