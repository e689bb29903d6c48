// Requests answered by tasks the event loop parks while they wait for the
// database writer: in order on a connection, each with its own answer when
// woken out of order, handed to a worker when their body has not all come,
// waited for by a stopping server; and the tasks themselves.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "common/parking.hpp"
#include "db/database.hpp"
#include "http/loop_fiber.hpp"
#include "http/pipeline.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "support/http_client.hpp"
#include "support/raw_conn.hpp"
#include "support/test_server.hpp"

namespace stowly::http {
namespace {

using namespace std::chrono_literals;
using test::RawConn;
using test::shortLimits;
using test::TestServer;

// Wakes the test holds back, to release parked tasks in an order of its own.
class HeldWakes {
 public:
  void add(parking::Wake w) {
    std::lock_guard lock(mu_);
    wakes_.push_back(std::move(w));
    cv_.notify_all();
  }
  bool waitFor(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return wakes_.size() >= n; });
  }
  std::vector<parking::Wake> take() {
    std::lock_guard lock(mu_);
    return std::move(wakes_);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<parking::Wake> wakes_;
};

class ParkedAnswers : public ::testing::Test {
 protected:
  ParkedAnswers() {
    auto opened = db::Database::open(dir.file("t.db"), 4);
    if (!opened) throw std::runtime_error(opened.message());
    database = std::move(opened.value());
    EXPECT_TRUE(database->exec("CREATE TABLE t (k text UNIQUE)").ok());

    router.use(Recovery(stderr));
    router.add(
        "GET", "/quick", [](Request&, Response& res) { res.text(200, "quick"); }, Waits::Never);
    // Stores the body once: a second time is the writer's refusal, answered 409.
    router.add(
        "POST", "/write",
        [this](Request& req, Response& res) {
          const bool parked = parking::current() != nullptr;
          const std::string body = req.readAllBody();
          auto r = database->grouped(
              [&](db::Database& tx) -> Result<void> {
                auto ins = tx.exec("INSERT INTO t (k) VALUES (?)", {body});
                if (!ins) return ins.error();
                return {};
              },
              "test.write");
          res.text(r ? 200 : 409, (r ? "stored " : "refused ") + body);
          if (parked) res.setHeader("X-Parked", "1");
        },
        Waits::Parks);
    // Parks until the test wakes it, then echoes the body and a header:
    // what the request and its answer held before the park is still theirs.
    router.add(
        "POST", "/hold",
        [this](Request& req, Response& res) {
          const std::string body = req.readAllBody();
          auto* parker = parking::current();
          if (!parker) return res.text(500, "not parked");
          res.setHeader("X-Before", body);
          parker->park([this](parking::Wake w) { held.add(std::move(w)); });
          res.text(200, body + "|" + std::string(req.header("X-Tag").value_or("")));
        },
        Waits::Parks);
  }

  std::string post(std::string_view path, std::string_view body, bool close = false, std::string_view tag = "") {
    return "POST " + std::string(path) + " HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n" + (close ? "Connection: close\r\n" : "") +
           (tag.empty() ? "" : "X-Tag: " + std::string(tag) + "\r\n") + "\r\n" + std::string(body);
  }

  test::TempDir dir;
  std::unique_ptr<db::Database> database;
  HeldWakes held;
  Router router;
};

TEST_F(ParkedAnswers, PipelinedBetweenOtherAnswersInOrder) {
  TestServer srv(router, shortLimits());
  RawConn conn(srv.port());
  ASSERT_TRUE(conn.send(post("/write", "a") + "GET /quick HTTP/1.1\r\nHost: t\r\n\r\n" + post("/write", "b") +
                        post("/write", "a") + "GET /nothing HTTP/1.1\r\nHost: t\r\n\r\n" + post("/write", "", true)));
  auto answers = conn.readAllUntilClosed();
  const std::vector<std::pair<int, std::string>> want = {{200, "stored a"},  {200, "quick"}, {200, "stored b"},
                                                         {409, "refused a"}, {404, ""},      {200, "stored "}};
  ASSERT_EQ(answers.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(answers[i].status, want[i].first) << "answer " << i;
    if (want[i].first != 404) {
      EXPECT_EQ(answers[i].body, want[i].second) << "answer " << i;
    }
  }
  for (std::size_t i : {0, 2, 3, 5}) EXPECT_TRUE(answers[i].hasHeader("X-Parked: 1")) << "answer " << i;
  EXPECT_EQ(conn.pending(), "");
}

// Tasks parked on many connections at once, woken last first: each answer
// is its own request's, and every connection goes on afterwards.
TEST_F(ParkedAnswers, WokenOutOfOrderEachAnswersItsOwn) {
  TestServer srv(router, shortLimits());
  constexpr int kConns = 40;
  std::vector<std::unique_ptr<RawConn>> conns;
  for (int i = 0; i < kConns; ++i) {
    conns.push_back(std::make_unique<RawConn>(srv.port()));
    ASSERT_TRUE(conns.back()->send(post("/hold", "body-" + std::to_string(i), false, "tag-" + std::to_string(i))));
  }
  ASSERT_TRUE(held.waitFor(kConns));
  auto wakes = held.take();
  for (auto it = wakes.rbegin(); it != wakes.rend(); ++it) (*it)();
  for (int i = 0; i < kConns; ++i) {
    auto r = conns[i]->readResponse(5s);
    ASSERT_TRUE(r) << "connection " << i;
    EXPECT_EQ(r->status, 200) << "connection " << i;
    EXPECT_EQ(r->body, "body-" + std::to_string(i) + "|tag-" + std::to_string(i));
    EXPECT_TRUE(r->hasHeader("X-Before: body-" + std::to_string(i))) << r->head;
    ASSERT_TRUE(conns[i]->send(post("/write", "next-" + std::to_string(i))));
  }
  for (int i = 0; i < kConns; ++i) {
    auto r = conns[i]->readResponse(5s);
    ASSERT_TRUE(r) << "connection " << i;
    EXPECT_EQ(r->body, "stored next-" + std::to_string(i));
  }
}

// A body that is not all there with its head is awaited by the loop and
// then parked; one that is chunked, or that the client waits to be invited
// to send, is read by a worker, where the same write blocks.
TEST_F(ParkedAnswers, BodiesNotWhollyHereAreAwaitedOrGoToAWorker) {
  TestServer srv(router, shortLimits());
  struct Case {
    const char* name;
    std::string first, second;
    std::string stored;
    bool parked;
  } cases[] = {
      {"body split", "POST /write HTTP/1.1\r\nHost: t\r\nContent-Length: 6\r\n\r\nspl", "it1", "split1", true},
      {"chunked", "POST /write HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n6\r\nchunk1\r\n", "0\r\n\r\n",
       "chunk1", false},
      {"expects 100-continue",
       "POST /write HTTP/1.1\r\nHost: t\r\nContent-Length: 6\r\nExpect: 100-continue\r\n\r\nwaited", "", "waited",
       false},
  };
  for (auto& c : cases) {
    RawConn conn(srv.port());
    ASSERT_TRUE(conn.send(c.first)) << c.name;
    std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(conn.send(c.second)) << c.name;
    auto r = conn.readResponse(5s);
    if (r && r->status == 100) r = conn.readResponse(5s);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, 200) << c.name;
    EXPECT_EQ(r->hasHeader("X-Parked: 1"), c.parked) << c.name;
    EXPECT_EQ(r->body, "stored " + c.stored) << c.name;
  }
}

TEST_F(ParkedAnswers, StoppingServerWaitsForAParkedAnswer) {
  auto srv = std::make_unique<Server>(router, shortLimits());
  ASSERT_TRUE(srv->listen("127.0.0.1", 0).ok());
  srv->start();
  RawConn conn(srv->port());
  ASSERT_TRUE(conn.send(post("/hold", "late")));
  ASSERT_TRUE(held.waitFor(1));
  auto stopped = std::async(std::launch::async, [&] { srv->stop(); });
  EXPECT_EQ(stopped.wait_for(200ms), std::future_status::timeout);
  for (auto& w : held.take()) w();
  auto answers = conn.readAllUntilClosed();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].body, "late|");
  EXPECT_TRUE(conn.closed());
  conn.shutdownWrite();  // the server's lingering close ends with it
  EXPECT_EQ(stopped.wait_for(5s), std::future_status::ready);
}

// The tasks on their own, on a loop the test runs.
TEST(LoopFiber, RunsToTheEndOrParksAndResumesOnItsLoop) {
  boost::asio::io_context loop;
  auto gate = std::make_shared<LoopGate>(loop);
  std::vector<std::string> seen;
  EXPECT_TRUE(runOnFiber(
      gate, [&] { seen.push_back(parking::current() ? "task" : "no parker"); }, [&] { seen.push_back("then"); }));
  EXPECT_EQ(parking::current(), nullptr);

  std::thread::id wokenOn;
  std::thread waker;
  EXPECT_FALSE(runOnFiber(
      gate,
      [&] {
        parking::current()->park([&](parking::Wake w) { waker = std::thread([w = std::move(w)] { w(); }); });
        wokenOn = std::this_thread::get_id();
        seen.push_back("resumed");
      },
      [&] { seen.push_back("then"); }));
  seen.push_back("parked");
  waker.join();
  loop.run();
  EXPECT_EQ(wokenOn, std::this_thread::get_id());
  EXPECT_EQ(seen, (std::vector<std::string>{"task", "parked", "resumed", "then"}));
}

// A task whose wake reaches a loop that is then torn down unrun is unwound
// there: what its stack held is released, nothing leaks.
TEST(LoopFiber, ATaskItsLoopDropsIsUnwound) {
  auto released = std::make_shared<int>(0);
  bool resumed = false;
  {
    boost::asio::io_context loop;
    auto gate = std::make_shared<LoopGate>(loop);
    EXPECT_FALSE(runOnFiber(
        gate,
        [&, held = released] {
          auto onStack = held;
          parking::current()->park([](parking::Wake w) { w(); });
          resumed = true;
        },
        [&] { resumed = true; }));
    EXPECT_GT(released.use_count(), 1);
  }
  EXPECT_FALSE(resumed);
  EXPECT_EQ(released.use_count(), 1);
}

}  // namespace
}  // namespace stowly::http
