// The server's limits against real sockets: silent, slow and stalled
// clients end at their timeouts while steady ones go on, and the connection
// cap turns the one connection too many away with a 503.
#include <gtest/gtest.h>

#include <future>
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
    router.add("POST", "/upload", [this](Request& req, Response& res) {
      std::size_t total = 0;
      char buf[16384];
      try {
        while (std::size_t n = req.readBody(buf, sizeof buf)) total += n;
      } catch (const ClientError& e) {
        bodyError.set_value(e.kind());
        throw;
      }
      res.text(200, std::to_string(total));
    });
    router.add("GET", "/big", [this](Request&, Response& res) {
      res.text(200, std::string(kBigBody, 'b'));
      res.afterSend = [this] { bigSent.set_value(); };
    });
  }

  static constexpr std::size_t kBigBody = 32 << 20;
  Router router;
  std::promise<ClientError::Kind> bodyError;
  std::promise<void> bigSent;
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

TEST_F(ServerLimits, BodyDeclaredLongerThanSentIsCutAfterTheIdleTimeout) {
  TestServer srv(router, shortLimits());
  RawConn conn(srv.port());
  ASSERT_TRUE(conn.send("POST /upload HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\n0123456789"));
  auto kind = bodyError.get_future();
  ASSERT_EQ(kind.wait_for(10s), std::future_status::ready) << "the handler is still waiting for the body";
  EXPECT_EQ(kind.get(), ClientError::Kind::Timeout);
  auto r = conn.readResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 408);
  EXPECT_TRUE(conn.waitClosed(10s));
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

TEST_F(ServerLimits, ClientThatStopsReadingIsAbandonedAfterTheSendTimeout) {
  TestServer srv(router, shortLimits());
  // A small receive window: the answer stalls after a few hundred KiB.
  RawConn conn(srv.port(), 4096);
  ASSERT_TRUE(conn.send("GET /big HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto sent = bigSent.get_future();
  ASSERT_EQ(sent.wait_for(20s), std::future_status::ready) << "the server is still trying to send";
  ASSERT_TRUE(conn.waitClosed(20s));
  EXPECT_LT(conn.received(), kBigBody) << "the whole answer arrived";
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
