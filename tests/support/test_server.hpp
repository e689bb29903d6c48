// An in-process server on a free port around a router, for handler tests.
#pragma once

#include <cstdint>

#include "http/router.hpp"
#include "http/server.hpp"

namespace stowly::test {

class TestServer {
 public:
  explicit TestServer(const http::Router& router, http::ServerOptions options = {}) : server_(router, options) {
    auto r = server_.listen("127.0.0.1", 0);
    if (!r) throw std::runtime_error(r.message());
    server_.start();
  }
  ~TestServer() { server_.stop(); }
  std::uint16_t port() const { return server_.port(); }

 private:
  http::Server server_;
};

}  // namespace stowly::test
