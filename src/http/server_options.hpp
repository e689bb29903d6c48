// Limits of the HTTP server: timeouts between bytes, the connection cap and
// the grace period of a stop. The defaults suit a small machine on the
// internet; the command line may change each one.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace stowly::http {

struct ServerOptions {
  // The whole request head must arrive within this time.
  std::chrono::milliseconds headerTimeout{std::chrono::seconds(30)};
  // A request body may be slow, but never silent for longer than this.
  std::chrono::milliseconds bodyIdleTimeout{std::chrono::seconds(60)};
  // An idle keep-alive connection is closed after this time.
  std::chrono::milliseconds keepAliveTimeout{std::chrono::seconds(75)};
  // An answer the client stops reading is abandoned after this time.
  std::chrono::milliseconds sendIdleTimeout{std::chrono::seconds(60)};
  // A request body must keep this many bytes a second on average once the
  // grace time from its start is over (see wire::BodyPace); 0: no minimum.
  std::int64_t bodyMinRate = 1024;
  std::chrono::milliseconds bodyMinRateGrace{std::chrono::seconds(30)};
  // Request bodies one client may send at once; more get 429. 0: no limit.
  std::size_t maxBodiesPerClient = 8;
  // Requests in flight may finish during a stop for up to this time.
  std::chrono::milliseconds stopGrace{std::chrono::seconds(10)};
  // 0: derived from the process's descriptor limit.
  std::size_t maxConnections = 0;
  std::size_t maxHeaderBytes = 64 * 1024;
  // Threads running the event loop; 0: one per core, at least two.
  unsigned ioThreads = 0;
  // A handler busy this long without waiting on its client is reported with
  // its thread's stack; 0 turns the watchdog off.
  std::chrono::milliseconds watchdogAfter{std::chrono::seconds(10)};
};

}  // namespace stowly::http
