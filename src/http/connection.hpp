// One client connection and its lifecycle: the request head is awaited on
// an event loop (where an idle or slow client costs no thread); a request
// whose handler never waits is answered right there, any other is served on
// a worker thread (where handlers may block) and the connection goes back
// to its loop to wait for the next head, or closes.
#pragma once

#include <pthread.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "http/body_gate.hpp"
#include "http/loop_fiber.hpp"
#include "http/router.hpp"
#include "http/server_options.hpp"
#include "http/target.hpp"
#include "http/wire.hpp"
#include "http/worker_pool.hpp"

namespace stowly::http {

class Connection;

// Tells a loop's connections that their next request head has arrived. The
// loop's own reactor would try a receive each time a connection starts to
// wait (asio's speculative read), and right after an answer that receive
// nearly always finds nothing: one wasted system call per request, or the
// re-registration that a plain wait costs instead. Here each waiting
// socket stays registered, edge-triggered, in an epoll set of the loop's
// own, and the loop wakes once for all the sockets that became readable.
class ReadyPoller {
 public:
  explicit ReadyPoller(boost::asio::io_context& loop);
  ~ReadyPoller();
  ReadyPoller(const ReadyPoller&) = delete;
  ReadyPoller& operator=(const ReadyPoller&) = delete;

  boost::asio::io_context& loop() { return loop_; }
  // How parked tasks of this loop are woken.
  const std::shared_ptr<LoopGate>& gate() const { return gate_; }
  // Called on the loop's thread only.
  bool add(int fd, Connection* c);
  void remove(int fd);

 private:
  void arm();
  void drain();

  boost::asio::io_context& loop_;
  int epfd_;
  boost::asio::posix::stream_descriptor sd_;
  bool armed_ = false;
  std::shared_ptr<LoopGate> gate_;
};

// What every connection of one server shares.
struct ServerCore {
  ServerCore(const Router& r, ServerOptions o, std::size_t cap, std::size_t workerThreads, std::size_t stackBytes);

  const Router& router;
  const ServerOptions options;
  const std::size_t maxConnections;
  // One event loop per thread, as many as options.ioThreads: a connection
  // stays on one loop, so its handlers never run at once and no loop hands
  // events to another thread.
  std::vector<std::unique_ptr<boost::asio::io_context>> loops;
  // One per loop, in the same order (destroyed before the loops).
  std::vector<std::unique_ptr<ReadyPoller>> pollers;
  WorkerPool workers;
  BodyGate bodies;
  std::atomic<bool> stopping{false};

  // Live connections, for the cap, the stop and the watchdog.
  std::mutex mu;
  std::condition_variable cv;
  std::unordered_map<Connection*, std::weak_ptr<Connection>> live;

  std::size_t openConnections();
  // The loop of the next connection, in turn.
  boost::asio::io_context& nextLoop();
  ReadyPoller& pollerOf(const boost::asio::execution_context& loop);

 private:
  std::atomic<std::size_t> turn_{0};
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  using tcp = boost::asio::ip::tcp;
  Connection(ServerCore& core, tcp::socket socket);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Begins waiting for the first request head.
  void start();
  // The server is stopping: a connection waiting for a head closes now, one
  // being served closes after its answer.
  void requestStop();
  // The grace period is over: breaks off whatever the connection waits for.
  void forceClose();

  // For the watchdog.
  const wire::ActivityMark& activity() const { return activity_; }
  pthread_t workerThread() const { return worker_; }
  std::string describe() const;
  bool reported = false;  // the watchdog's own mark

 private:
  friend class ReadyPoller;
  using Parser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;
  struct Exchange;
  // After a head on the loop: read the next head, the connection is
  // elsewhere (a worker, a parked task, closing), or its body is read on.
  enum class Inline { Next, Gone, Wait };
  // Answers the server gives in place of the route's before its body is read.
  enum class Refusal { TooLarge, TooManyBodies, TooSlow, BodySilent };
  // How sending an answer ended: the connection carries on, closes, or
  // waits on the loop for a client that stopped reading.
  enum class Sent { Keep, Close, Stalled };

  void newParser();
  void waitForHead(std::chrono::steady_clock::time_point deadline, bool idle);
  void readHead();
  // Feeds bytes to the parser; what it leaves (a partial head, the body, the
  // next requests) is kept in buffer_.
  boost::system::error_code parse(const char* data, std::size_t size);
  // The request whose head is parsed: refused when its body may not come,
  // answered here when it never waits, else handed to a worker (once the
  // first piece of its body is here). Next: the loop reads the next head.
  Inline dispatch();
  // The checks a head passes before its body is read: the route's body
  // limit and the client's bodies in flight (taking a slot for this one).
  std::optional<Refusal> admit(const Router::Match& match);
  // The request past its checks, with as much of its body as the loop reads.
  Inline proceed(RequestTarget target, const Router::Match& match);
  // The request goes to a worker, which reads what is left of it.
  Inline toWorker();
  // Bytes of the body the loop reads before anyone serves the request.
  std::uint64_t preReadWant() const;
  // Reads the body's first piece on the loop, within its idle time and pace.
  void readBodyPiece();
  // The refusal's answer through the pipeline, then the connection closes.
  void refuse(Request& req, Response& res, const Router::Match& match, Refusal refusal) const;
  static std::shared_ptr<Exchange> loopExchange();
  // body: the request's body, when it has one; refusal: answer that instead
  // of the route.
  Inline answerInline(RequestTarget target, const Router::Match& match, BodySource* body = nullptr,
                      std::optional<Refusal> refusal = std::nullopt);
  // The body of the parsed head when all of it is already here and small,
  // taken out of buffer_; else nothing.
  std::optional<std::string> takeWholeBody();
  // Answers on a task of the loop's own, which parks while it waits.
  Inline answerParked(RequestTarget target, const Router::Match& match, std::string body);
  // A parked task has answered: the loop goes on with the connection.
  void afterParked();
  // After an answer on the loop: the next head's deadline, by whether it
  // has begun to arrive. True when nothing of it is here yet.
  bool nextHeadDeadline();
  void handOff(std::shared_ptr<Exchange> unfinished, std::int64_t sent);
  // A client stopped reading an answer: the loop waits (within the send
  // timeout) until it takes more, and a worker sends on.
  void waitWritable(std::shared_ptr<Exchange> unfinished, std::int64_t sent);
  // The wait in progress gives up at this time; the timer is only moved
  // when it would fire too late, and looks again when it fires early.
  void setDeadline(std::chrono::steady_clock::time_point deadline);
  void armTimer(std::chrono::steady_clock::time_point at);
  // Waits for the next bytes of a head on the loop's poller.
  void awaitReadable();
  // Off the poller: the loop no longer waits for this socket's head.
  void unwatch();
  void lingerClose();
  void lingerRead();
  void onHead(boost::system::error_code ec);
  void closeInLoop();
  // While a worker serves the connection the event loop lets go of the
  // socket, so the client's bytes wake only that worker and not the loop.
  bool detach();
  bool reattach();
  void answerAndClose(int status);
  void serve(std::shared_ptr<Exchange> unfinished = nullptr, std::int64_t sent = 0);
  // Serves the parsed request; a stalled answer is left in `stalled`.
  Sent serveOne(wire::TimedSocket& io, std::shared_ptr<Exchange>& stalled);
  // The answer's head, once the handler has run.
  void prepareAnswer(Exchange& ex);
  // Sends the answer from byte `sent` on (head and body counted together),
  // waiting a little on a slow client; Stalled (with ex.sent) when it stops
  // reading for longer.
  Sent transmit(Exchange& ex, std::int64_t sent);
  // Sends what the socket takes at once: the bytes sent, -1 when the peer
  // is gone.
  std::int64_t sendNow(Exchange& ex);

  ServerCore& core_;
  tcp::socket socket_;
  boost::asio::steady_timer timer_;
  const int fd_;  // the socket's descriptor, whoever holds it
  tcp protocol_ = tcp::v4();
  ReadyPoller& poller_;
  // Held while the socket is on the poller, whose events carry a plain
  // pointer: the connection outlives its registration.
  std::shared_ptr<Connection> watched_;
  boost::beast::flat_buffer buffer_;
  std::optional<Parser> parser_;
  std::string peer_;
  std::chrono::steady_clock::time_point headDeadline_{};
  std::chrono::steady_clock::time_point deadline_{};
  std::chrono::steady_clock::time_point timerAt_{};
  bool timerArmed_ = false;
  bool inLoop_ = true;     // touched on the connection's strand only
  bool closed_ = false;    // written on the strand under fdMu_
  bool released_ = false;  // the loop has let go of fd_ (under fdMu_)
  bool idleWait_ = false;
  // A task of the loop's is answering a request: the loop leaves the socket
  // alone until it has.
  bool parked_ = false;
  Inline parkedResult_ = Inline::Gone;
  std::int64_t lingerDropped_ = 0;
  // The request's body: its pace, its client's slot, whether its head
  // passed admit(), and the first piece being read on the loop.
  wire::BodyPace pace_;
  std::optional<BodyGate::Slot> bodySlot_;
  bool admitted_ = false;
  bool preReading_ = false;
  // Waiting for a client that stopped reading: a close then resets.
  bool resetOnClose_ = false;
  std::uint64_t preReadWant_ = 0;
  std::optional<RequestTarget> pendingTarget_;
  Router::Match pendingMatch_;
  std::mutex fdMu_;
  wire::ActivityMark activity_;
  std::atomic<pthread_t> worker_{};
  std::string current_;  // "METHOD target" of the request being served
  mutable std::mutex currentMu_;
};

}  // namespace stowly::http
