// A throwaway redis-server for tests: Debian's binary on a free loopback port
// and a Unix socket in a temporary folder, nothing saved to disk, stopped and
// removed at the end. It answers PING within milliseconds of starting, so a
// test that needs to stop and restart one makes its own; the rest share one
// per program (sharedRedis()).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "utils/redis_client.hpp"

namespace stowly::test {

class RedisServer {
 public:
  struct Options {
    std::string password;  // requirepass; empty: none
  };

  // Starts the server and waits until it answers PING; throws
  // std::runtime_error with its log when it does not.
  explicit RedisServer(Options options);
  RedisServer() : RedisServer(Options{}) {}
  ~RedisServer();
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  // Over TCP, and over the Unix socket (each with the password, if any).
  utils::RedisAddress tcp() const;
  utils::RedisAddress unixSocket() const;
  std::uint16_t port() const { return port_; }

  // Stops it (its data is gone); start() brings it back on the same port
  // and socket, empty.
  void stop();
  void start();
  bool running() const { return pid_ > 0; }

  // One command's reply as text (an integer in decimal, nil as "(nil)");
  // throws when the server does not answer.
  std::string command(const std::vector<std::string>& argv) const;

 private:
  Options options_;
  std::string dir_;
  std::uint16_t port_ = 0;
  int pid_ = -1;
};

// One server for a whole test program, started by the first test that asks
// and stopped when the program ends; emptied (FLUSHALL) for each caller.
RedisServer& sharedRedis();

}  // namespace stowly::test
