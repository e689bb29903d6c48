// Hostile and unusual request framing over a raw socket: every request is
// read one way only or refused, a handler never runs twice or on bytes
// smuggled inside a body, and unsafe answer headers never reach the wire.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <mutex>

#include "http/pipeline.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "support/raw_conn.hpp"
#include "support/test_server.hpp"

namespace stowly::http {
namespace {

using namespace std::chrono_literals;
using test::RawConn;
using test::TestServer;

// Sends hand-written request bytes to a running server and checks both what comes back and which
// handlers ran. The first test walks a table on one server: the bytes go out on a raw connection,
// the answers are boiled down to one string, and that string must be among the accepted readings.
// Recorder supplies the routes and keeps the handlers' side of the story, which the test compares
// with the answers and empties after each case. The second test goes the other way: handlers set
// malformed headers, and the raw bytes received must show a plain 500 instead.
constexpr std::size_t kHeadLimit = 8192;

// A router that echoes the body it read (and an X-Probe header, to show how a
// header value arrived), records every completed echo, and counts any run of
// a request that should only ever exist inside another one's body.
class Recorder {
 public:
  // The handlers added here capture this, so the Recorder must stay in place and outlive any
  // server that uses its router.
  Recorder() : errors_(std::tmpfile()) {
    router.use(Recovery(errors_));
    auto echo = [this](Request& req, Response& res) {
      std::string out = req.readAllBody();
      // The probe is appended to the body, so one string shows both: a GET without a body and with
      // X-Probe: lf gives "|probe=lf".
      if (auto p = req.header("X-Probe")) out += "|probe=" + std::string(*p);
      {
        // The record is made before the answer is filled in, so a test that has read the answer
        // finds the echo already listed. If readAllBody throws, nothing is recorded, and a refused
        // body leaves no trace here.
        std::lock_guard lock(mu_);
        echoed_.push_back(out);
      }
      res.text(200, out);
    };
    // The limit is 1,048,576 bytes whatever the path, far above the bodies the table sends, so a
    // refusal there comes from the framing and not from the size.
    const BodyLimit oneMiB{[](std::string_view) { return 1 << 20; }, {}};
    router.add("GET", "/echo", echo, Waits::Maybe, oneMiB);
    router.add("POST", "/echo", echo, Waits::Maybe, oneMiB);
    // Answers without touching the body: the server must skip it itself.
    router.add("POST", "/ignore", [](Request&, Response& res) { res.text(200, "ignored"); });
    // Both methods are registered so that a smuggled request is counted whether it arrives as GET
    // or POST, rather than being lost as an unknown route.
    for (const char* m : {"GET", "POST"})
      router.add(m, "/smuggled", [this](Request&, Response& res) {
        ++smuggled_;
        res.text(200, "smuggled");
      });
  }
  ~Recorder() { std::fclose(errors_); }

  // Hands over the echoes since the last call and leaves the list empty, which keeps one case's
  // echoes out of the next case's comparison.
  std::vector<std::string> takeEchoed() {
    std::lock_guard lock(mu_);
    return std::exchange(echoed_, {});
  }
  // A running total that is not reset: one smuggled run fails its own case and all the later ones
  // too, so the first failure reported is the one to look at.
  int smuggled() const { return smuggled_.load(); }
  // Returns the whole log on each call, because it rewinds first. The flush and rewind are also
  // what C requires between writing to a stream and reading from it.
  std::string errorLog() {
    std::fflush(errors_);
    std::rewind(errors_);
    std::string out;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, errors_)) out.append(buf, n);
    return out;
  }

  Router router;

 private:
  std::FILE* errors_;
  // Guards echoed_, which handlers fill while the test thread takes from it; smuggled_ is atomic
  // and needs no lock.
  std::mutex mu_;
  std::vector<std::string> echoed_;
  std::atomic<int> smuggled_{0};
};

ServerOptions framingOptions() {
  ServerOptions o;
  // Set explicitly because the over-limit case is built from the same constant: its X-Big value
  // alone is 8192 bytes, so the head exceeds the limit with the request line and names on top.
  o.maxHeaderBytes = kHeadLimit;
  // A request the server misreads as incomplete shows up as a slow failure
  // instead of hanging the test.
  o.headerTimeout = 5s;
  o.bodyIdleTimeout = 5s;
  return o;
}

// The headers argument must be empty or whole lines, each with its own CR LF, since only the blank
// line after them is added here. No length is supplied or checked, which lets a caller send
// contradictory framing.
std::string post(const std::string& path, const std::string& headers, const std::string& body) {
  return "POST " + path + " HTTP/1.1\r\nHost: t\r\n" + headers + "\r\n" + body;
}
// Always announces the true size: "hello" goes out with Content-Length: 5.
std::string withLength(const std::string& path, const std::string& body) {
  return post(path, "Content-Length: " + std::to_string(body.size()) + "\r\n", body);
}
// The size line is sent as given and never compared with the data. chunked("3", "hello") sends
// five bytes under a size of 3, so after "hel" the reader meets "lo" where the chunk's CR LF
// belongs.
std::string chunked(const std::string& sizeLine, const std::string& data = "hello") {
  return post("/echo", "Transfer-Encoding: chunked\r\n", sizeLine + "\r\n" + data + "\r\n0\r\n\r\n");
}

// A complete request of 35 bytes (hex 23 as a chunk size), so it would run at once if the server
// ever took its first byte for the start of a new request.
const std::string kSmuggled = "GET /smuggled HTTP/1.1\r\nHost: t\r\n\r\n";

// "200[body] 400 …": each answer's status, with the body of a 200.
std::string summarize(const std::vector<test::RawResponse>& answers) {
  // With no answers the result stays empty, which matches no accepted reading, so a silent close
  // fails the case.
  std::string out;
  for (auto& a : answers) {
    if (!out.empty()) out += ' ';
    out += std::to_string(a.status);
    // Only a 200 shows its body; the wording of a refusal is left open.
    if (a.status == 200) out += "[" + a.body + "]";
  }
  return out;
}

TEST(ServerFraming, EachRequestIsReadOneWayOrRefused) {
  Recorder rec;
  // Declared after rec so that it is destroyed first: the server is gone before the router and the
  // log file its handlers use.
  TestServer srv(rec.router, framingOptions());
  struct Case {
    const char* name;
    std::string bytes;
    // Acceptable readings: the one correct reading, or a refusal.
    std::vector<std::string> accepted;
    // The answer must end the connection (the framing was ambiguous).
    bool mustClose = false;
  } cases[] = {
      {"plain length", withLength("/echo", "hello"), {"200[hello]"}},
      {"plain chunked", chunked("5"), {"200[hello]"}},
      {"chunk extension", chunked("5;name=value"), {"200[hello]"}},
      // Content-Length and Transfer-Encoding together.
      {"length then chunked",
       post("/echo", "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", "5\r\nhello\r\n0\r\n\r\n"),
       {"400", "200[hello]"},
       true},
      {"chunked then length",
       post("/echo", "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", "5\r\nhello\r\n0\r\n\r\n"),
       {"400", "200[hello]"},
       true},
      {"length hides a request behind an empty chunked body",
       post("/echo", "Content-Length: " + std::to_string(5 + kSmuggled.size()) + "\r\nTransfer-Encoding: chunked\r\n",
            "0\r\n\r\n" + kSmuggled),
       {"400", "200[]"},
       true},
      {"chunked hides a request behind a short length",
       post("/echo", "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n", "8\r\nSMUGGLED\r\n0\r\n\r\n"),
       {"400", "200[SMUGGLED]"},
       true},
      // Content-Length variants.
      {"duplicate equal lengths",
       post("/echo", "Content-Length: 5\r\nContent-Length: 5\r\n", "hello"),
       {"200[hello]", "400"}},
      {"duplicate different lengths", post("/echo", "Content-Length: 5\r\nContent-Length: 6\r\n", "hello!"), {"400"}},
      {"length with plus sign", post("/echo", "Content-Length: +5\r\n", "hello"), {"400"}},
      {"length in hex", post("/echo", "Content-Length: 0x5\r\n", "hello"), {"400"}},
      {"length with extra space", post("/echo", "Content-Length:  5\r\n", "hello"), {"200[hello]", "400"}},
      {"length list", post("/echo", "Content-Length: 5,6\r\n", "hello!"), {"400"}},
      {"negative length", post("/echo", "Content-Length: -1\r\n", "hello"), {"400"}},
      {"length beyond 64 bits", post("/echo", "Content-Length: 99999999999999999999999\r\n", "hello"), {"400"}},
      // Chunk size lines.
      {"chunk size of 17 digits", chunked("10000000000000005"), {"400"}},
      {"chunk size with leading zeros", chunked("00000000000000005"), {"200[hello]", "400"}},
      {"negative chunk size", chunked("-5"), {"400"}},
      {"chunk size in 0x form", chunked("0x5"), {"400"}},
      {"empty chunk size", chunked(""), {"400"}},
      {"chunk size not hex", chunked("g"), {"400"}},
      {"chunk extension with a control byte", chunked("5;a\x01"), {"400"}},
      {"chunk extension without a name", chunked("5;=x"), {"400"}},
      {"chunk size ended by a bare LF",
       post("/echo", "Transfer-Encoding: chunked\r\n", "5\nhello\r\n0\r\n\r\n"),
       {"400", "200[hello]"},
       true},
      {"chunk data longer than its size", chunked("3", "hello"), {"400"}},
      // Heads.
      {"bare LF line ends", "GET /echo HTTP/1.1\nHost: t\nX-Probe: lf\n\n", {"400", "200[|probe=lf]"}},
      {"bare CR in the head", "GET /echo HTTP/1.1\r\nHost: t\rX-Probe: cr\r\n\r\n", {"400"}},
      {"obs-fold", "GET /echo HTTP/1.1\r\nHost: t\r\nX-Probe: a\r\n b\r\n\r\n", {"400", "200[|probe=a b]"}},
      {"NUL in a header value", std::string("GET /echo HTTP/1.1\r\nHost: t\r\nX-Probe: a\0b\r\n\r\n", 43), {"400"}},
      {"head over the limit",
       "GET /echo HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(kHeadLimit, 'a') + "\r\n\r\n",
       {"431"}},
      // Transfer codings whose body length cannot be known.
      {"gzip coding", post("/echo", "Transfer-Encoding: gzip\r\n", "hello"), {"400"}},
      {"chunked then identity",
       post("/echo", "Transfer-Encoding: chunked, identity\r\n", "5\r\nhello\r\n0\r\n\r\n"),
       {"400"}},
      {"xchunked", post("/echo", "Transfer-Encoding: xchunked\r\n", "5\r\nhello\r\n0\r\n\r\n"), {"400"}},
      {"chunked in HTTP/1.0",
       "POST /echo HTTP/1.0\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n" + kSmuggled,
       {"400"}},
      // Pipelining: several requests in one write, answered in order.
      {"two pipelined", withLength("/echo", "one") + chunked("3", "two"), {"200[one] 200[two]"}},
      {"three pipelined",
       withLength("/echo", "one") + "GET /echo HTTP/1.1\r\nHost: t\r\n\r\n" + chunked("5"),
       {"200[one] 200[] 200[hello]"}},
      // A request inside a body is body.
      {"request inside a length body", withLength("/echo", kSmuggled), {"200[" + kSmuggled + "]"}},
      {"request inside a chunked body",
       post("/echo", "Transfer-Encoding: chunked\r\n",
            fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", kSmuggled.size(), kSmuggled)),
       {"200[" + kSmuggled + "]"}},
      {"request inside a body the handler skips", withLength("/ignore", kSmuggled), {"200[ignored]"}},
      {"request inside a chunked body the handler skips",
       post("/ignore", "Transfer-Encoding: chunked\r\n",
            fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", kSmuggled.size(), kSmuggled)),
       {"200[ignored]"}},
      {"request inside a body never invited",
       post("/ignore", "Expect: 100-continue\r\nContent-Length: " + std::to_string(kSmuggled.size()) + "\r\n",
            kSmuggled),
       {"200[ignored]"}},
      {"request after a broken chunked body",
       post("/echo", "Transfer-Encoding: chunked\r\n", "5\r\nhelloXX\r\n0\r\n\r\n") + kSmuggled,
       {"400"}},
  };
  for (const auto& c : cases) {
    // A fresh connection for each case keeps unread bytes of one case from being taken as the
    // start of the next.
    RawConn conn(srv.port());
    ASSERT_TRUE(conn.send(c.bytes)) << c.name;
    // Ends the input but still allows reading. After an ordinary 200 the connection could
    // otherwise be kept alive, and the read below waits for it to close.
    conn.shutdownWrite();
    auto answers = conn.readAllUntilClosed();
    EXPECT_TRUE(conn.closed()) << c.name << ": the connection stayed open";
    EXPECT_EQ(conn.pending(), "") << c.name << ": bytes after the last complete answer";
    const std::string got = summarize(answers);
    // The whole sequence is compared, not just the first answer. If the request behind the empty
    // chunked body ran, the result would be "200[] 200[smuggled]", which is not accepted although
    // it starts with an accepted reading.
    EXPECT_NE(std::find(c.accepted.begin(), c.accepted.end(), got), c.accepted.end())
        << c.name << ": answered \"" << got << "\"";
    for (auto& a : answers) {
      // After a refusal or ambiguous framing nobody can say where the next request begins, so even
      // an accepted 200 must announce the close when mustClose is set.
      if (a.status != 200 || c.mustClose) {
        EXPECT_TRUE(a.hasHeader("Connection: close")) << c.name << ": " << a.status << " keeps the connection";
      }
    }
    // Exactly one handler run per answered request, in order.
    std::vector<std::string> served;
    // Answers from /ignore are left out because that handler records nothing. Two pipelined echoes
    // give {"one", "two"}, so a double run, a swapped order or an echo that was answered with a
    // refusal all show up as a difference.
    for (auto& a : answers)
      if (a.status == 200 && a.body != "ignored") served.push_back(a.body);
    EXPECT_EQ(rec.takeEchoed(), served) << c.name;
    EXPECT_EQ(rec.smuggled(), 0) << c.name << ": a smuggled request ran";
  }
  // Checked once after the table, since the log gathers over all cases.
  EXPECT_EQ(rec.errorLog().find("panic recovered"), std::string::npos) << rec.errorLog();
}

TEST(ServerFraming, UnsafeAnswerHeadersNeverReachTheWire) {
  Router router;
  std::FILE* errors = std::tmpfile();
  router.use(Recovery(errors));
  struct Case {
    const char* name;
    std::string header;
    std::string value;
  } cases[] = {
      {"CR LF in a value", "X-Note", "a\r\nSet-Cookie: pwned=1"},
      {"bare LF in a value", "X-Note", "a\nSet-Cookie: pwned=1"},
      {"NUL in a value", "X-Note", std::string("a\0pwned", 7)},
      {"CR LF in a name", "X-Note\r\nSet-Cookie: pwned", "1"},
      {"colon in a name", "Set-Cookie: pwned=1\r\nX", "1"},
  };
  // The route number is the index into cases, and the loop below relies on it. Each handler holds
  // its own copy of its case.
  for (std::size_t i = 0; i < std::size(cases); ++i)
    router.add("GET", "/h" + std::to_string(i), [c = cases[i]](Request&, Response& res) {
      // It does not matter to the test whether the header is turned down here or later when the
      // head is written; only the bytes received count.
      res.setHeader(c.header, c.value);
      res.text(200, "body that must not be sent");
    });
  router.add("GET", "/fine", [](Request&, Response& res) { res.text(200, "fine"); });
  TestServer srv(router);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    RawConn conn(srv.port());
    ASSERT_TRUE(conn.send("GET /h" + std::to_string(i) + " HTTP/1.1\r\nHost: t\r\n\r\n")) << cases[i].name;
    // The client has not ended its side, so the close must come from the server.
    ASSERT_TRUE(conn.waitClosed()) << cases[i].name << ": the connection stayed open";
    // The raw bytes are searched rather than a parsed answer, so an injected line cannot be hidden
    // by the way a parser splits the head.
    const std::string wire = conn.pending();
    // With a start position of 0, rfind can match only at the very beginning, so this tests that
    // the wire starts with the 500.
    EXPECT_EQ(wire.rfind("HTTP/1.1 500 ", 0), 0u) << cases[i].name << ": " << wire;
    // All five cases carry "pwned" in the name or the value, so this one search covers them.
    EXPECT_EQ(wire.find("pwned"), std::string::npos) << cases[i].name << ": " << wire;
    // The bad header has to be dropped whole: a version cut off at the line break, such as
    // "X-Note: a", would fail here.
    EXPECT_EQ(wire.find("X-Note"), std::string::npos) << cases[i].name << ": " << wire;
    EXPECT_EQ(wire.find("must not be sent"), std::string::npos) << cases[i].name << ": " << wire;
  }
  // The server itself is unharmed.
  RawConn conn(srv.port());
  ASSERT_TRUE(conn.send("GET /fine HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto r = conn.readResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "fine");
  std::fclose(errors);
}

}  // namespace
}  // namespace stowly::http
