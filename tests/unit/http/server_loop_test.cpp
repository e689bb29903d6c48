// Answers given on the event loop itself, for routes whose handlers never
// wait: pipelined between requests that workers serve, taken slowly by the
// client, and followed by the same timeouts as any other answer.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include "http/pipeline.hpp"
#include "http/router.hpp"
#include "support/raw_conn.hpp"
#include "support/test_server.hpp"

namespace stowly::http {
namespace {

using namespace std::chrono_literals;
using test::RawConn;
using test::shortLimits;
using test::TestServer;

// Larger than a socket's buffers on both ends, and no two 4 KiB pieces
// alike, so a byte sent twice or skipped shows.
std::string bigBody() {
  std::string s(8 << 20, '\0');
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>('a' + (i + i / 4096) % 26);
  return s;
}

constexpr std::int64_t kFileOffset = 1000;
// Small enough for the loop to send itself, too large for the client's
// receive window.
constexpr std::size_t kMedium = 60000;

class LoopAnswers : public ::testing::Test {
 protected:
  LoopAnswers() : big(bigBody()) {
    char name[] = "/tmp/stowly-loop-XXXXXX";
    const int fd = ::mkstemp(name);
    filePath = name;
    EXPECT_EQ(::write(fd, big.data(), big.size()), static_cast<ssize_t>(big.size()));
    ::close(fd);

    router.use(Recovery(stderr));
    router.add(
        "GET", "/quick", [](Request&, Response& res) { res.text(200, "quick"); }, Waits::Never);
    router.add("GET", "/worker", [](Request&, Response& res) { res.text(200, "worker"); });
    router.add("POST", "/echo", [](Request& req, Response& res) { res.text(200, req.readAllBody()); });
    router.add(
        "GET", "/big",
        [this](Request&, Response& res) {
          res.text(200, big);
          res.afterSend = [this] { ++bigSent; };
        },
        Waits::Never);
    router.add(
        "GET", "/medium", [this](Request&, Response& res) { res.text(200, big.substr(0, kMedium)); }, Waits::Never);
    // A piece of a file, as a range answer sends it.
    router.add(
        "GET", "/file",
        [this](Request&, Response& res) {
          res.file(200, UniqueFd(::open(filePath.c_str(), O_RDONLY | O_CLOEXEC)), kFileOffset, kMedium);
        },
        Waits::Never);
  }
  ~LoopAnswers() override { std::filesystem::remove(filePath); }

  const std::string big;
  std::string filePath;
  std::atomic<int> bigSent{0};
  Router router;
};

std::string get(const std::string& path, bool close = false) {
  return "GET " + path + " HTTP/1.1\r\nHost: t\r\n" + (close ? "Connection: close\r\n" : "") + "\r\n";
}

TEST_F(LoopAnswers, PipelinedRequestsAreAnsweredInOrder) {
  TestServer srv(router, shortLimits());
  // Forty loop answers in a row, then a worker's, then the loop's again.
  std::vector<std::string> paths(40, "/quick");
  paths.push_back("/worker");
  paths.insert(paths.end(), 5, "/quick");
  std::string many;
  for (auto& p : paths) many += get(p);
  struct Case {
    const char* name;
    std::string requests;
    std::vector<std::string> bodies;  // of the answers, in order; "404" for a 404
  } cases[] = {
      {"loop and workers in turn",
       get("/quick") + get("/worker") + "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nabc" +
           get("/quick") + get("/nothing") + get("/quick", true),
       {"quick", "worker", "abc", "quick", "404", "quick"}},
      {"more than one burst of loop answers", many + get("/quick", true), {}},
  };
  for (auto& p : paths) cases[1].bodies.push_back(p.substr(1));
  cases[1].bodies.push_back("quick");
  for (auto& c : cases) {
    RawConn conn(srv.port());
    ASSERT_TRUE(conn.send(c.requests)) << c.name;
    auto answers = conn.readAllUntilClosed();
    EXPECT_TRUE(conn.closed()) << c.name;
    ASSERT_EQ(answers.size(), c.bodies.size()) << c.name;
    for (std::size_t i = 0; i < answers.size(); ++i) {
      const std::string got = answers[i].status == 404 ? "404" : answers[i].body;
      EXPECT_EQ(got, c.bodies[i]) << c.name << ", answer " << i;
    }
    EXPECT_EQ(conn.pending(), "") << c.name;
  }
}

// Keep-alive connections that all wait on the loops at once, each woken for
// its next request in turn, with hand-overs to the workers between: none is
// left waiting for a wake-up that already went by.
TEST_F(LoopAnswers, ManyWaitingConnectionsAreEachWokenForTheirNextRequest) {
  TestServer srv(router, shortLimits());
  std::vector<std::unique_ptr<RawConn>> conns;
  for (int i = 0; i < 48; ++i) conns.push_back(std::make_unique<RawConn>(srv.port()));
  const std::vector<std::string> rounds = {"/quick", "/quick", "/worker", "/quick", "/nothing", "/worker", "/quick"};
  for (std::size_t round = 0; round < rounds.size(); ++round) {
    for (auto& c : conns) ASSERT_TRUE(c->send(get(rounds[round]))) << "round " << round;
    for (std::size_t i = 0; i < conns.size(); ++i) {
      auto r = conns[i]->readResponse(5s);
      ASSERT_TRUE(r) << "round " << round << ", connection " << i;
      EXPECT_EQ(r->status, rounds[round] == "/nothing" ? 404 : 200) << "round " << round << ", connection " << i;
    }
  }
}

// More connections ready at once than the loop takes in one batch: those
// left over are served without waiting for another request to come in.
TEST_F(LoopAnswers, ABurstLargerThanOneBatchIsServedWhole) {
  ServerOptions o = shortLimits();
  o.ioThreads = 1;
  o.keepAliveTimeout = 30s;
  std::promise<void> napping;
  router.add(
      "GET", "/nap",
      [&](Request&, Response& res) {
        napping.set_value();
        std::this_thread::sleep_for(300ms);
        res.text(200, "awake");
      },
      Waits::Never);
  TestServer srv(router, o);
  std::vector<std::unique_ptr<RawConn>> conns;
  for (int i = 0; i < 150; ++i) {
    conns.push_back(std::make_unique<RawConn>(srv.port()));
    ASSERT_TRUE(conns.back()->send(get("/quick")));
    ASSERT_TRUE(conns.back()->readResponse(5s)) << "connection " << i;
  }
  // While the one loop naps, every other connection asks again.
  RawConn sleeper(srv.port());
  ASSERT_TRUE(sleeper.send(get("/nap")));
  napping.get_future().wait();
  for (auto& c : conns) ASSERT_TRUE(c->send(get("/quick")));
  auto woke = sleeper.readResponse(5s);
  ASSERT_TRUE(woke);
  EXPECT_EQ(woke->body, "awake");
  for (std::size_t i = 0; i < conns.size(); ++i) {
    auto r = conns[i]->readResponse(5s);
    ASSERT_TRUE(r) << "connection " << i;
    EXPECT_EQ(r->body, "quick") << "connection " << i;
  }
}

TEST_F(LoopAnswers, SlowReaderGetsTheWholeAnswerAndTheConnectionGoesOn) {
  // The keep-alive clock starts once the answer is in the socket's buffers,
  // which this client empties slowly: longer limits than the others here.
  ServerOptions o = shortLimits();
  o.keepAliveTimeout = 30s;
  o.sendIdleTimeout = 10s;
  TestServer srv(router, o);
  struct Case {
    const char* path;
    std::string_view body;
  } cases[] = {
      {"/big", big},
      {"/medium", std::string_view(big).substr(0, kMedium)},
      {"/file", std::string_view(big).substr(kFileOffset, kMedium)},
  };
  for (auto& c : cases) {
    // A small receive window: the answer cannot go out at once.
    RawConn conn(srv.port(), 4096);
    ASSERT_TRUE(conn.send(get(c.path))) << c.path;
    auto r = conn.readResponse(30s);
    ASSERT_TRUE(r) << c.path << ": " << conn.received() << " bytes arrived";
    EXPECT_EQ(r->status, 200) << c.path;
    EXPECT_EQ(r->body.size(), c.body.size()) << c.path;
    EXPECT_TRUE(r->body == c.body) << c.path << ": the bytes differ";
    ASSERT_TRUE(conn.send(get("/quick"))) << c.path;
    r = conn.readResponse();
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(r->body, "quick") << c.path;
  }
}

TEST_F(LoopAnswers, ClientThatStopsReadingIsAbandonedAfterTheSendTimeout) {
  TestServer srv(router, shortLimits());
  RawConn conn(srv.port(), 4096);
  ASSERT_TRUE(conn.send(get("/big")));
  const auto giveUp = std::chrono::steady_clock::now() + 20s;
  while (bigSent.load() == 0 && std::chrono::steady_clock::now() < giveUp) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(bigSent.load(), 1) << "the server is still trying to send";
  ASSERT_TRUE(conn.waitClosed(20s));
  EXPECT_LT(conn.received(), big.size()) << "the whole answer arrived";
}

TEST_F(LoopAnswers, TimeoutsHoldAfterALoopAnswer) {
  TestServer srv(router, shortLimits());
  std::vector<std::string> trickle;
  for (char ch : get("/quick") + "X-Pad: " + std::string(60, 'a') + "\r\n\r\n") trickle.emplace_back(1, ch);
  struct Case {
    const char* name;
    std::vector<std::string> next;  // the next request, piece by piece, 100 ms apart
    bool answered;
  } cases[] = {
      {"silent: closed after the keep-alive time", {}, false},
      {"a head trickled slower than allowed is closed unanswered", trickle, false},
      {"a head in pieces within its time is answered", {"GET /qu", "ick HTTP/1.1\r\nHost: t\r\n", "\r\n"}, true},
  };
  for (auto& c : cases) {
    RawConn conn(srv.port());
    ASSERT_TRUE(conn.send(get("/quick"))) << c.name;
    auto first = conn.readResponse();
    ASSERT_TRUE(first) << c.name;
    std::size_t sent = 0;
    while (sent < c.next.size() && conn.readSome(100ms) && conn.send(c.next[sent])) ++sent;
    if (c.answered) {
      EXPECT_EQ(sent, c.next.size()) << c.name;
      auto r = conn.readResponse();
      ASSERT_TRUE(r) << c.name;
      EXPECT_EQ(r->body, "quick") << c.name;
    } else {
      EXPECT_LT(sent, std::max<std::size_t>(c.next.size(), 1)) << c.name << ": the whole head was accepted";
    }
    ASSERT_TRUE(conn.waitClosed(10s)) << c.name;
    EXPECT_EQ(conn.pending(), "") << c.name;
  }
}

// The loop reuses the storage of one answer for the next, on the same
// connection or another: nothing one request set may be seen by the next.
TEST(LoopExchange, NothingOfOneRequestReachesTheNext) {
  Router router;
  router.use(SecurityHeaders());
  // Tells what the request finds on arrival; with ?set=1 it leaves marks
  // of every kind behind.
  auto look = [](Request& req, Response& res) {
    std::string params;
    for (auto& [k, v] : req.params) params += k + "=" + v + ";";
    std::string seen = "mark=" + std::string(req.header("X-Mark").value_or("-")) + " params=" + params +
                       " query=" + req.rawQuery + " errors=" + std::to_string(req.errors.size()) +
                       " status=" + std::to_string(res.status) + " headers=" + std::to_string(res.headers.size()) +
                       " close=" + std::to_string(res.close) + " after=" + std::to_string(bool(res.afterSend)) +
                       " written=" + std::to_string(res.written) + " body=" + res.body;
    if (req.queryParam("set")) {
      req.errors.push_back("noted");
      res.setHeader("X-Leak", "first");
      res.afterSend = [] {};
      res.data(201, "text/html; charset=utf-8", seen);
    } else {
      res.text(200, seen);
    }
  };
  router.add("GET", "/look/:name", look, Waits::Never);
  router.add("GET", "/also/:other", look, Waits::Never);
  auto options = shortLimits();
  options.ioThreads = 1;  // every answer from the same loop thread
  TestServer srv(router, options);
  const std::string big(3000, 'm');
  const std::string clean =
      "mark=- params=other=again; query= errors=0 status=200 headers=1 close=0 after=0 "
      "written=0 body=";
  struct Case {
    const char* name;
    bool newConnection;
    std::string request;
    int status;
    std::string body;
  } cases[] = {
      {"marks left", false, "GET /look/first?set=1 HTTP/1.1\r\nHost: t\r\nX-Mark: one\r\n\r\n", 201,
       "mark=one params=name=first; query=set=1 errors=0 status=200 headers=1 close=0 after=0 written=0 body="},
      {"same connection", false, get("/also/again"), 200, clean},
      {"marks left again", false, "GET /look/first?set=1 HTTP/1.1\r\nHost: t\r\nX-Mark: one\r\n\r\n", 201,
       "mark=one params=name=first; query=set=1 errors=0 status=200 headers=1 close=0 after=0 written=0 body="},
      {"another connection", true, get("/also/again"), 200, clean},
      // Too large to be kept for the next request: dropped, not reused.
      {"large marks left", false,
       "GET /look/" + big + "?set=" + big + " HTTP/1.1\r\nHost: t\r\nX-Mark: " + big + "\r\n\r\n", 201,
       "mark=" + big + " params=name=" + big + "; query=set=" + big +
           " errors=0 status=200 headers=1 close=0 after=0 written=0 body="},
      {"after large marks", false, get("/also/again"), 200, clean},
  };
  auto conn = std::make_unique<RawConn>(srv.port());
  for (auto& c : cases) {
    if (c.newConnection) conn = std::make_unique<RawConn>(srv.port());
    ASSERT_TRUE(conn->send(c.request)) << c.name;
    auto r = conn->readResponse();
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name;
    EXPECT_EQ(r->body, c.body) << c.name;
    std::string head = r->head;
    for (auto& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    const bool marked = c.status == 201;
    EXPECT_EQ(head.find("x-leak: first") != std::string::npos, marked) << c.name << ": " << r->head;
    EXPECT_EQ(head.find("content-security-policy") != std::string::npos, marked) << c.name << ": " << r->head;
    EXPECT_EQ(head.find("content-type: text/html") != std::string::npos, marked) << c.name << ": " << r->head;
    EXPECT_NE(head.find("x-content-type-options: nosniff"), std::string::npos) << c.name;
  }
}

}  // namespace
}  // namespace stowly::http
