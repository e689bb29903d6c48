// The server's limits against real sockets: silent, slow and stalled
// clients end at their timeouts while steady ones go on, bodies stay within
// their route's limit and their client's share, and the connection cap
// turns the one connection too many away with a 503.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "http/client_error.hpp"
#include "http/pipeline.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "support/raw_conn.hpp"
#include "support/test_server.hpp"

namespace stowly::http {
namespace {

using namespace std::chrono_literals;
using test::RawConn;
using test::shortLimits;
using test::TestServer;

const std::string kGet = "GET /fast HTTP/1.1\r\nHost: t\r\n\r\n";

class ServerLimits : public ::testing::Test {
 protected:
  ServerLimits() {
    router.use(Recovery(stderr));
    router.add("GET", "/fast", [](Request&, Response& res) { res.text(200, "fast"); });
    // Counts the body it reads; a ClientError while reading is reported
    // to the test, then left to the pipeline.
    router.add(
        "POST", "/upload",
        [this](Request& req, Response& res) {
          std::size_t total = 0;
          char buf[16384];
          try {
            while (std::size_t n = req.readBody(buf, sizeof buf)) total += n;
          } catch (const ClientError& e) {
            bodyError.set_value(e.kind());
            throw;
          }
          res.text(200, std::to_string(total));
        },
        Waits::Maybe, BodyLimit{[](std::string_view) { return 64 << 20; }, {}});
    router.add("GET", "/big", [this](Request&, Response& res) {
      res.text(200, std::string(kBigBody, 'b'));
      res.afterSend = [this] { bigSent.set_value(); };
    });
    // The same size from a file, as stored shares are sent.
    router.add("GET", "/bigfile", [this](Request&, Response& res) {
      const int fd = ::open(bigFile.c_str(), O_RDONLY | O_CLOEXEC);
      res.file(200, UniqueFd(fd), 0, static_cast<std::int64_t>(kBigBody));
      res.afterSend = [this] { bigSent.set_value(); };
    });
    // A route of 1000 bytes at most, refused in its own words; it counts
    // what it read of every body it was given.
    router.add(
        "POST", "/small",
        [this](Request& req, Response& res) {
          char buf[4096];
          try {
            while (req.readBody(buf, sizeof buf) > 0) {
            }
          } catch (const ClientError&) {
            smallRead = req.bodyBytes;
            throw;
          }
          smallRead = req.bodyBytes;
          res.text(200, "taken");
        },
        Waits::Maybe,
        BodyLimit{[](std::string_view) { return 1000; },
                  [](Request&, Response& res) { res.text(403, "too much for /small"); }});
    writeBigFile();
  }

  void writeBigFile() {
    const int fd = ::open(bigFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kBigBody)), 0);
    ::close(fd);
  }
  ~ServerLimits() override { ::unlink(bigFile.c_str()); }

  static constexpr std::size_t kBigBody = 32 << 20;
  Router router;
  std::promise<ClientError::Kind> bodyError;
  std::promise<void> bigSent;
  std::atomic<std::size_t> smallRead{0};
  const std::string bigFile = "/tmp/stowly-limits-" + std::to_string(::getpid());
};

TEST_F(ServerLimits, ConnectionThatSendsNothingIsClosedAfterTheHeaderTimeout) {
  TestServer srv(router, shortLimits());
  RawConn conn(srv.port());
  ASSERT_TRUE(conn.waitClosed(10s));
  EXPECT_EQ(conn.pending(), "");
}

TEST_F(ServerLimits, HeadTrickledSlowerThanAllowedIsClosed) {
  TestServer srv(router, shortLimits());
  RawConn conn(srv.port());
  const std::string head = "GET /fast HTTP/1.1\r\nHost: t\r\nX-Pad: " + std::string(60, 'a') + "\r\n\r\n";
  std::size_t sent = 0;
  // One byte every 100 ms: each gap is short, the whole head is not.
  while (sent < head.size() && conn.readSome(100ms) && conn.send(head.substr(sent, 1))) ++sent;
  EXPECT_LT(sent, head.size()) << "the whole head was accepted";
  ASSERT_TRUE(conn.waitClosed(10s));
  EXPECT_EQ(conn.pending().find("200"), std::string::npos) << conn.pending();
}

// A short body is awaited by the event loop (the handler never runs for a
// body that does not come), a long one by the handler's worker: both end
// at the idle timeout with a 408.
TEST_F(ServerLimits, BodyDeclaredLongerThanSentIsCutAfterTheIdleTimeout) {
  struct Case {
    const char* name;
    std::size_t sent;
    bool handlerRuns;
  };
  for (const Case& c : {Case{"first piece on the loop", 10, false}, Case{"worker", 300 << 10, true}}) {
    SCOPED_TRACE(c.name);
    bodyError = {};
    TestServer srv(router, shortLimits());
    RawConn conn(srv.port());
    ASSERT_TRUE(conn.send("POST /upload HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(c.sent + 100) +
                          "\r\n\r\n" + std::string(c.sent, 'x')));
    auto r = conn.readResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 408);
    EXPECT_TRUE(conn.waitClosed(10s));
    auto kind = bodyError.get_future();
    if (c.handlerRuns) {
      ASSERT_EQ(kind.wait_for(0s), std::future_status::ready) << "the handler never saw the body end";
      EXPECT_EQ(kind.get(), ClientError::Kind::Timeout);
    } else {
      EXPECT_EQ(kind.wait_for(0s), std::future_status::timeout) << "the handler ran for a body that never came";
    }
  }
}

TEST_F(ServerLimits, IdleKeepAliveClosesWhileAnActiveOneIsServed) {
  TestServer srv(router, shortLimits());
  RawConn idle(srv.port());
  RawConn active(srv.port());
  for (RawConn* c : {&idle, &active}) {
    ASSERT_TRUE(c->send(kGet));
    auto r = c->readResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "fast");
  }
  // The active client asks again every 200 ms, well within its keep-alive
  // time, until the idle one has been closed and for a while after.
  int served = 0;
  const auto giveUp = std::chrono::steady_clock::now() + 15s;
  while (std::chrono::steady_clock::now() < giveUp && (!idle.closed() || served < 12)) {
    // The pause between requests, watching for an unwanted close.
    ASSERT_TRUE(active.readSome(200ms)) << "the active connection ended after " << served << " answers";
    idle.readSome(0ms);
    ASSERT_TRUE(active.send(kGet)) << "after " << served << " answers";
    auto r = active.readResponse();
    ASSERT_TRUE(r) << "the active connection ended after " << served << " answers";
    EXPECT_EQ(r->body, "fast");
    ++served;
  }
  EXPECT_TRUE(idle.closed());
  EXPECT_EQ(idle.pending(), "");
  EXPECT_FALSE(active.closed());
}

// Whether the answer is in memory or a file sent by sendfile, a client
// that stops reading holds no worker while it stalls and is abandoned after
// the send timeout.
TEST_F(ServerLimits, ClientThatStopsReadingIsAbandonedAfterTheSendTimeout) {
  for (const char* path : {"/big", "/bigfile"}) {
    SCOPED_TRACE(path);
    bigSent = {};
    auto options = shortLimits();
    options.sendIdleTimeout = 3s;
    TestServer srv(router, options);
    // A small receive window: the answer stalls after a few hundred KiB.
    RawConn conn(srv.port(), 4096);
    ASSERT_TRUE(conn.send(std::string("GET ") + path + " HTTP/1.1\r\nHost: t\r\n\r\n"));
    auto sent = bigSent.get_future();
    // Stalled, the connection waits on the loop, not on a worker.
    bool workerFree = false;
    for (int i = 0; i < 100 && !workerFree && sent.wait_for(20ms) != std::future_status::ready; ++i)
      workerFree = i > 10 && srv.stats().busyWorkers == 0;
    EXPECT_TRUE(workerFree) << "a worker waits on the stalled client";
    ASSERT_EQ(sent.wait_for(20s), std::future_status::ready) << "the server is still trying to send";
    ASSERT_TRUE(conn.waitClosed(20s));
    EXPECT_LT(conn.received(), kBigBody) << "the whole answer arrived";
  }
}

// A body's size against its route's limit: one announced over it is refused
// from its head, without reading it (and without inviting it); a chunked
// one is cut one byte past the limit. Refusals are the route's own answer
// and close the connection.
TEST_F(ServerLimits, BodiesStayWithinTheirRoutesLimit) {
  TestServer srv(router, shortLimits());
  auto fixed = [](std::size_t announced, std::size_t sent, const std::string& extra = "") {
    return "POST /small HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(announced) + "\r\n" + extra + "\r\n" +
           std::string(sent, 'b');
  };
  auto chunked = [](std::size_t bytes) {
    std::string out = "POST /small HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (std::size_t left = bytes; left > 0;) {
      const std::size_t n = std::min<std::size_t>(left, 300);
      out += fmt::format("{:x}\r\n{}\r\n", n, std::string(n, 'c'));
      left -= n;
    }
    return out + "0\r\n\r\n";
  };
  struct Case {
    const char* name;
    std::string request;
    int status;
    std::size_t mostRead;  // what the handler may have read
    bool closes;
  };
  const Case cases[] = {
      {"at the limit", fixed(1000, 1000), 200, 1000, false},
      {"announced one over, nothing sent", fixed(1001, 0), 403, 0, true},
      {"announced far over, nothing sent", fixed(1 << 30, 0), 403, 0, true},
      {"announced over, waits for 100-continue", fixed(5000, 0, "Expect: 100-continue\r\n"), 403, 0, true},
      {"chunked at the limit", chunked(1000), 200, 1000, false},
      {"chunked over", chunked(5000), 403, 1001, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    smallRead = 0;
    RawConn conn(srv.port());
    ASSERT_TRUE(conn.send(c.request));
    auto r = conn.readResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_NE(r->head.find("HTTP/1.1 100"), 0u);
    if (c.status == 403) {
      EXPECT_EQ(r->body, "too much for /small");
    }
    EXPECT_LE(smallRead.load(), c.mostRead);
    EXPECT_EQ(conn.waitClosed(c.closes ? 10s : 300ms), c.closes);
  }
}

// After a refusal the rest of a body is read only up to 1 MiB, then the
// connection closes: a client cannot make the server read a large body it
// already said no to.
TEST_F(ServerLimits, RefusedBodyIsDrainedOnlyAMebibyte) {
  TestServer srv(router, shortLimits());
  RawConn conn(srv.port());
  ASSERT_TRUE(conn.send("POST /small HTTP/1.1\r\nHost: t\r\nContent-Length: 104857600\r\n\r\n"));
  auto r = conn.readResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 403);
  const std::string piece(64 << 10, 'x');
  std::size_t sent = 0;
  while (sent < (100u << 20) && conn.send(piece)) sent += piece.size();
  EXPECT_LT(sent, 8u << 20) << "the server went on reading the refused body";
  EXPECT_TRUE(conn.waitClosed(10s));
}

// A body below the minimum rate is cut once its grace time is over, on the
// loop (its first piece) and on a worker alike; one that comes in bursts,
// each followed by a pause shorter than the timeouts, well above the rate
// on average, is never cut.
TEST_F(ServerLimits, MinimumRateCutsATrickleButNotASteadySender) {
  auto options = shortLimits();
  options.bodyIdleTimeout = 2s;
  options.bodyMinRate = 1000;
  options.bodyMinRateGrace = 1s;
  TestServer srv(router, options);
  struct Case {
    const char* name;
    std::size_t head;  // sent with the head
    std::size_t burst;
    std::chrono::milliseconds pause;
    int bursts;
    bool cut;
  };
  const Case cases[] = {
      {"trickle, first piece", 0, 10, 300ms, 30, true},
      {"trickle, on a worker", 300 << 10, 10, 300ms, 30, true},
      {"bursts after pauses", 0, 3000, 1500ms, 5, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawConn conn(srv.port());
    const std::size_t total = c.head + c.burst * static_cast<std::size_t>(c.bursts);
    ASSERT_TRUE(conn.send("POST /upload HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(total) + "\r\n\r\n" +
                          std::string(c.head, 'h')));
    int sentBursts = 0;
    for (; sentBursts < c.bursts; ++sentBursts) {
      if (!conn.send(std::string(c.burst, 'b')) || !conn.readSome(c.pause)) break;
      if (conn.pending().find("408") != std::string::npos) break;
    }
    auto r = conn.readResponse();
    ASSERT_TRUE(r) << "after " << sentBursts << " bursts";
    if (c.cut) {
      EXPECT_EQ(r->status, 408);
      EXPECT_LT(sentBursts, c.bursts);
      EXPECT_TRUE(conn.waitClosed(10s));
    } else {
      EXPECT_EQ(r->status, 200);
      EXPECT_EQ(r->body, std::to_string(total));
    }
  }
}

// Bodies that came whole with their heads are in, not in flight: however
// many of one client's wait on their handlers at once, none is refused.
TEST_F(ServerLimits, BodiesThatCameWholeDoNotCountAsInFlight) {
  auto options = shortLimits();
  options.maxBodiesPerClient = 2;
  constexpr int kConns = 12;
  std::mutex mu;
  std::condition_variable cv;
  int waiting = 0;
  router.add("POST", "/gather", [&](Request& req, Response& res) {
    (void)req.readAllBody();
    std::unique_lock lock(mu);
    ++waiting;
    cv.notify_all();
    cv.wait_for(lock, 10s, [&] { return waiting >= kConns; });
    res.text(200, "gathered");
  });
  TestServer srv(router, options);
  std::vector<std::unique_ptr<RawConn>> conns;
  for (int i = 0; i < kConns; ++i) {
    conns.push_back(std::make_unique<RawConn>(srv.port()));
    ASSERT_TRUE(conns.back()->send("POST /gather HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nwhole"));
  }
  for (auto& c : conns) {
    auto r = c->readResponse(20s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
}

// One client's bodies in flight are bounded; another client (named by a
// trusted proxy's header) is not held up by it, and a slot comes back when
// a body ends.
TEST_F(ServerLimits, BodiesInFlightAreBoundedPerClient) {
  auto options = shortLimits();
  options.bodyIdleTimeout = 5s;
  options.maxBodiesPerClient = 2;
  TestServer srv(router, options);
  auto open = [&](const std::string& client) {
    auto c = std::make_unique<RawConn>(srv.port());
    c->send("POST /upload HTTP/1.1\r\nHost: t\r\nX-Real-IP: " + client + "\r\nContent-Length: 4\r\n\r\nab");
    return c;
  };
  std::vector<std::unique_ptr<RawConn>> a;
  for (int i = 0; i < 3; ++i) a.push_back(open("198.51.100.1"));
  // The connections reach the server in any order: one of them, whichever
  // came last, is refused.
  int refused = -1;
  for (int i = 0; i < 3; ++i) {
    auto r = a[i]->readResponse(300ms);
    if (!r) continue;
    EXPECT_EQ(refused, -1) << "two refused";
    EXPECT_EQ(r->status, 429);
    EXPECT_TRUE(r->hasHeader("Retry-After: 5"));
    EXPECT_TRUE(a[i]->waitClosed(10s));
    refused = i;
  }
  ASSERT_NE(refused, -1) << "no body was refused";
  auto b = open("198.51.100.2");
  ASSERT_TRUE(b->send("cd"));
  auto r = b->readResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  const int first = refused == 0 ? 1 : 0;
  ASSERT_TRUE(a[first]->send("cd"));
  r = a[first]->readResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  auto a4 = open("198.51.100.1");
  ASSERT_TRUE(a4->send("cd"));
  r = a4->readResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << "the slot of the finished body came back";
}

TEST_F(ServerLimits, SlowButSteadyUploadIsNotCut) {
  TestServer srv(router, shortLimits());
  RawConn conn(srv.port());
  const std::string piece(4096, 'u');
  const int pieces = 20;
  ASSERT_TRUE(conn.send("POST /upload HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(piece.size() * pieces) +
                        "\r\n\r\n"));
  // A piece every 150 ms: 3 s in all, many times each timeout, but never
  // silent for as long as one.
  for (int i = 0; i < pieces; ++i) {
    ASSERT_TRUE(conn.readSome(150ms)) << "closed after " << i << " pieces";
    ASSERT_TRUE(conn.send(piece)) << "closed after " << i << " pieces";
  }
  auto r = conn.readResponse();
  ASSERT_TRUE(r) << conn.pending();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, std::to_string(piece.size() * pieces));
}

TEST_F(ServerLimits, ConnectionBeyondTheCapGets503UntilOneCloses) {
  ServerOptions o = shortLimits();
  o.keepAliveTimeout = 30s;
  o.maxConnections = 3;
  Server server(router, o);
  ASSERT_TRUE(server.listen("127.0.0.1", 0));
  server.start();
  std::vector<std::unique_ptr<RawConn>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(std::make_unique<RawConn>(server.port()));
    ASSERT_TRUE(held.back()->send(kGet));
    ASSERT_TRUE(held.back()->readResponse()) << "connection " << i;
  }
  {
    RawConn extra(server.port());
    auto answers = extra.readAllUntilClosed();
    ASSERT_TRUE(extra.closed());
    ASSERT_EQ(answers.size(), 1u) << extra.pending();
    EXPECT_EQ(answers[0].status, 503);
    EXPECT_TRUE(answers[0].hasHeader("Retry-After: 5")) << answers[0].head;
    EXPECT_TRUE(answers[0].hasHeader("Connection: close")) << answers[0].head;
  }
  held.pop_back();
  const auto giveUp = std::chrono::steady_clock::now() + 10s;
  while (server.stats().openConnections > 2 && std::chrono::steady_clock::now() < giveUp)
    std::this_thread::sleep_for(10ms);
  RawConn next(server.port());
  ASSERT_TRUE(next.send(kGet));
  auto r = next.readResponse();
  ASSERT_TRUE(r) << next.pending();
  EXPECT_EQ(r->status, 200);
  // The held ones were never disturbed.
  for (auto& c : held) {
    ASSERT_TRUE(c->send(kGet));
    auto again = c->readResponse();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 200);
  }
  server.stop();
}

}  // namespace
}  // namespace stowly::http
