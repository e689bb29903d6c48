// The HTTP/1.1 server: an event loop accepts connections and waits for
// request heads (idle and slow clients cost no thread), worker threads run
// the handlers (which may block), timeouts end silent clients, a connection
// cap answers 503 beyond it, and stop() lets requests in flight finish.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "http/router.hpp"
#include "http/server_options.hpp"

namespace stowly::http {

struct ServerStats {
  std::size_t openConnections = 0;
  std::size_t maxConnections = 0;
  std::size_t workerThreads = 0;
  std::size_t busyWorkers = 0;
};

class Server {
 public:
  explicit Server(const Router& router, ServerOptions options = {});
  ~Server();  // stops first
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds one more address; "::" takes every IPv4 and IPv6 address. Port 0
  // picks a free one.
  Result<void> listen(const std::string& host, std::uint16_t port);
  // Bound addresses as "host:port" ("[v6]:port"), in listen() order.
  std::vector<std::string> addresses() const;
  std::uint16_t port() const;  // of the first address

  // Serves on background threads and returns at once.
  void start();
  // Serves until stop() has finished; returns then.
  void run();
  // Stops accepting, closes idle connections, lets requests in flight finish
  // within the grace period, then breaks off the rest; returns when every
  // connection is gone. Safe to call from any thread, more than once.
  void stop();

  ServerStats stats() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Raises the soft limit of open files to the hard limit; returns the limit
// now in force.
std::size_t raiseOpenFileLimit();
// The connection cap for a descriptor limit: room is kept for the files,
// database handles and worker threads that connections in flight use.
std::size_t connectionCapFor(std::size_t descriptorLimit);

}  // namespace stowly::http
