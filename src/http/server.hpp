// The HTTP/1.x server: one thread of control per connection, blocking I/O,
// request bodies streamed to the handler, file bodies sent with sendfile.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "common/result.hpp"
#include "http/router.hpp"

namespace stowly::http {

class Server {
 public:
  explicit Server(const Router& router);
  ~Server();
  // Binds all IPv4 and IPv6 addresses on port (0 picks a free one).
  Result<void> listen(std::uint16_t port, const std::string& address = "::");
  std::uint16_t port() const;
  // Accepts connections until stop(); blocks the calling thread.
  void run();
  // Runs the accept loop on a thread of its own (tests).
  void start();
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Raises the soft limit of open files to the hard limit.
void raiseOpenFileLimit();

}  // namespace stowly::http
