// One client connection and its lifecycle: the request head is awaited on
// the event loop (where an idle or slow client costs no thread), the request
// is served on a worker thread (where handlers may block), and the
// connection goes back to the loop to wait for the next head, or closes.
#pragma once

#include <pthread.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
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

#include "http/router.hpp"
#include "http/server_options.hpp"
#include "http/wire.hpp"
#include "http/worker_pool.hpp"

namespace stowly::http {

class Connection;

// What every connection of one server shares.
struct ServerCore {
  ServerCore(const Router& r, ServerOptions o, std::size_t cap, std::size_t workerThreads, std::size_t stackBytes);

  const Router& router;
  const ServerOptions options;
  const std::size_t maxConnections;
  boost::asio::io_context io;
  WorkerPool workers;
  std::atomic<bool> stopping{false};

  // Live connections, for the cap, the stop and the watchdog.
  std::mutex mu;
  std::condition_variable cv;
  std::unordered_map<Connection*, std::weak_ptr<Connection>> live;

  std::size_t openConnections();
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
  using Parser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;

  void newParser();
  void waitForHead(std::chrono::steady_clock::time_point deadline, bool idle);
  void readHead();
  void armTimer(std::chrono::steady_clock::time_point deadline);
  void awaitReadable();
  void lingerClose();
  void lingerRead();
  void onHead(boost::system::error_code ec);
  void closeInLoop();
  // While a worker serves the connection the event loop lets go of the
  // socket, so the client's bytes wake only that worker and not the loop.
  bool detach();
  bool reattach();
  void answerAndClose(int status);
  void serve();
  // Serves the parsed request; false when the connection must close.
  bool serveOne(wire::TimedSocket& io);

  ServerCore& core_;
  tcp::socket socket_;
  boost::asio::steady_timer timer_;
  const int fd_;  // the socket's descriptor, whoever holds it
  tcp protocol_ = tcp::v4();
  boost::beast::flat_buffer buffer_;
  std::optional<Parser> parser_;
  std::string peer_;
  std::chrono::steady_clock::time_point headDeadline_{};
  bool inLoop_ = true;     // touched on the connection's strand only
  bool closed_ = false;    // written on the strand under fdMu_
  bool released_ = false;  // the loop has let go of fd_ (under fdMu_)
  bool idleWait_ = false;
  std::int64_t lingerDropped_ = 0;
  std::mutex fdMu_;
  wire::ActivityMark activity_;
  std::atomic<pthread_t> worker_{};
  std::string current_;  // "METHOD target" of the request being served
  mutable std::mutex currentMu_;
};

}  // namespace stowly::http
