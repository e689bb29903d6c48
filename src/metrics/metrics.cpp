/*
 * Keeps the service's Prometheus metrics and renders them as text. Events are pushed: the counting
 * methods update counters and histograms as things happen. Gauges are pulled: setGauges stores
 * callbacks, and scrape calls them just before it serialises the registry. Request series are
 * looked up in a small per-thread cache, then in a shared map under a lock, and only then through
 * the Prometheus families.
 */
#include "metrics/metrics.hpp"

#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <unordered_map>

namespace stowly::metrics {

namespace {

// 404 gives index 3, "4xx". The range check comes first because 600 would index past the array; it
// also limits the label to six values.
std::string_view statusClass(int status) {
  static constexpr std::string_view classes[] = {"1xx", "2xx", "3xx", "4xx", "5xx"};
  if (status < 100 || status > 599) return "other";
  return classes[status / 100 - 1];
}

// Lets series.find() take a string_view without building a std::string. That needs is_transparent
// here as well as the transparent std::equal_to<> in the map.
struct KeyHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// Upper bounds in seconds, which must ascend. A request of 0.03 s falls in the 0.05 bucket, and
// one over 300 s only in the +Inf bucket the library adds.
const prometheus::Histogram::BucketBoundaries kRequestBuckets = {
    0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60, 300};
// Coarser and longer than the request buckets, reaching half an hour for the cleanup jobs.
const prometheus::Histogram::BucketBoundaries kSweepBuckets = {0.01, 0.1, 1, 10, 60, 300, 1800};

// Numbers the Metrics objects, none twice: a thread's remembered series
// are never taken for those of a later object at the same address.
std::atomic<std::uint64_t> nextInstance{1};

}  // namespace

struct Metrics::Impl {
  // The request families' children, found once per method, route and
  // status class: a family's Add builds a new child (a histogram with all
  // its buckets) on every call before it finds the one it already has.
  struct RequestSeries {
    // Neither pointer owns its target: the families do, and no child is removed here, so both stay
    // valid as long as Impl.
    prometheus::Counter* count;
    prometheus::Histogram* duration;
  };
  // Guards series only; the counters and histograms do their own synchronising.
  std::mutex seriesMu;
  std::unordered_map<std::string, RequestSeries, KeyHash, std::equal_to<>> series;
  // Relaxed order is enough, since only the number's uniqueness matters and no other data is
  // published through it.
  const std::uint64_t instance = nextInstance.fetch_add(1, std::memory_order_relaxed);

  // Has to stay ahead of the references below: their initialisers run in declaration order and
  // register with it. It owns the families they refer to.
  prometheus::Registry registry;
  prometheus::Family<prometheus::Counter>& requests =
      prometheus::BuildCounter()
          .Name("stowly_http_requests_total")
          .Help("HTTP requests answered, by method, route pattern and status class")
          .Register(registry);
  // Labelled by route alone, so entries of different methods and status classes share one
  // histogram. Each child carries 17 bounds and +Inf, which further labels would multiply.
  prometheus::Family<prometheus::Histogram>& durations = prometheus::BuildHistogram()
                                                             .Name("stowly_http_request_duration_seconds")
                                                             .Help("Time from a request's head to its answer sent")
                                                             .Register(registry);
  // Adding the unlabelled child at construction exports it as 0 before the first event. Families
  // kept without Add have no series until a label value is first used.
  prometheus::Counter& received = prometheus::BuildCounter()
                                      .Name("stowly_http_received_bytes_total")
                                      .Help("Request body bytes received")
                                      .Register(registry)
                                      .Add({});
  prometheus::Counter& sent = prometheus::BuildCounter()
                                  .Name("stowly_http_sent_bytes_total")
                                  .Help("Answer body bytes sent")
                                  .Register(registry)
                                  .Add({});
  prometheus::Gauge& connections = prometheus::BuildGauge()
                                       .Name("stowly_http_open_connections")
                                       .Help("Client connections open")
                                       .Register(registry)
                                       .Add({});
  prometheus::Family<prometheus::Counter>& shares =
      prometheus::BuildCounter().Name("stowly_shares_created_total").Help("Shares created, by kind").Register(registry);
  prometheus::Counter& pickups =
      prometheus::BuildCounter().Name("stowly_pickups_total").Help("Pickups counted").Register(registry).Add({});
  prometheus::Counter& failedLookups = prometheus::BuildCounter()
                                           .Name("stowly_failed_lookups_total")
                                           .Help("Look-ups of a code that does not exist or has expired")
                                           .Register(registry)
                                           .Add({});
  prometheus::Family<prometheus::Counter>& refusals = prometheus::BuildCounter()
                                                          .Name("stowly_limiter_refusals_total")
                                                          .Help("Requests refused by a rate limiter, by limiter")
                                                          .Register(registry);
  prometheus::Counter& escalations =
      prometheus::BuildCounter()
          .Name("stowly_lookup_budget_escalations_total")
          .Help("Network prefixes locked for a failed look-up past the site's budget of failed look-ups")
          .Register(registry)
          .Add({});
  prometheus::Gauge& sessions = prometheus::BuildGauge()
                                    .Name("stowly_chunked_sessions_open")
                                    .Help("Chunked upload sessions not yet completed or cancelled")
                                    .Register(registry)
                                    .Add({});
  prometheus::Family<prometheus::Counter>& sweeps = prometheus::BuildCounter()
                                                        .Name("stowly_sweep_runs_total")
                                                        .Help("Runs of the cleanup jobs, by job")
                                                        .Register(registry);
  prometheus::Family<prometheus::Histogram>& sweepDurations = prometheus::BuildHistogram()
                                                                  .Name("stowly_sweep_duration_seconds")
                                                                  .Help("Duration of the cleanup jobs, by job")
                                                                  .Register(registry);
  prometheus::Family<prometheus::Counter>& swept = prometheus::BuildCounter()
                                                       .Name("stowly_sweep_removed_total")
                                                       .Help("Shares or sessions removed by the cleanup jobs, by job")
                                                       .Register(registry);
  prometheus::Gauge& freeBytes = prometheus::BuildGauge()
                                     .Name("stowly_storage_free_bytes")
                                     .Help("Bytes free on the file system of the data root")
                                     .Register(registry)
                                     .Add({});
  prometheus::Gauge& floorBytes = prometheus::BuildGauge()
                                      .Name("stowly_storage_floor_bytes")
                                      .Help("Free bytes below which uploads are refused (0: no floor)")
                                      .Register(registry)
                                      .Add({});
  prometheus::Family<prometheus::Counter>& budgetRefusals = prometheus::BuildCounter()
                                                                .Name("stowly_upload_budget_refusals_total")
                                                                .Help("Uploads refused by a storage budget, by kind")
                                                                .Register(registry);
  prometheus::Family<prometheus::Gauge>& limiterBackend =
      prometheus::BuildGauge()
          .Name("stowly_limiter_backend")
          .Help("The rate limiters' backend in use (1 for the one named)")
          .Register(registry);

  // Guards the callbacks below, which one thread may replace while another scrapes.
  std::mutex gaugesMu;
  Gauges gauges;
};

Metrics::Metrics() : impl_(std::make_unique<Impl>()) {}
// Defined here, where Impl is complete, because unique_ptr needs the full type to delete it.
Metrics::~Metrics() = default;

// Records one answered request. Each new mix of method, route and status class adds a series that
// stays until the object goes, so callers must pass a bounded set of methods and route patterns,
// not raw paths.
void Metrics::request(std::string_view method, std::string_view route, int status, double seconds,
                      std::uint64_t received, std::uint64_t sent) {
  const std::string_view cls = statusClass(status);
  // The slow way to a series. Add returns the existing child when the labels match, so calling
  // this twice for one request kind yields the same pointers, only later.
  auto seriesFor = [&] {
    const std::string r(route);
    return Impl::RequestSeries{
        &impl_->requests.Add({{"method", std::string(method)}, {"route", r}, {"status", std::string(cls)}}),
        &impl_->durations.Add({{"route", r}}, kRequestBuckets)};
  };
  char key[512];
  // The 2 is for the separators: GET, /share/download and 2xx take 3 + 15 + 3 + 2 = 23 bytes.
  const std::size_t keySize = method.size() + route.size() + cls.size() + 2;
  Impl::RequestSeries s{};
  // A longer key would overflow the buffer, so it bypasses both caches and asks the families each
  // time: slower, but counted in the same way.
  if (keySize <= sizeof key) {
    // Fields a method token and a route pattern never hold separate them.
    char* k = std::copy(method.begin(), method.end(), key);
    *k++ = '\0';
    k = std::copy(route.begin(), route.end(), k);
    *k++ = '\0';
    std::copy(cls.begin(), cls.end(), k);
    const std::string_view id(key, keySize);
    // The last few series this thread used: the same kind of request again
    // finds its series without the lock every serving thread shares.
    struct Recent {
      // Objects are numbered from 1, so 0 marks an unused slot that can never match.
      std::uint64_t instance = 0;
      std::string key;
      Impl::RequestSeries series{};
    };
    // Belongs to the thread, so it needs no lock. All Metrics objects used on this thread share
    // it, which is why a hit must match the instance as well as the key.
    thread_local std::array<Recent, 4> recent;
    thread_local std::size_t nextSlot = 0;
    bool known = false;
    for (auto& r : recent)
      if (r.instance == impl_->instance && r.key == id) {
        s = r.series;
        known = true;
        break;
      }
    if (!known) {
      {
        // Held over both the search and the insertion, so two threads that miss together end up
        // with one entry.
        std::lock_guard lock(impl_->seriesMu);
        if (auto it = impl_->series.find(id); it != impl_->series.end()) {
          s = it->second;
        } else {
          s = seriesFor();
          impl_->series.emplace(std::string(id), s);
        }
      }
      // Slots are refilled in turn, 0, 1, 2, 3, then 0 again: a fifth kind of request displaces
      // the oldest stored entry, even if that one was just used.
      auto& slot = recent[nextSlot++ % recent.size()];
      slot.instance = impl_->instance;
      // Copies the text, as id points into a stack buffer that ends with this call.
      slot.key.assign(id);
      slot.series = s;
    }
  } else {
    s = seriesFor();
  }
  // Done without seriesMu, so threads wait for each other there only while looking up a series.
  s.count->Increment();
  s.duration->Observe(seconds);
  impl_->received.Increment(static_cast<double>(received));
  impl_->sent.Increment(static_cast<double>(sent));
}

// Add finds or creates the child for this label value. Every new value becomes a lasting series,
// so kind should come from a fixed set of words rather than from client input.
void Metrics::shareCreated(std::string_view kind) { impl_->shares.Add({{"kind", std::string(kind)}}).Increment(); }

void Metrics::pickup() { impl_->pickups.Increment(); }

void Metrics::failedLookup() { impl_->failedLookups.Increment(); }

void Metrics::limiterRefusal(std::string_view limiter) {
  impl_->refusals.Add({{"limiter", std::string(limiter)}}).Increment();
}

void Metrics::lookupEscalation() { impl_->escalations.Increment(); }

// Updates three families under one job label. A run that removed nothing still counts as a run and
// makes the job's removal series appear with 0.
void Metrics::sweep(std::string_view job, double seconds, std::int64_t removed) {
  const std::string j(job);
  impl_->sweeps.Add({{"job", j}}).Increment();
  impl_->sweepDurations.Add({{"job", j}}, kSweepBuckets).Observe(seconds);
  impl_->swept.Add({{"job", j}}).Increment(static_cast<double>(removed));
}

void Metrics::budgetRefusal(std::string_view kind) {
  impl_->budgetRefusals.Add({{"kind", std::string(kind)}}).Increment();
}

// Merges instead of replacing, so several owners can each supply their own gauges in separate
// calls. An empty function therefore cannot clear one set earlier.
void Metrics::setGauges(Gauges g) {
  std::lock_guard lock(impl_->gaugesMu);
  Gauges& have = impl_->gauges;
  if (g.openConnections) have.openConnections = std::move(g.openConnections);
  if (g.openSessions) have.openSessions = std::move(g.openSessions);
  if (g.freeBytes) have.freeBytes = std::move(g.freeBytes);
  if (g.floorBytes) have.floorBytes = std::move(g.floorBytes);
  if (g.limiterBackend) have.limiterBackend = std::move(g.limiterBackend);
}

// The callbacks run with gaugesMu held: one that called setGauges or scrape on the same object
// would deadlock, and a slow one delays other scrapes. In return, setGauges never replaces a
// callback while it is running.
std::string Metrics::scrape() {
  {
    std::lock_guard lock(impl_->gaugesMu);
    const Gauges& g = impl_->gauges;
    if (g.openConnections) impl_->connections.Set(g.openConnections());
    if (g.openSessions) impl_->sessions.Set(g.openSessions());
    if (g.freeBytes) impl_->freeBytes.Set(g.freeBytes());
    if (g.floorBytes) impl_->floorBytes.Set(g.floorBytes());
    if (g.limiterBackend) {
      const std::string inUse = g.limiterBackend();
      // Both names are written each time, so after a switch the former backend drops to 0: "redis"
      // sets memory to 0 and redis to 1.
      for (const char* name : {"memory", "redis"})
        impl_->limiterBackend.Add({{"backend", name}}).Set(inUse == name ? 1 : 0);
    }
  }
  // Runs after the lock is released, since the registry guards itself. A gauge without a callback
  // is still exported, at its initial 0.
  return prometheus::TextSerializer().Serialize(impl_->registry.Collect());
}

}  // namespace stowly::metrics
