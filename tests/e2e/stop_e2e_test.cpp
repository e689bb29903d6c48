// Stopping the real binary with SIGTERM: a request in flight is finished,
// new connections are refused, the process exits cleanly and leaves no
// database journal; idle connections do not hold the stop up.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "support/http_client.hpp"
#include "support/raw_conn.hpp"
#include "support/service_process.hpp"

namespace stowly::test {
namespace {

using namespace std::chrono_literals;

// Waits until nothing accepts on the port any more.
bool refusesWithin(std::uint16_t port, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (portOpen(port)) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

TEST(StopE2E, UploadInFlightFinishesAndTheProcessExitsCleanly) {
  TempDir dir;
  ServiceProcess svc(dir.path());
  std::string contentType;
  std::string file(2 << 20, 'x');
  const std::string body = multipartBody({{"expire_value", "1", std::nullopt, ""},
                                          {"expire_style", "day", std::nullopt, ""},
                                          {"file", file, std::string("in-flight.bin"), "application/octet-stream"}},
                                         &contentType);
  RawConn conn(svc.port());
  // Asking for 100-continue shows when the handler has begun to read.
  ASSERT_TRUE(conn.send("POST /share/file/ HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Type: " +
                        contentType + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n"));
  for (auto end = std::chrono::steady_clock::now() + 10s;
       conn.pending().find("\r\n\r\n") == std::string::npos && std::chrono::steady_clock::now() < end;)
    ASSERT_TRUE(conn.readSome(100ms));
  ASSERT_EQ(conn.pending(), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(conn.send(body.substr(0, body.size() / 2)));

  ASSERT_EQ(::kill(svc.pid(), SIGTERM), 0);
  EXPECT_TRUE(refusesWithin(svc.port(), 5s)) << "still accepting after SIGTERM";

  ASSERT_TRUE(conn.send(body.substr(body.size() / 2)));
  auto answers = conn.readAllUntilClosed(10s);
  ASSERT_EQ(answers.size(), 2u) << conn.pending();  // the 100 Continue, then the answer
  EXPECT_EQ(answers[1].status, 200) << answers[1].body;
  EXPECT_NE(answers[1].body.find("\"code\":200"), std::string::npos) << answers[1].body;
  EXPECT_TRUE(answers[1].hasHeader("Connection: close"));

  // Within the 10 s grace, with a little room.
  EXPECT_EQ(svc.wait(15000), 0) << svc.stderrText();
  EXPECT_TRUE(std::filesystem::exists(dir.path() + "/data/stowly.db"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/data/stowly.db-wal"));
}

TEST(StopE2E, IdleKeepAliveConnectionsDoNotHoldTheStopUp) {
  TempDir dir;
  ServiceProcess svc(dir.path());
  std::vector<std::unique_ptr<RawConn>> idle;
  for (int i = 0; i < 5; ++i) {
    idle.push_back(std::make_unique<RawConn>(svc.port()));
    ASSERT_TRUE(idle.back()->send("GET /robots.txt HTTP/1.1\r\nHost: t\r\n\r\n"));
    auto r = idle.back()->readResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
  ASSERT_EQ(::kill(svc.pid(), SIGTERM), 0);
  // Far less than the 10 s grace that a request in flight would get.
  EXPECT_EQ(svc.wait(5000), 0) << svc.stderrText();
  for (auto& c : idle) EXPECT_TRUE(c->waitClosed(1s));
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/data/stowly.db-wal"));
}

}  // namespace
}  // namespace stowly::test
