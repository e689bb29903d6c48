// An in-process server on a free port around a router, for handler tests.
#pragma once

#include <chrono>
#include <cstdint>

#include "http/router.hpp"
#include "http/server.hpp"

namespace stowly::test {

// Limits short enough for each to be seen acting within a test; the tests'
// own waits allow many times as much.
inline http::ServerOptions shortLimits() {
  using namespace std::chrono_literals;
  http::ServerOptions o;
  o.headerTimeout = 500ms;
  o.bodyIdleTimeout = 500ms;
  o.keepAliveTimeout = 800ms;
  o.sendIdleTimeout = 500ms;
  o.stopGrace = 2s;
  return o;
}

class TestServer {
 public:
  explicit TestServer(const http::Router& router, http::ServerOptions options = {}) : server_(router, options) {
    auto r = server_.listen("127.0.0.1", 0);
    if (!r) throw std::runtime_error(r.message());
    server_.start();
  }
  ~TestServer() { server_.stop(); }
  std::uint16_t port() const { return server_.port(); }
  http::ServerStats stats() const { return server_.stats(); }

 private:
  http::Server server_;
};

}  // namespace stowly::test
