/*
 * Checks how a request's body and client address are read, from single functions up to a running
 * server. The multipart parser is fed by hand, cut in different ways, and must give the same
 * result however the pieces fall. The multipart reader above it gets a scripted body source that
 * records how much was asked for, which shows the buffer it used. The last test sends forms and a
 * chunked body over HTTP and compares the JSON that comes back.
 */
#include "http/request.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "http/multipart.hpp"
#include "http/pipeline.hpp"
#include "http/router.hpp"
#include "support/bytes.hpp"
#include "support/http_client.hpp"
#include "support/test_server.hpp"

namespace stowly::http {
namespace {

// Feeds a multipart body in pieces of every size from 1 byte up, so a
// delimiter split across reads is always seen.
TEST(MultipartParser, DelimitersSplitAcrossReads) {
  std::string ct;
  std::string big(70000, 'x');
  // The data ends in CR and the delimiter opens with CR LF, so the parser meets two CRs in a row.
  // It must give the first back as data and start matching again at the second.
  big[69999] = '\r';  // a lone CR right before the delimiter
  auto body = test::multipartBody({{"expire_value", "3", std::nullopt},
                                   {"file", big, std::string("dir/a b.txt")},
                                   {"empty", "", std::string("e.bin")}},
                                  &ct);
  auto boundary = multipartBoundary(ct);
  // One byte at a time cuts the delimiters at all their positions, while 100000 is more than the
  // whole body and feeds it in one call.
  for (size_t step : {1u, 2u, 7u, 64u, 4096u, 100000u}) {
    MultipartParser p(boundary);
    std::vector<PartHeader> heads;
    std::vector<std::string> data;
    int ends = 0;
    for (size_t i = 0; i < body.size(); i += step) {
      ASSERT_TRUE(p.feed(
          std::string_view(body).substr(i, step),
          [&](const PartHeader& h) {
            heads.push_back(h);
            // A header opens a new string and the data calls append to the last one, since a
            // part's bytes may come in many calls.
            data.emplace_back();
          },
          [&](std::string_view d) { data.back().append(d); }, [&] { ++ends; }))
          << p.error();
    }
    ASSERT_TRUE(p.done()) << step;
    ASSERT_EQ(heads.size(), 3u);
    EXPECT_EQ(ends, 3);
    EXPECT_EQ(heads[0].name, "expire_value");
    EXPECT_FALSE(heads[0].isFile);
    EXPECT_EQ(data[0], "3");
    EXPECT_EQ(heads[1].fileName, "a b.txt");  // only the last path element
    EXPECT_EQ(data[1], big) << step;
    EXPECT_TRUE(heads[2].isFile);
    EXPECT_EQ(data[2], "");
  }
}

// Two kinds of bad input show up in different places. Junk right after a delimiter makes feed()
// fail at once, but a body that merely stops is fine as far as it goes, and only done() tells that
// the closing delimiter never came. A caller has to check both.
TEST(MultipartParser, MalformedAndTruncatedBodies) {
  MultipartParser p("b");
  // Takes any arguments, so it can stand for the header, data and end callbacks alike.
  auto noop = [](auto&&...) {};
  EXPECT_FALSE(p.feed("--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nxx\r\n--bjunk\r\n", noop, noop, noop));
  MultipartParser q("b");
  ASSERT_TRUE(q.feed("--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nxx", noop, noop, noop));
  EXPECT_FALSE(q.done());
}

// The length limits on a delimiter line and on a part's header hold however
// the body is cut: the same body is accepted or refused whole and in pieces.
TEST(MultipartParser, LimitsDoNotDependOnHowTheBodyIsCut) {
  const std::string disposition = "Content-Disposition: form-data; name=\"a\"";
  const std::string rest = "\r\n\r\nv\r\n--b--";
  // Puts n spaces between the delimiter and its line end; 1024 are accepted and 1025 refused.
  auto padded = [&](size_t n) { return "--b" + std::string(n, ' ') + "\r\n" + disposition + rest; };
  // A header block of n bytes before its blank line.
  auto bigHeader = [&](size_t n) {
    // Offset 7 is just after "X-Pad: ", so the filler becomes that header's value. The block
    // starts at 49 bytes, so n = 65536 takes 65487 fillers and comes out at exactly n.
    std::string block = "X-Pad: \r\n" + disposition;
    return "--b\r\n" + block.insert(7, n - block.size(), 'h') + rest;
  };
  struct Case {
    const char* name;
    std::string body;
    bool ok;
  } cases[] = {
      {"padding at the limit", padded(1024), true},
      {"padding over the limit", padded(1025), false},
      {"header at the limit", bigHeader(64 * 1024), true},
      {"header over the limit", bigHeader(64 * 1024 + 1), false},
  };
  auto noop = [](auto&&...) {};
  for (auto& c : cases) {
    // The last step is larger than the longest body here, so it stands for the uncut case.
    for (size_t step : {1u, 3u, 1000u, 1u << 20}) {
      MultipartParser p("b");
      bool ok = true;
      // Feeding stops at the first refusal, and acceptance means that no piece was refused and the
      // end was reached.
      for (size_t i = 0; ok && i < c.body.size(); i += step)
        ok = p.feed(std::string_view(c.body).substr(i, step), noop, noop, noop);
      EXPECT_EQ(ok && p.done(), c.ok) << c.name << ", pieces of " << step;
    }
  }
}

// Binding has two stages, and a case may fail at either. parse() wants an object or null and
// refuses a number too large for a double wherever it stands, even in a member nobody reads.
// int64() then wants an integer literal in range: 1.0 and 1e2 fail though their values are whole,
// and 9223372036854775808 is one more than the type holds. A missing or null member is no error
// and reads as 0.
TEST(JsonBody, StrictBinding) {
  struct Case {
    const char* name;
    std::string body;
    bool parses;
    bool intOk;
    std::int64_t value;
  } cases[] = {
      {"object", R"({"n": 5, "s": "x"})", true, true, 5},
      {"null body", "null", true, true, 0},
      {"missing member", "{}", true, true, 0},
      {"null member", R"({"n": null})", true, true, 0},
      {"first value only", R"({"n": 1} garbage)", true, true, 1},
      {"empty", "", false, false, 0},
      {"array", "[1]", false, false, 0},
      {"not json", "{n:1}", false, false, 0},
      {"fraction", R"({"n": 1.0})", true, false, 0},
      {"exponent", R"({"n": 1e2})", true, false, 0},
      {"too big", R"({"n": 9223372036854775808})", true, false, 0},
      {"string for int", R"({"n": "5"})", true, false, 0},
      {"negative", R"({"n": -9223372036854775808})", true, true, INT64_MIN},
      {"beyond a double", R"({"n": 1e400})", false, false, 0},
      {"beyond a double elsewhere", R"({"n": 1, "x": {"y": [-1e400]}})", false, false, 0},
      {"tiny rounds to zero", R"({"n": 1, "x": 1e-400})", true, true, 1},
  };
  for (auto& c : cases) {
    JsonBody b;
    ASSERT_EQ(b.parse(c.body), c.parses) << c.name;
    if (!c.parses) continue;
    std::int64_t n = 0;
    EXPECT_EQ(b.int64("n", n), c.intOk) << c.name;
    // The number is compared only where the read succeeded; after a failed one nothing is expected
    // of it.
    if (c.intOk) {
      EXPECT_EQ(n, c.value) << c.name;
    }
  }
  // Values are not converted to the type asked for: a number is no string, and -1 does not wrap
  // into an unsigned id.
  JsonBody b;
  ASSERT_TRUE(b.parse(R"({"code": 12345, "id": -1})"));
  std::string code;
  EXPECT_FALSE(b.str("code", code));
  std::uint64_t id = 0;
  EXPECT_FALSE(b.uint64("id", id));
}

TEST(ClientAddress, ForwardingHeadersTrustedOnlyFromProxies) {
  struct Case {
    const char* name;
    const char* peer;
    std::vector<std::pair<std::string, std::string>> headers;
    // An IPv6 key keeps the first 64 bits, so a client that changes the lower half of its address
    // keeps its key.
    const char* key;
    const char* log;
  } cases[] = {
      {"real ip wins", "127.0.0.1", {{"X-Real-IP", " 5.6.7.8 "}, {"X-Forwarded-For", "1.2.3.4"}}, "5.6.7.8", "1.2.3.4"},
      {"real ip not an address",
       "127.0.0.1",
       {{"X-Real-IP", "a, b"}, {"X-Forwarded-For", "1.2.3.4"}},
       "1.2.3.4",
       "1.2.3.4"},
      {"forwarded for skips our proxies from the right",
       "10.1.2.3",
       {{"X-Forwarded-For", "203.0.113.7, 10.0.0.1"}},
       "203.0.113.7",
       "203.0.113.7"},
      {"a client's own entry never becomes its key",
       "127.0.0.1",
       {{"X-Forwarded-For", "6.6.6.6, 198.51.100.9"}},
       "198.51.100.9",
       "6.6.6.6"},
      {"only private entries: the client's",
       "127.0.0.1",
       {{"X-Forwarded-For", "192.168.1.5, 10.0.0.1"}},
       "192.168.1.5",
       "192.168.1.5"},
      {"ipv6 client keyed by its /64",
       "2001:db8:1:2:aaaa:bbbb:cccc:dddd",
       {},
       "2001:db8:1:2::/64",
       "2001:db8:1:2:aaaa:bbbb:cccc:dddd"},
      {"ipv6 behind a proxy by its /64",
       "127.0.0.1",
       {{"X-Real-IP", "2001:db8:1:2::99"}},
       "2001:db8:1:2::/64",
       "2001:db8:1:2::99"},
      {"ipv4-mapped as ipv4", "::ffff:203.0.113.5", {}, "203.0.113.5", "::ffff:203.0.113.5"},
      {"public peer ignores headers", "203.0.113.9", {{"X-Real-IP", "1.1.1.1"}}, "203.0.113.9", "1.1.1.1"},
      {"ipv6 loopback", "::1", {}, "::/64", "::1"},
      {"private v6 proxy", "fd00::1", {{"X-Real-IP", "9.9.9.9"}}, "9.9.9.9", "9.9.9.9"},
      {"172.32 is public", "172.32.0.1", {{"X-Real-IP", "9.9.9.9"}}, "172.32.0.1", "9.9.9.9"},
      {"log needs all entries ip",
       "127.0.0.1",
       {{"X-Forwarded-For", "1.2.3.4, nope"}, {"X-Real-IP", "5.6.7.8"}},
       "5.6.7.8",
       "5.6.7.8"},
  };
  for (auto& c : cases) {
    Request r;
    r.remoteIp = c.peer;
    r.headers = c.headers;
    EXPECT_EQ(resolveIP(r), c.key) << c.name;
    EXPECT_EQ(accessLogIP(r), c.log) << c.name;
  }
  // An IPv4-mapped address is reduced to plain IPv4, and text that is no address gives an empty
  // string.
  EXPECT_EQ(canonicalIp("::ffff:127.0.0.1"), "127.0.0.1");
  EXPECT_EQ(canonicalIp("not an ip"), "");
}

TEST(AccessLogText, DurationsAndQuoting) {
  EXPECT_EQ(formatDuration(250'000), "250µs");
  EXPECT_EQ(formatDuration(1'500'000), "1.5ms");
  EXPECT_EQ(formatDuration(2'100'000'000), "2.1s");
  EXPECT_EQ(formatDuration(90'000'000'000), "1m30s");
  EXPECT_EQ(formatDuration(999), "999ns");
  // The expected text is a raw string: the newline must come out as a backslash and an n, not as a
  // line break.
  EXPECT_EQ(quoteString("/a?b=\"c\"\n"), R"("/a?b=\"c\"\n")");
  EXPECT_EQ(quoteString("/文件"), "\"/文件\"");
}

// A body read in larger pieces once the sender keeps the buffer full, and
// in the small buffer while it does not; the part's bytes arrive whole
// either way, across the change of buffer.
TEST(MultipartRead, BufferGrowsOnlyForAFastSender) {
  // Hands out the least of what was asked, the sender's pace and what is left, so it returns 0
  // once the body is used up.
  struct Source final : BodySource {
    std::string body;
    size_t at = 0;
    size_t most = 0;  // the sender's pace: at most this much per read
    // The sizes requested are the only sign the test has of which buffer was in use.
    std::vector<size_t> asked;
    size_t read(char* out, size_t n) override {
      asked.push_back(n);
      n = std::min({n, most, body.size() - at});
      std::memcpy(out, body.data() + at, n);
      at += n;
      return n;
    }
  };
  // Appends to a string the test owns, because the sink itself is given away to the reader and may
  // be gone before the bytes are compared.
  struct Collect final : ByteSink {
    std::string* into;
    explicit Collect(std::string* s) : into(s) {}
    bool write(std::string_view d) override {
      into->append(d);
      return true;
    }
  };
  std::string ct;
  // More than three large buffers long, so plenty is left to read after the change of buffer.
  const std::string bytes = test::pattern(3 * BodyReadBuffer::kLarge + 12345, 7);
  const std::string body = test::multipartBody({{"file", bytes, std::string("f.bin")}, {"k", "v", std::nullopt}}, &ct);
  // The first pace fills whatever buffer it is given. The second has to stay below the small
  // buffer's size, or the slow sender would fill it as well.
  for (const size_t pace : {SIZE_MAX, size_t{1000}}) {
    SCOPED_TRACE(pace);
    Source src;
    src.body = body;
    src.most = pace;
    Request req;
    req.headers.emplace_back("Content-Type", ct);
    req.setBody(&src);
    std::string got;
    Form form;
    ASSERT_TRUE(req.readMultipart(
        [&](const PartHeader& h) -> std::unique_ptr<ByteSink> {
          // A part without a sink is collected into the form, which is how "k" can be looked up
          // below.
          if (!h.isFile) return nullptr;
          return std::make_unique<Collect>(&got);
        },
        form));
    // Compared as a bool so that a mismatch does not print the whole body.
    EXPECT_TRUE(got == bytes);
    EXPECT_EQ(form.field("k"), "v");
    const bool grew = std::find(src.asked.begin(), src.asked.end(), BodyReadBuffer::kLarge) != src.asked.end();
    EXPECT_EQ(grew, pace == SIZE_MAX);
    EXPECT_EQ(src.asked.front(), BodyReadBuffer::kSmall);
  }
}

// The body reaches the handler as a stream, keep-alive carries the next
// request, and forms of both kinds are read; a file part in a form is never
// kept (a route that takes files streams them itself).
TEST(ServerBody, StreamedFormsAndKeepAlive) {
  Router router;
  // The 1 MiB limit leaves room for the 100,000-byte file part sent below, so the file is turned
  // down for being a file and not for its size.
  router.add(
      "POST", "/form",
      [](Request& req, Response& res) {
        json::Object o;
        for (auto& [k, v] : req.form().fields) o[k] = v;
        if (req.form().unexpectedFile) o["refused"] = true;
        res.ok(o);
      },
      Waits::Maybe, BodyLimit{[](std::string_view) { return 1 << 20; }, {}});
  // Reads until 0, which marks the end of the body, so the total counts what the handler was
  // actually given.
  router.add("POST", "/count", [](Request& req, Response& res) {
    char buf[4096];
    size_t total = 0, n;
    while ((n = req.readBody(buf, sizeof buf)) > 0) total += n;
    res.ok(static_cast<std::int64_t>(total));
  });
  test::TestServer srv(router);
  auto r = test::request(srv.port(), "POST", "/form", {{"Content-Type", "application/x-www-form-urlencoded"}},
                         "text=a+b%26c&expire_style=day&flag");
  EXPECT_EQ(r.body, R"({"code":200,"detail":{"expire_style":"day","flag":"","text":"a b\u0026c"},"message":"ok"})");
  std::string ct;
  // The field before the file is kept, but "after" is missing from the answer: fields that follow
  // an unexpected file are not collected.
  auto body = test::multipartBody({{"k", "v", std::nullopt},
                                   {"file", std::string(100000, 'z'), std::string("x.bin")},
                                   {"after", "w", std::nullopt}},
                                  &ct);
  r = test::request(srv.port(), "POST", "/form", {{"Content-Type", ct}}, body);
  EXPECT_EQ(r.body, R"({"code":200,"detail":{"k":"v","refused":true},"message":"ok"})");
  body = test::multipartBody({{"k", "v", std::nullopt}}, &ct);
  r = test::request(srv.port(), "POST", "/form", {{"Content-Type", ct}}, body);
  EXPECT_EQ(r.body, R"({"code":200,"detail":{"k":"v"},"message":"ok"})");
  // Only chunk data reaches the handler, 5 + 3 = 8 bytes; the size lines and the closing chunk are
  // not counted.
  r = test::request(srv.port(), "POST", "/count", {{"Transfer-Encoding", "chunked"}},
                    "5\r\nhello\r\n3\r\nabc\r\n0\r\n\r\n");
  EXPECT_EQ(r.body, R"({"code":200,"detail":8,"message":"ok"})");
}

}  // namespace
}  // namespace stowly::http
