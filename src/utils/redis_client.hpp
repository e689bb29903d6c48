// A small blocking Redis client for the shared rate limiters: where Redis
// is (parsed from a URL), a pool of connections with short timeouts, and Lua
// scripts run by their digest.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

struct redisContext;

namespace stowly::utils {

// redis://[[USER]:PASSWORD@]HOST[:PORT][/DB] (TCP, port 6379 by default) or
// unix://[[USER]:PASSWORD@]/PATH/TO/SOCKET[?db=DB] (a Unix socket).
struct RedisAddress {
  std::string host;  // empty for a Unix socket
  std::uint16_t port = 6379;
  std::string socket;  // the socket's path, or empty for TCP
  std::string user;
  std::string password;
  int db = 0;

  // The URL without its credentials, for the log.
  std::string redacted() const;
};

// Failures never repeat the URL: it may carry a password.
Result<RedisAddress> parseRedisUrl(std::string_view url);

// A Lua script and its SHA-1, so that it is sent whole only to a server
// that does not know it yet.
struct RedisScript {
  explicit RedisScript(std::string source);
  std::string source;
  std::string sha1;  // lower-case hex
};

// Thread-safe: each call takes a connection of its own from the pool (or
// opens one) and gives it back when done; a connection that failed is
// closed. Every failure, refused, timed out or an error reply, is an
// Unavailable error with the server's reason and never the password.
class RedisClient {
 public:
  explicit RedisClient(RedisAddress address, std::chrono::milliseconds timeout = std::chrono::milliseconds(200),
                       std::size_t maxIdle = 16);
  ~RedisClient();
  RedisClient(const RedisClient&) = delete;
  RedisClient& operator=(const RedisClient&) = delete;

  const RedisAddress& address() const { return address_; }

  // Runs the script with its keys and arguments; its reply must be an
  // integer (one element) or a list of integers.
  Result<std::vector<long long>> eval(const RedisScript& script, const std::vector<std::string>& keys,
                                      const std::vector<std::string>& args);
  Result<void> ping();
  // Closes every idle connection (after a failure: they may all be dead).
  void dropIdle();

 private:
  struct Closer {
    void operator()(redisContext* c) const;
  };
  using Conn = std::unique_ptr<redisContext, Closer>;

  Result<Conn> connect();
  // Runs one command; on a connection taken from the pool that fails, once
  // more on a fresh one (the server may have closed an idle connection).
  template <class F>
  auto withConnection(F&& f) -> decltype(f(std::declval<redisContext*>()));

  const RedisAddress address_;
  const std::chrono::milliseconds timeout_;
  const std::size_t maxIdle_;
  std::mutex mu_;
  std::vector<Conn> idle_;
};

}  // namespace stowly::utils
