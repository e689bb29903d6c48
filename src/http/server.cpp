/*
 * Accepts TCP connections, admits them up to a cap, watches for handlers that run too long and
 * shuts everything down in order. listen() prepares acceptors on the first loop; start() arms
 * those it finds and gives each loop one thread, so addresses are bound before it. accept() hands
 * each new socket to admit(), which registers it in core->live under core->mu. The watchdog and
 * stop() both work on strong references taken out of that map. The state under stateMu only moves
 * forward, so a server runs once.
 */
#include "http/server.hpp"

#include <execinfo.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "common/log.hpp"
#include "http/connection.hpp"

namespace stowly::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// How long accepting rests after descriptors run out; retrying at once would fail again and spin
// the loop.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);
constexpr auto kForcedCloseWait = std::chrono::seconds(5);
// Bounds both the worker count in Impl's constructor and the descriptors set aside in
// connectionCapFor(), so the two stay in step.
constexpr std::size_t kMaxWorkers = 512;
#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer pads stack frames, so its builds get 4 MiB a worker instead of 512 KiB.
constexpr std::size_t kWorkerStack = 4 << 20;
#else
constexpr std::size_t kWorkerStack = 512 << 10;
#endif

// The watchdog asks a stuck thread for its own stack this way.
void dumpStack(int) {
  void* frames[64];
  int n = backtrace(frames, 64);
  static const char kHead[] = "--- stack of the stuck request's thread ---\n";
  (void)!::write(STDERR_FILENO, kHead, sizeof kHead - 1);
  // Writes straight to the descriptor: backtrace_symbols() would allocate, and the interrupted
  // thread may be holding the allocator's lock.
  backtrace_symbols_fd(frames, n, STDERR_FILENO);
}

// A signal handler belongs to the whole process, so several servers share one installation.
void installStackDumper() {
  static std::once_flag once;
  std::call_once(once, [] {
    // backtrace() loads its unwinder on first use: not inside a signal.
    void* frames[2];
    backtrace(frames, 2);
    struct sigaction sa {};
    sa.sa_handler = dumpStack;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGUSR2, &sa, nullptr);
  });
}

std::string cannedUnavailable() {
  static const std::string body = "503 Service Unavailable: too many connections";
  return fmt::format(
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\nRetry-After: 5\r\n"
      "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
      body.size(), body);
}

// Shortages that may pass once something is freed; ENFILE is the system-wide file table,
// no_descriptors the process's own. accept() pauses on these and retries at once on other errors.
bool outOfDescriptors(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec.value() == ENFILE;
}

}  // namespace

// Answers 1024 when the limit cannot be read, and keeps the old soft limit when raising it fails.
// An unlimited value becomes 1048576, so callers can do plain arithmetic on the result.
std::size_t raiseOpenFileLimit() {
  struct rlimit rl {};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return 1024;
  if (rl.rlim_cur < rl.rlim_max) {
    rlim_t want = rl.rlim_max == RLIM_INFINITY ? 1 << 20 : rl.rlim_max;
    struct rlimit next = rl;
    next.rlim_cur = want;
    if (setrlimit(RLIMIT_NOFILE, &next) == 0) rl = next;
  }
  return rl.rlim_cur == RLIM_INFINITY ? (1 << 20) : static_cast<std::size_t>(rl.rlim_cur);
}

// Two descriptors are set aside per worker. A limit of 1024 gives 256 workers and a cap of 1024 -
// 128 - 512 = 384; a limit of 256 gives 64 workers, falls under 128 + 128 + 16 = 272 and gets the
// floor of 16, which also keeps the unsigned subtraction from wrapping.
std::size_t connectionCapFor(std::size_t limit) {
  // Each connection holds its socket; one in flight may hold a file and a
  // temporary file besides; the database and the process keep a reserve.
  const std::size_t reserve = 128;
  const std::size_t workers = std::min(kMaxWorkers, limit / 4);
  if (limit <= reserve + 2 * workers + 16) return 16;
  return limit - reserve - 2 * workers;
}

struct Server::Impl {
  // The descriptor limit is raised first because the cap and the worker count derive from it.
  // ioThreads is settled before the options go to ServerCore; hardware_concurrency() may return 0,
  // which the minimum of two covers.
  Impl(const Router& router, ServerOptions o) {
    if (o.ioThreads == 0) o.ioThreads = std::max(2u, std::thread::hardware_concurrency());
    const std::size_t limit = raiseOpenFileLimit();
    const std::size_t cap = o.maxConnections ? o.maxConnections : connectionCapFor(limit);
    const std::size_t workers = std::max<std::size_t>(8, std::min(kMaxWorkers, limit / 4));
    core = std::make_unique<ServerCore>(router, o, cap, workers, kWorkerStack);
  }

  void accept(tcp::acceptor& a) {
    // Connections are dealt to the loops in turn.
    a.async_accept(core->nextLoop(), [this, &a](boost::system::error_code ec, tcp::socket s) {
      // Returning without another accept() ends this acceptor's chain for good.
      if (core->stopping.load() || ec == asio::error::operation_aborted) return;
      if (ec) {
        if (outOfDescriptors(ec)) {
          // Served clients go on; new ones wait in the backlog a moment.
          if (!warnedDescriptors.exchange(true)) logLine("文件描述符不足，暂停接受新连接");
          // The timer's own handler holds the shared pointer, which keeps the timer alive until it
          // fires.
          auto t = std::make_shared<asio::steady_timer>(a.get_executor(), kAcceptPause);
          t->async_wait([this, &a, t](boost::system::error_code) {
            if (!core->stopping.load()) accept(a);
          });
          return;
        }
        return accept(a);
      }
      // A successful accept arms the warning again, so each new shortage is logged once rather
      // than every 100 ms.
      warnedDescriptors = false;
      admit(std::move(s));
      accept(a);
    });
  }

  // The size check and the insertion happen under one hold of core->mu, so live never grows past
  // the cap. The refusal is sent with MSG_DONTWAIT, as a slow peer must not hold up the accepting
  // loop.
  void admit(tcp::socket s) {
    std::shared_ptr<Connection> c;
    {
      std::lock_guard lock(core->mu);
      if (core->live.size() >= core->maxConnections) {
        // A fair, short answer beats a silent backlog.
        static const std::string answer = cannedUnavailable();
        (void)::send(s.native_handle(), answer.data(), answer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        boost::system::error_code ec;
        s.shutdown(tcp::socket::shutdown_send, ec);
        s.close(ec);
        return;
      }
      c = std::make_shared<Connection>(*core, std::move(s));
      // The map holds a weak reference under the raw pointer: being listed does not keep a
      // connection alive.
      core->live.emplace(c.get(), c);
    }
    c->start();
  }

  // Takes strong references so that callers can act on connections without holding core->mu. A
  // connection already being destroyed fails to lock and is left out.
  std::vector<std::shared_ptr<Connection>> liveConnections() {
    std::vector<std::shared_ptr<Connection>> out;
    std::lock_guard lock(core->mu);
    for (auto& [ptr, weak] : core->live)
      if (auto c = weak.lock()) out.push_back(std::move(c));
    return out;
  }

  // Returns false when entries are still in live at the limit. The wait releases core->mu, so
  // connections can be removed meanwhile.
  bool waitAllGone(std::chrono::milliseconds limit) {
    std::unique_lock lock(core->mu);
    return core->cv.wait_for(lock, limit, [&] { return core->live.empty(); });
  }

  // Scans about once a second and reports a handler once per stretch; the mark is cleared when a
  // scan finds the connection outside a handler. With the default of 10 s, a stuck handler is
  // normally reported 10 to 11 s after it began. watchMu is held during a scan, so stop() waits
  // for the scan to end before it can set watchStop.
  void watch() {
    const auto after = core->options.watchdogAfter;
    std::unique_lock lock(watchMu);
    while (!watchStop) {
      watchCv.wait_for(lock, std::chrono::seconds(1));
      if (watchStop) break;
      const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
      for (auto& c : liveConnections()) {
        const auto& mark = c->activity();
        if (mark.state.load() != wire::Activity::InHandler) {
          c->reported = false;
          continue;
        }
        const auto busyNs = now - mark.sinceNs.load();
        if (c->reported || busyNs < std::chrono::nanoseconds(after).count()) continue;
        c->reported = true;
        logLine(fmt::format("请求处理超过 {} 秒仍未结束: {}", busyNs / 1'000'000'000, c->describe()));
        // The signal makes that very thread run dumpStack(), since a thread can only walk its own
        // stack with backtrace(). A zero pthread_t means no worker to ask.
        if (auto t = c->workerThread(); t != pthread_t{}) core->workers.signalThread(t, SIGUSR2);
      }
    }
  }

  // Declared first and so destroyed last: the acceptors and guards below refer to its loops.
  std::unique_ptr<ServerCore> core;
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
  std::vector<std::string> addresses;
  // Keep run() from returning on a loop that has no connections yet.
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  std::vector<std::thread> ioThreads;
  std::atomic<bool> warnedDescriptors{false};

  std::thread watchdog;
  std::mutex watchMu;
  std::condition_variable watchCv;
  bool watchStop = false;

  std::mutex stateMu;
  std::condition_variable stateCv;
  // Goes Idle, Running, Stopping, Stopped, or straight from Idle to Stopped; no step leads back,
  // so start() after stop() does nothing.
  enum class State { Idle, Running, Stopping, Stopped } state = State::Idle;
};

Server::Server(const Router& router, ServerOptions options) : impl_(std::make_unique<Impl>(router, options)) {}

Server::~Server() { stop(); }

// An acceptor is stored only once it listens; on an early return the local pointer closes the
// socket. From then on the kernel queues clients, even before start().
Result<void> Server::listen(const std::string& host, std::uint16_t port) {
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (ec) return makeError(fmt::format("listen {}: {}", host, ec.message()));
  tcp::endpoint ep(addr, port);
  const std::string shown = addr.is_v6() ? fmt::format("[{}]:{}", host, port) : fmt::format("{}:{}", host, port);
  auto a = std::make_unique<tcp::acceptor>(*impl_->core->loops.front());
  a->open(ep.protocol(), ec);
  if (ec) return makeError(fmt::format("listen tcp {}: socket: {}", shown, ec.message()));
  a->set_option(asio::socket_base::reuse_address(true), ec);
  if (addr.is_v6() && addr.is_unspecified()) a->set_option(asio::ip::v6_only(false), ec);
  a->bind(ep, ec);
  // A port in use is the one failure an operator fixes by choosing another
  // port: told apart from the rest (no such address, no permission).
  if (ec == asio::error::address_in_use)
    return makeError(ErrorKind::Conflict, fmt::format("listen tcp {}: bind: {}", shown, ec.message()));
  if (ec) return makeError(fmt::format("listen tcp {}: bind: {}", shown, ec.message()));
  a->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return makeError(fmt::format("listen tcp {}: listen: {}", shown, ec.message()));
  // Asked back from the socket, because port 0 lets the system choose the real number.
  auto bound = a->local_endpoint(ec);
  impl_->addresses.push_back(bound.address().is_v6() ? fmt::format("[{}]:{}", bound.address().to_string(), bound.port())
                                                     : fmt::format("{}:{}", bound.address().to_string(), bound.port()));
  impl_->acceptors.push_back(std::move(a));
  return {};
}

std::vector<std::string> Server::addresses() const { return impl_->addresses; }

// Gives 0 when nothing is bound.
std::uint16_t Server::port() const {
  if (impl_->acceptors.empty()) return 0;
  boost::system::error_code ec;
  return impl_->acceptors.front()->local_endpoint(ec).port();
}

void Server::start() {
  {
    std::lock_guard lock(impl_->stateMu);
    if (impl_->state != Impl::State::Idle) return;
    impl_->state = Impl::State::Running;
  }
  installStackDumper();
  auto& core = *impl_->core;
  // Guards and first accepts are in place before a thread runs, so no loop can run dry and return
  // early.
  for (auto& loop : core.loops) impl_->guards.push_back(asio::make_work_guard(*loop));
  for (auto& a : impl_->acceptors) impl_->accept(*a);
  for (auto& loop : core.loops) impl_->ioThreads.emplace_back([&loop = *loop] { loop.run(); });
  if (core.options.watchdogAfter.count() > 0) impl_->watchdog = std::thread([this] { impl_->watch(); });
}

void Server::run() {
  start();
  std::unique_lock lock(impl_->stateMu);
  impl_->stateCv.wait(lock, [&] { return impl_->state == Impl::State::Stopped; });
}

void Server::stop() {
  {
    std::unique_lock lock(impl_->stateMu);
    // No loop is running yet, so waiting for a posted close would never end.
    if (impl_->state == Impl::State::Idle) {
      impl_->state = Impl::State::Stopped;
      impl_->stateCv.notify_all();
      return;
    }
    if (impl_->state != Impl::State::Running) {
      impl_->stateCv.wait(lock, [&] { return impl_->state == Impl::State::Stopped; });
      return;
    }
    impl_->state = Impl::State::Stopping;
  }
  auto& core = *impl_->core;
  // Set before the acceptors close, so that neither a late accept nor a pause timer starts another
  // one.
  core.stopping = true;
  // Acceptors belong to the loop: close them there.
  std::promise<void> closed;
  asio::post(*core.loops.front(), [&] {
    boost::system::error_code ec;
    for (auto& a : impl_->acceptors) a->close(ec);
    closed.set_value();
  });
  // The first loop has a single thread, so an admission already under way there finishes before
  // the close runs, and the list taken next includes it.
  closed.get_future().wait();
  for (auto& c : impl_->liveConnections()) c->requestStop();
  if (!impl_->waitAllGone(core.options.stopGrace)) {
    auto left = impl_->liveConnections();
    logLine(fmt::format("停止等待超时，中断 {} 个连接", left.size()));
    for (auto& c : left) c->forceClose();
    // Holding these references through the next wait would itself keep the connections alive.
    left.clear();
    if (!impl_->waitAllGone(kForcedCloseWait)) logLine("仍有连接未结束");
  }
  {
    std::lock_guard lock(impl_->watchMu);
    impl_->watchStop = true;
  }
  impl_->watchCv.notify_all();
  if (impl_->watchdog.joinable()) impl_->watchdog.join();
  // Guards go first, then the loops are stopped and the threads joined; Stopped is announced last,
  // so run() and other stop() callers return only after that.
  impl_->guards.clear();
  for (auto& loop : core.loops) loop->stop();
  for (auto& t : impl_->ioThreads) t.join();
  impl_->ioThreads.clear();
  std::lock_guard lock(impl_->stateMu);
  impl_->state = Impl::State::Stopped;
  impl_->stateCv.notify_all();
}

ServerStats Server::stats() const {
  auto& core = *impl_->core;
  return ServerStats{core.openConnections(), core.maxConnections, core.workers.threads(), core.workers.busy()};
}

}  // namespace stowly::http
