// What a monitoring system may know of the service, in Prometheus' text
// format: requests by route pattern and status class, their durations, bytes
// in and out, connections, shares and pickups, limiter refusals, prefixes
// locked past the site's budget of failed look-ups, sweeps, the room left on
// the data root and the uploads its budgets refused. Counting is cheap and safe from any
// thread; gauges that cost a look (disk, open sessions) are read at scrape
// time only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace stowly::metrics {

class Metrics {
 public:
  Metrics();
  ~Metrics();
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  // route: the pattern that matched ("/share/select/", "/s/:code"), or
  // "unmatched" for the router's own answers.
  void request(std::string_view method, std::string_view route, int status, double seconds, std::uint64_t received,
               std::uint64_t sent);
  // kind: "text", "file", "chunked", "local", "put".
  void shareCreated(std::string_view kind);
  void pickup();
  void failedLookup();
  // limiter: "error", "upload", "complete".
  void limiterRefusal(std::string_view limiter);
  // A network prefix locked for a failed look-up past the site's budget.
  void lookupEscalation();
  // job: "expired", "uploads".
  void sweep(std::string_view job, double seconds, std::int64_t removed);
  // kind: "free_space", "daily_bytes", "sessions_client", "sessions_total".
  void budgetRefusal(std::string_view kind);

  // Read when scraped.
  struct Gauges {
    std::function<double()> openConnections;
    std::function<double()> openSessions;
    std::function<double()> freeBytes;
    std::function<double()> floorBytes;
    std::function<std::string()> limiterBackend;  // "memory" or "redis"
  };
  // Sets the gauges given; those left empty keep what they had.
  void setGauges(Gauges g);

  // The text exposition format, version 0.0.4.
  std::string scrape();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace stowly::metrics
