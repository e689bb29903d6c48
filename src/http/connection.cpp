#include "http/connection.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <cstring>

#include "common/log.hpp"
#include "common/messages.hpp"
#include "http/client_error.hpp"
#include "http/kept_storage.hpp"
#include "http/pipeline.hpp"
#include "http/target.hpp"

namespace stowly::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using Steady = std::chrono::steady_clock;

namespace {

// Body reads take as much as this buffer has room for; a small buffer turns
// an upload into thousands of tiny reads.
constexpr std::size_t kBodyBuffer = 256 * 1024;
constexpr std::size_t kHeadReadSize = 4096;
// A client that keeps its pipeline full is served this many answers in a
// row, then the loop turns to its other connections.
constexpr int kInlineBurst = 32;
// Answers up to this size go out from the event loop itself.
constexpr std::int64_t kLoopAnswerLimit = 64 * 1024;
// A request answered by a parked task brings all of its body with its head;
// a larger one goes to a worker.
constexpr std::uint64_t kParkedBodyLimit = 16 * 1024;
// Exchanges each loop thread keeps for its answers.
constexpr std::size_t kKeptExchanges = 32;
// A request body the handler left unread is read and dropped up to this
// size so the connection can carry the next request; beyond it, it closes.
constexpr std::int64_t kDrainLimit = 1 << 20;
// After an answer the serving thread waits this long for the next request
// of a busy client before handing the connection back to the event loop: a
// client that asks again soon is served as if it had a thread of its own,
// without the hand-over's thread switches (which halved the router floor
// at 2 ms). While half the pool is busy, threads are kept for new requests
// and the wait is short.
constexpr auto kLinger = std::chrono::milliseconds(50);
constexpr auto kShortLinger = std::chrono::milliseconds(2);
// Closing with unread request bytes would reset the connection and could
// destroy the answer on its way: read and drop for a little while first.
constexpr auto kLingerClose = std::chrono::seconds(2);
// No more than this is read of a body nobody wants (a refused one among
// them) before the connection closes.
constexpr std::int64_t kLingerCloseBytes = 1 << 20;
// A body's first piece is read on the loop before a worker takes the
// request: a body that trickles in holds no thread meanwhile, and a short
// one (a form, a JSON object) never makes a worker wait on the client.
constexpr std::uint64_t kFirstPiece = BodyReadBuffer::kSmall;
// A worker waits this long on a client that stopped reading an answer
// before the loop takes over the wait: a fast reader empties its socket
// buffer in far less, so only a stalled one costs the hand-over. Beyond a
// few busy workers the wait is short: hundreds of stalled downloads
// arriving at once would otherwise each hold a thread for the whole
// patience (measured: the pool grew to 298 threads for 600 of them).
constexpr auto kSendPatience = std::chrono::milliseconds(100);
constexpr auto kShortSendPatience = std::chrono::milliseconds(2);
constexpr std::size_t kPatientWorkers = 16;

const Handler kTooManyBodies = [](Request&, Response& res) {
  res.setHeader("Retry-After", "5");
  res.envelope(429, msg::kTooManyBodies);
};

Handler bodyTimedOut(std::string why) {
  return [why = std::move(why)](Request& req, Response& res) {
    req.errors.push_back(why);
    res.text(408, "408 Request Timeout");
  };
}

ClientError classify(const boost::system::error_code& ec, const wire::TimedSocket& io) {
  if (ec == asio::error::timed_out && io.tooSlow())
    return ClientError(ClientError::Kind::Timeout, "request body below the minimum rate");
  if (ec == asio::error::timed_out) return ClientError(ClientError::Kind::Timeout, "request body timed out");
  if (ec == asio::error::eof || ec == bhttp::error::partial_message || ec == asio::error::connection_reset ||
      ec == asio::error::broken_pipe || ec == bhttp::error::end_of_stream)
    return ClientError(ClientError::Kind::Gone, "client closed the connection: " + ec.message());
  return ClientError(ClientError::Kind::BadFraming, "malformed request body: " + ec.message());
}

// The body as the handler reads it: through the parser, so chunked framing
// is undone, with the body idle timeout on every wait. Once the bytes that
// came with the head are through, a body of known length is read from the
// socket straight into the caller's buffer, as much as it has room for: no
// copy through the connection's buffer, no 64 KiB cap on each read.
class WorkerBody final : public BodySource {
 public:
  // atEnd runs once, when the last byte of the body has been read.
  WorkerBody(bhttp::request_parser<bhttp::buffer_body>& p, beast::flat_buffer& buf, wire::TimedSocket& io,
             std::function<void()> atEnd)
      : p_(p), buf_(buf), io_(io), atEnd_(std::move(atEnd)) {}
  std::size_t read(char* out, std::size_t n) override {
    const std::size_t got = readSome(out, n);
    if (atEnd_ && done()) std::exchange(atEnd_, nullptr)();
    return got;
  }
  // Every byte of the body was read.
  bool done() const { return direct_ ? left_ == 0 : p_.is_done(); }

 private:
  std::size_t readSome(char* out, std::size_t n) {
    if (!direct_ && buf_.size() == 0 && !p_.is_done() && !p_.chunked() && p_.content_length_remaining()) {
      direct_ = true;
      left_ = *p_.content_length_remaining();
    }
    if (direct_) {
      if (left_ == 0 || n == 0) return 0;
      boost::system::error_code ec;
      std::size_t got = io_.readInto(out, static_cast<std::size_t>(std::min<std::uint64_t>(n, left_)), ec);
      if (ec == asio::error::eof) ec = bhttp::error::partial_message;
      if (ec) throw classify(ec, io_);
      left_ -= got;
      return got;
    }
    if (buf_.capacity() < kBodyBuffer) buf_.reserve(kBodyBuffer);
    // A read may consume only framing (a chunk header): go on until body
    // bytes arrive or the body ends.
    while (!p_.is_done()) {
      p_.get().body().data = out;
      p_.get().body().size = n;
      boost::system::error_code ec;
      bhttp::read_some(io_, buf_, p_, ec);
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) throw classify(ec, io_);
      std::size_t got = n - p_.get().body().size;
      if (got) return got;
    }
    return 0;
  }

  bhttp::request_parser<bhttp::buffer_body>& p_;
  beast::flat_buffer& buf_;
  wire::TimedSocket& io_;
  std::function<void()> atEnd_;
  bool direct_ = false;
  std::uint64_t left_ = 0;
};

// A body that came whole with its head.
class WholeBody final : public BodySource {
 public:
  explicit WholeBody(std::string bytes) : bytes_(std::move(bytes)) {}
  std::size_t read(char* out, std::size_t n) override {
    n = std::min(n, bytes_.size() - at_);
    std::memcpy(out, bytes_.data() + at_, n);
    at_ += n;
    return n;
  }

 private:
  std::string bytes_;
  std::size_t at_ = 0;
};

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Method, target and headers of a parsed head; false when the target is
// unusable. `parsed`: the target, when the caller has decoded it already.
bool fillRequest(Request& req, const bhttp::request_parser<bhttp::buffer_body>& p,
                 std::optional<RequestTarget> parsed = std::nullopt) {
  auto& h = p.get();
  // Assigned, not built anew: a reused request keeps its strings' storage.
  req.method.assign(h.method_string());
  req.target.assign(h.target());
  req.keepAlive = p.keep_alive();
  if (!p.chunked()) {
    if (auto n = p.content_length()) req.contentLength = *n;
  }
  for (auto& f : h) req.addHeader(f.name_string(), f.value());
  if (!parsed) parsed = parseRequestTarget(req.target);
  if (!parsed) return false;
  req.path.assign(parsed->path);
  req.rawQuery.assign(parsed->rawQuery);
  return true;
}

// A body whose length cannot be known from the head: a transfer coding that
// does not end in chunked, or chunked in HTTP/1.0. Serving it would let the
// next "request" be read from this one's body.
bool ambiguousFraming(const bhttp::request_parser<bhttp::buffer_body>& p) {
  auto& h = p.get();
  if (h.find(bhttp::field::transfer_encoding) == h.end()) return false;
  return !p.chunked() || h.version() < 11;
}

bool headerLimit(const boost::system::error_code& ec) { return ec == bhttp::error::header_limit; }

std::string cannedAnswer(int status) {
  std::string body = fmt::format("{} {}", status, wire::reasonPhrase(status));
  std::string extra = status == 503 ? "Retry-After: 5\r\n" : "";
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\n{}Content-Length: {}\r\nConnection: "
      "close\r\n\r\n{}",
      status, wire::reasonPhrase(status), extra, body.size(), body);
}

}  // namespace

// A request and its answer, kept together until the answer has gone out
// (the access log's last step refers to both).
struct Connection::Exchange {
  Request req;
  Response res;
  std::string head;
  bool keepAlive = false;
  bool isHead = false;
  bool used = false;
  // Bytes of the answer (head and body together) sent before it stalled.
  std::int64_t sent = 0;

  // Ready for another request: as new, with only the storage of its
  // strings kept. A field left from the previous request would reach the
  // next one, which may be another client's.
  void reset() {
    req.reset();
    res.reset();
    head = kept::cleared(std::move(head));
    keepAlive = false;
    isHead = false;
    used = false;
    sent = 0;
  }

  bool withFile() const { return res.fileFd && wire::bodyAllowed(res.status); }
  std::string_view memoryBody() const {
    return !withFile() && wire::bodyAllowed(res.status) && !isHead ? std::string_view(res.body) : std::string_view();
  }
  std::int64_t total() const {
    const auto h = static_cast<std::int64_t>(head.size());
    if (withFile()) return isHead ? h : h + res.fileLength;
    return h + static_cast<std::int64_t>(memoryBody().size());
  }
};

ServerCore::ServerCore(const Router& r, ServerOptions o, std::size_t cap, std::size_t workerThreads,
                       std::size_t stackBytes)
    : router(r), options(o), maxConnections(cap), workers(workerThreads, stackBytes), bodies(o.maxBodiesPerClient) {
  const unsigned n = o.ioThreads ? o.ioThreads : 2;
  // One thread runs each loop; worker threads only post to it.
  for (unsigned i = 0; i < n; ++i) {
    loops.push_back(std::make_unique<boost::asio::io_context>(1));
    pollers.push_back(std::make_unique<ReadyPoller>(*loops.back()));
  }
}

ReadyPoller& ServerCore::pollerOf(const boost::asio::execution_context& loop) {
  for (auto& p : pollers)
    if (&p->loop() == &loop) return *p;
  return *pollers.front();  // not reached: every connection lives on a loop
}

ReadyPoller::ReadyPoller(boost::asio::io_context& loop)
    : loop_(loop), epfd_(::epoll_create1(EPOLL_CLOEXEC)), sd_(loop), gate_(std::make_shared<LoopGate>(loop)) {
  if (epfd_ < 0) throw std::system_error(errno, std::generic_category(), "epoll_create1");
  // The loop's reactor watches the set itself: readable when a socket in
  // it is.
  sd_.assign(epfd_);
}

ReadyPoller::~ReadyPoller() {
  gate_->close();
  boost::system::error_code ec;
  sd_.close(ec);
}

bool ReadyPoller::add(int fd, Connection* c) {
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLET;
  ev.data.ptr = c;
  if (::epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) != 0) return false;
  arm();
  return true;
}

void ReadyPoller::remove(int fd) {
  epoll_event ev{};
  ::epoll_ctl(epfd_, EPOLL_CTL_DEL, fd, &ev);
}

void ReadyPoller::arm() {
  if (armed_) return;
  armed_ = true;
  sd_.async_wait(asio::posix::descriptor_base::wait_read, [this](boost::system::error_code ec) {
    armed_ = false;
    if (!ec) drain();
  });
}

void ReadyPoller::drain() {
  constexpr int kBatch = 64;
  epoll_event events[kBatch];
  const int n = ::epoll_wait(epfd_, events, kBatch, 0);
  for (int i = 0; i < n; ++i) {
    auto* c = static_cast<Connection*>(events[i].data.ptr);
    // An event of this batch cannot belong to a connection that an earlier
    // one closed: a connection closes only by its own events and timers.
    auto keep = c->watched_;
    // A parked connection reads on when its task has answered.
    if (keep && !c->closed_ && !c->parked_) c->readHead();
  }
  // A full batch may have left sockets ready in the set. The loop's reactor
  // watches the set edge-triggered, so nothing promises to report those
  // again: go on after the loop's other work, and wait only once the set
  // has given all it had.
  if (n == kBatch)
    asio::post(loop_, [this] { drain(); });
  else
    arm();
}

std::size_t ServerCore::openConnections() {
  std::lock_guard lock(mu);
  return live.size();
}

boost::asio::io_context& ServerCore::nextLoop() {
  return *loops[turn_.fetch_add(1, std::memory_order_relaxed) % loops.size()];
}

Connection::Connection(ServerCore& core, tcp::socket socket)
    : core_(core),
      socket_(std::move(socket)),
      timer_(socket_.get_executor()),
      fd_(socket_.native_handle()),
      poller_(core.pollerOf(asio::query(socket_.get_executor(), asio::execution::context))),
      pace_(core.options.bodyMinRate,
            std::chrono::duration_cast<std::chrono::milliseconds>(core.options.bodyMinRateGrace),
            std::max(core.options.bodyMinRateGrace, core.options.bodyIdleTimeout)) {
  boost::system::error_code ec;
  protocol_ = socket_.local_endpoint(ec).protocol();
  auto ep = socket_.remote_endpoint(ec);
  if (!ec) peer_ = canonicalIp(ep.address().to_string());
  socket_.set_option(tcp::no_delay(true), ec);
  // Every read and write here is one that must not wait (sendfile has no
  // flag for it): a client that stops reading leaves a worker with its
  // send timeout, never in a call that blocks for good.
  socket_.non_blocking(true, ec);
}

Connection::~Connection() {
  // Handed to a worker and never taken back (the loop stopped first).
  if (released_ && !closed_) ::close(fd_);
  {
    std::lock_guard lock(core_.mu);
    core_.live.erase(this);
  }
  core_.cv.notify_all();
}

std::string Connection::describe() const {
  std::lock_guard lock(currentMu_);
  return fmt::format("{} {}", peer_, current_);
}

void Connection::start() {
  // The first head's clock runs from the connection's start; from here on
  // only the connection's own loop touches it.
  asio::post(socket_.get_executor(),
             [self = shared_from_this(), deadline = Steady::now() + core_.options.headerTimeout] {
               self->waitForHead(deadline, false);
             });
}

void Connection::newParser() {
  admitted_ = false;
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(core_.options.maxHeaderBytes));
  parser_->body_limit(boost::none);
}

void Connection::waitForHead(Steady::time_point deadline, bool idle) {
  inLoop_ = true;
  if (closed_) return;
  if (core_.stopping.load()) return closeInLoop();
  idleWait_ = idle;
  if (idle) {
    // An idle connection holds no buffer and no parser.
    parser_.reset();
    if (buffer_.size() == 0) buffer_.shrink_to_fit();
  }
  setDeadline(deadline);
  awaitReadable();
}

void Connection::setDeadline(Steady::time_point deadline) {
  deadline_ = deadline;
  if (timerArmed_ && timerAt_ <= deadline) return;
  armTimer(deadline);
}

void Connection::armTimer(Steady::time_point at) {
  timerArmed_ = true;
  timerAt_ = at;
  timer_.expires_at(at);
  timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
    if (ec) return;  // moved, or the connection closed
    self->timerArmed_ = false;
    // A worker has the connection: its own timeouts apply, and the next
    // wait on the loop sets the timer again.
    if (!self->inLoop_ || self->closed_) return;
    if (Steady::now() < self->deadline_) return self->armTimer(self->deadline_);
    if (self->preReading_) {
      // A body too slow or silent: answered, and the connection ends.
      self->preReading_ = false;
      self->unwatch();
      const auto why = Steady::now() >= self->pace_.deadline() ? Refusal::TooSlow : Refusal::BodySilent;
      auto target = std::move(*self->pendingTarget_);
      self->pendingTarget_.reset();
      (void)self->answerInline(std::move(target), self->pendingMatch_, nullptr, why);
      return;
    }
    // Silent too long: no answer is owed to a head that never came.
    self->closeInLoop();
  });
}

void Connection::awaitReadable() {
  // Registered once per stay on the loop: edge-triggered, so readHead reads
  // until the socket is empty (or a short read says so) before it waits.
  if (watched_ || closed_) return;
  if (!poller_.add(fd_, this)) return closeInLoop();
  watched_ = shared_from_this();
}

void Connection::unwatch() {
  if (!watched_) return;
  poller_.remove(fd_);
  // The caller holds the connection too (its handler's own reference).
  watched_.reset();
}

void Connection::readHead() {
  if (preReading_) return readBodyPiece();
  // Heads that arrive whole are read into this thread's own buffer: an idle
  // connection and a busy one alike keep no read buffer of their own.
  thread_local char scratch[kHeadReadSize];
  const int fd = fd_;
  int answered = 0;
  for (;;) {
    if (!parser_) newParser();
    bool drained = false;
    if (buffer_.size() > 0) {
      auto ec = parse(nullptr, 0);
      if (ec) return answerAndClose(headerLimit(ec) ? 431 : 400);
      if (!parser_->is_header_done()) {
        if (buffer_.size() >= core_.options.maxHeaderBytes) return answerAndClose(431);
        auto space = buffer_.prepare(kHeadReadSize);
        ssize_t n = ::recv(fd, space.data(), space.size(), MSG_DONTWAIT);
        if (n > 0) {
          buffer_.commit(static_cast<std::size_t>(n));
          continue;
        }
        if (n == 0) return closeInLoop();
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return closeInLoop();
        return awaitReadable();
      }
    } else {
      ssize_t n = ::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT);
      if (n == 0) return closeInLoop();
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return closeInLoop();
        return awaitReadable();
      }
      const auto size = static_cast<std::size_t>(n);
      // A short read took all there was: a later byte wakes the loop again.
      drained = size < sizeof scratch;
      auto ec = parse(scratch, size);
      if (ec) return answerAndClose(headerLimit(ec) ? 431 : 400);
      if (!parser_->is_header_done()) {
        if (idleWait_) {
          // The head's own clock starts with its first byte.
          idleWait_ = false;
          setDeadline(Steady::now() + core_.options.headerTimeout);
        }
        continue;
      }
    }
    const Inline step = dispatch();
    if (step == Inline::Wait) return readBodyPiece();
    if (step == Inline::Gone) return;
    // Answered here: the next head is already buffered, or awaited.
    if (nextHeadDeadline() && drained) return awaitReadable();
    if (++answered == kInlineBurst) {
      asio::post(socket_.get_executor(), [self = shared_from_this()] {
        if (!self->closed_) self->readHead();
      });
      return;
    }
  }
}

boost::system::error_code Connection::parse(const char* data, std::size_t size) {
  boost::system::error_code ec;
  if (data) {
    const std::size_t used = parser_->put(asio::buffer(data, size), ec);
    if (used < size) {
      auto space = buffer_.prepare(size - used);
      std::memcpy(space.data(), data + used, size - used);
      buffer_.commit(size - used);
    }
  } else {
    buffer_.consume(parser_->put(buffer_.data(), ec));
  }
  if (ec == bhttp::error::need_more) ec = {};
  return ec;
}

Connection::Inline Connection::dispatch() {
  auto& h = parser_->get();
  if (!core_.stopping.load()) {
    // The route decides whether the handler may wait. Resolved once: the
    // answer on this thread goes by the same match.
    if (auto target = parseRequestTarget(h.target())) {
      const auto match = core_.router.resolve(h.method_string(), target->path);
      if (auto refusal = admit(match)) return answerInline(std::move(*target), match, nullptr, *refusal);
      return proceed(std::move(*target), match);
    }
  }
  return toWorker();
}

Connection::Inline Connection::toWorker() {
  inLoop_ = false;
  if (!detach()) {
    closeInLoop();
    return Inline::Gone;
  }
  core_.workers.submit([self = shared_from_this()] { self->serve(); });
  return Inline::Gone;
}

std::optional<Connection::Refusal> Connection::admit(const Router::Match& match) {
  admitted_ = true;
  const Parser& p = *parser_;
  // No body, or one the router's own answer never reads (drained or cut
  // on the way out).
  if (p.is_done() || !match.route) return std::nullopt;
  const auto& h = p.get();
  auto field = [&](std::string_view name) -> std::optional<std::string_view> {
    auto it = h.find(name);
    if (it == h.end()) return std::nullopt;
    return std::string_view(it->value());
  };
  const auto limit = Router::bodyLimit(match, field("Content-Type").value_or(""));
  if (!p.chunked() && limit >= 0 && p.content_length() && *p.content_length() > static_cast<std::uint64_t>(limit))
    return Refusal::TooLarge;
  // A body that came whole with its head is in, not in flight.
  if (!p.chunked() && p.content_length() && buffer_.size() >= *p.content_length()) return std::nullopt;
  auto slot = core_.bodies.enter(clientKey(peer_, field("X-Real-IP"), field("X-Forwarded-For")));
  if (!slot) return Refusal::TooManyBodies;
  bodySlot_ = std::move(*slot);
  // What came with the head counts for the body's pace too.
  const auto now = Steady::now();
  pace_.start(now);
  pace_.received(buffer_.size(), now);
  return std::nullopt;
}

std::uint64_t Connection::preReadWant() const {
  const Parser& p = *parser_;
  const auto& h = p.get();
  // A chunked body is framed as it comes, and a client that waits for
  // "100 Continue" sends nothing until a worker invites it: both go to a
  // worker at once.
  if (p.is_done() || p.chunked() || h.find(bhttp::field::transfer_encoding) != h.end() ||
      h.find(bhttp::field::expect) != h.end())
    return 0;
  const auto length = p.content_length();
  return length ? std::min<std::uint64_t>(*length, kFirstPiece) : 0;
}

Connection::Inline Connection::proceed(RequestTarget target, const Router::Match& match) {
  if (!core_.stopping.load()) {
    if (const auto want = preReadWant(); want > buffer_.size()) {
      preReadWant_ = want;
      pendingTarget_ = std::move(target);
      pendingMatch_ = match;
      preReading_ = true;
      idleWait_ = false;
      return Inline::Wait;
    }
    // No body to wait for, nothing else waited for.
    if (parser_->is_done() && Router::neverWaits(match)) return answerInline(std::move(target), match);
    if (Router::parks(match)) {
      if (auto body = takeWholeBody()) {
        bodySlot_.reset();
        return answerParked(std::move(target), match, std::move(*body));
      }
    }
  }
  return toWorker();
}

void Connection::readBodyPiece() {
  while (buffer_.size() < preReadWant_) {
    auto space =
        buffer_.prepare(static_cast<std::size_t>(std::min<std::uint64_t>(preReadWant_ - buffer_.size(), 65536)));
    const ssize_t n = ::recv(fd_, space.data(), space.size(), MSG_DONTWAIT);
    if (n > 0) {
      buffer_.commit(static_cast<std::size_t>(n));
      pace_.received(static_cast<std::size_t>(n), Steady::now());
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // More later, within the body's idle time and its pace; the timer
      // answers 408 when neither holds.
      setDeadline(std::min(Steady::now() + core_.options.bodyIdleTimeout, pace_.deadline()));
      return awaitReadable();
    }
    // The client went away in the middle of its body: nobody to answer.
    preReading_ = false;
    pendingTarget_.reset();
    return closeInLoop();
  }
  preReading_ = false;
  // All of a short body is in: it holds its client's share no longer.
  if (const auto length = parser_->content_length(); length && buffer_.size() >= *length) bodySlot_.reset();
  auto target = std::move(*pendingTarget_);
  pendingTarget_.reset();
  if (proceed(std::move(target), pendingMatch_) != Inline::Next) return;
  nextHeadDeadline();
  readHead();
}

void Connection::refuse(Request& req, Response& res, const Router::Match& match, Refusal refusal) const {
  switch (refusal) {
    case Refusal::TooLarge:
      core_.router.refuseBody(req, res, match);
      break;
    case Refusal::TooManyBodies:
      core_.router.serveWith(req, res, match, kTooManyBodies);
      break;
    case Refusal::TooSlow:
      core_.router.serveWith(
          req, res, match,
          bodyTimedOut(fmt::format("request body below the minimum rate of {} bytes/s", pace_.rate())));
      break;
    case Refusal::BodySilent:
      core_.router.serveWith(req, res, match, bodyTimedOut("request body timed out"));
      break;
  }
  res.close = true;
}

// The exchange of an answer on the loop's thread: the one of the thread's
// previous answer, unless a worker still holds that one (a slow client).
std::shared_ptr<Connection::Exchange> Connection::loopExchange() {
  // Several are in use at once: one per parked task, one per answer a
  // worker is still sending.
  thread_local std::vector<std::shared_ptr<Exchange>> spares;
  std::shared_ptr<Exchange>* spare = nullptr;
  for (auto& s : spares)
    if (s.use_count() == 1) {
      spare = &s;
      break;
    }
  if (!spare) {
    if (spares.size() >= kKeptExchanges) {
      auto ex = std::make_shared<Exchange>();
      ex->used = true;
      return ex;
    }
    spare = &spares.emplace_back(std::make_shared<Exchange>());
  }
  // A worker's last use of it comes before its release of the count.
  std::atomic_thread_fence(std::memory_order_acquire);
  if ((*spare)->used) (*spare)->reset();
  (*spare)->used = true;
  return *spare;
}

std::optional<std::string> Connection::takeWholeBody() {
  Parser& p = *parser_;
  if (p.is_done()) return std::string();
  const auto& h = p.get();
  // Anything else goes to a worker, which reads it as it comes (or refuses it).
  if (p.chunked() || h.find(bhttp::field::transfer_encoding) != h.end() || h.find(bhttp::field::expect) != h.end())
    return std::nullopt;
  const auto length = p.content_length();
  if (!length || *length > kParkedBodyLimit || buffer_.size() < *length) return std::nullopt;
  const auto n = static_cast<std::size_t>(*length);
  std::string body(static_cast<const char*>(buffer_.data().data()), n);
  buffer_.consume(n);
  return body;
}

Connection::Inline Connection::answerParked(RequestTarget target, const Router::Match& match, std::string body) {
  // Like a connection a worker holds: the loop's timer and stop leave it be.
  inLoop_ = false;
  parked_ = true;
  auto self = shared_from_this();
  const bool ended = runOnFiber(
      poller_.gate(),
      [self, target = std::move(target), match, body = std::move(body)]() mutable {
        WholeBody source(std::move(body));
        self->parkedResult_ = self->answerInline(std::move(target), match, &source);
      },
      [self] { self->afterParked(); });
  if (!ended) return Inline::Gone;
  parked_ = false;
  if (parkedResult_ == Inline::Next) inLoop_ = true;
  return parkedResult_;
}

void Connection::afterParked() {
  parked_ = false;
  // Gone: closing, or a worker has it.
  if (parkedResult_ != Inline::Next) return;
  inLoop_ = true;
  if (closed_) return;
  nextHeadDeadline();
  readHead();
}

bool Connection::nextHeadDeadline() {
  const auto now = Steady::now();
  if (buffer_.size() > 0) {
    idleWait_ = false;
    setDeadline(now + core_.options.headerTimeout);
    return false;
  }
  idleWait_ = true;
  setDeadline(now + core_.options.keepAliveTimeout);
  if (buffer_.capacity() > 0) buffer_.shrink_to_fit();
  return true;
}

Connection::Inline Connection::answerInline(RequestTarget target, const Router::Match& match, BodySource* body,
                                            std::optional<Refusal> refusal) {
  auto ex = loopExchange();
  // Done with here (not handed to a worker): what the request held (an open
  // file, its headers) goes now rather than with the thread's next answer.
  struct Release {
    std::shared_ptr<Exchange>& ex;
    ~Release() {
      if (ex) ex->reset();
    }
  } release{ex};
  Request& req = ex->req;
  Response& res = ex->res;
  req.remoteIp = peer_;
  if (!fillRequest(req, *parser_, std::move(target))) {
    bodySlot_.reset();
    const std::string answer = cannedAnswer(400);
    (void)::send(fd_, answer.data(), answer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    ::shutdown(fd_, SHUT_WR);
    lingerClose();
    return Inline::Gone;
  }
  parser_.reset();
  if (body) req.setBody(body);
  std::int64_t sent = -1;
  try {
    activity_.set(wire::Activity::InHandler);
    if (refusal) {
      refuse(req, res, match, *refusal);
    } else {
      Router::limitBody(req, match, req.header("Content-Type").value_or(""));
      core_.router.serve(req, res, match);
    }
    activity_.set(wire::Activity::Idle);
    if (body) req.setBody(nullptr);  // the caller's, and read to its end or not needed
    // The body is in, or will never be read: the client may send another.
    bodySlot_.reset();
    if (!res.brokenConnection) {
      ex->keepAlive = req.keepAlive && !res.close && !core_.stopping.load();
      prepareAnswer(*ex);
      // A streamed body comes from elsewhere at its own pace: a worker sends it.
      if (res.stream && wire::bodyAllowed(res.status)) {
        handOff(std::move(ex), 0);
        return Inline::Gone;
      }
      // A large answer would keep the loop's other connections waiting
      // while it is copied out: a worker sends it.
      if (ex->total() > kLoopAnswerLimit) {
        handOff(std::move(ex), 0);
        return Inline::Gone;
      }
      sent = sendNow(*ex);
      if (sent >= 0 && sent < ex->total()) {
        // The client takes it slowly: a worker waits on it, with the send
        // timeout, and carries on with the connection afterwards.
        handOff(std::move(ex), sent);
        return Inline::Gone;
      }
      if (res.afterSend) res.afterSend();
    }
  } catch (const std::exception&) {
    // Outside the pipeline's recovery: only the connection can end.
    activity_.set(wire::Activity::Idle);
    sent = -1;
  }
  if (sent < 0 || !ex || !ex->keepAlive) {
    ::shutdown(fd_, SHUT_WR);
    lingerClose();
    return Inline::Gone;
  }
  return Inline::Next;
}

void Connection::handOff(std::shared_ptr<Exchange> unfinished, std::int64_t sent) {
  inLoop_ = false;
  if (!detach()) {
    closeInLoop();
    return;
  }
  core_.workers.submit([self = shared_from_this(), unfinished = std::move(unfinished), sent]() mutable {
    self->serve(std::move(unfinished), sent);
  });
}

std::int64_t Connection::sendNow(Exchange& ex) {
  std::string_view head = ex.head;
  std::string_view body = ex.memoryBody();
  const bool file = ex.withFile() && !ex.isHead;
  // Head and body in one gather write; the head of a file body waits for it.
  std::int64_t sent = wire::sendSome(fd_, head, body, file);
  if (sent < 0) return -1;
  if (!head.empty() || !body.empty()) return sent;
  if (file) {
    off_t off = ex.res.fileOffset;
    std::int64_t left = ex.res.fileLength;
    while (left > 0) {
      ssize_t n =
          ::sendfile(fd_, ex.res.fileFd.get(), &off, static_cast<std::size_t>(std::min<std::int64_t>(left, 1 << 30)));
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) return sent;
        return -1;
      }
      if (n == 0) return -1;  // the file shrank under us
      sent += n;
      left -= n;
    }
  }
  return sent;
}

void Connection::closeInLoop() {
  if (closed_) return;
  bodySlot_.reset();
  if (resetOnClose_) {
    const linger reset{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  }
  unwatch();
  boost::system::error_code ec;
  timer_.cancel();
  std::lock_guard lock(fdMu_);
  closed_ = true;
  if (released_)
    ::close(fd_);
  else
    socket_.close(ec);
}

bool Connection::detach() {
  unwatch();
  boost::system::error_code ec;
  std::lock_guard lock(fdMu_);
  socket_.release(ec);
  released_ = !ec;
  return released_;
}

bool Connection::reattach() {
  if (!released_) return !closed_;
  boost::system::error_code ec;
  std::lock_guard lock(fdMu_);
  socket_.assign(protocol_, fd_, ec);
  if (ec) {
    ::close(fd_);
    closed_ = true;
  }
  released_ = false;
  return !closed_;
}

void Connection::lingerClose() {
  unwatch();
  inLoop_ = true;
  if (closed_ || !reattach()) return;
  setDeadline(Steady::now() + kLingerClose);
  lingerRead();
}

void Connection::lingerRead() {
  socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](boost::system::error_code ec) {
    if (ec || self->closed_) return self->closeInLoop();
    char sink[16384];
    for (;;) {
      ssize_t n = ::recv(self->fd_, sink, sizeof sink, MSG_DONTWAIT);
      if (n > 0) {
        self->lingerDropped_ += n;
        if (self->lingerDropped_ > kLingerCloseBytes) break;
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return self->lingerRead();
      break;
    }
    self->closeInLoop();
  });
}

void Connection::answerAndClose(int status) {
  const std::string answer = cannedAnswer(status);
  // Best effort: a client that cannot take a short answer at once gets none.
  (void)::send(fd_, answer.data(), answer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  ::shutdown(fd_, SHUT_WR);
  closeInLoop();
}

void Connection::requestStop() {
  asio::post(socket_.get_executor(), [self = shared_from_this()] {
    // Waiting for a head: nothing has started, nothing is lost.
    if (self->inLoop_) self->closeInLoop();
  });
}

void Connection::forceClose() {
  {
    // Wakes a worker blocked in poll on this socket; the close follows on
    // the connection's own way out. Never on a descriptor already closed
    // (its number may belong to another file by now).
    std::lock_guard lock(fdMu_);
    if (!closed_) ::shutdown(fd_, SHUT_RDWR);
  }
  requestStop();
}

void Connection::serve(std::shared_ptr<Exchange> unfinished, std::int64_t sent) {
  worker_.store(pthread_self());
  wire::TimedSocket io(fd_, core_.options.bodyIdleTimeout, &activity_, &pace_);
  enum class Next { Serve, Loop, Close, WaitWritable } next = Next::Serve;
  while (next == Next::Serve) {
    Sent outcome = Sent::Close;
    try {
      if (unfinished) {
        // An answer begun elsewhere (on the loop, or before the client
        // stalled): the rest.
        activity_.set(wire::Activity::InHandler);
        outcome = transmit(*unfinished, sent);
        if (outcome != Sent::Stalled) unfinished.reset();
      } else {
        outcome = serveOne(io, unfinished);
      }
    } catch (const std::exception& e) {
      // Outside the pipeline's recovery: only the connection can end.
      outcome = Sent::Close;
      unfinished.reset();
    }
    activity_.set(wire::Activity::Idle);
    bodySlot_.reset();
    {
      std::lock_guard lock(currentMu_);
      current_.clear();
    }
    if (outcome == Sent::Stalled) {
      next = Next::WaitWritable;
      break;
    }
    if (outcome == Sent::Close || core_.stopping.load()) {
      next = Next::Close;
      break;
    }
    // The next head: already here (pipelined), arriving at once (a busy
    // client), or later (the event loop waits for it without a thread).
    newParser();
    headDeadline_ = Steady::now() + core_.options.headerTimeout;
    const int fd = fd_;
    const auto linger = core_.workers.busy() * 2 < core_.workers.maxThreads()
                            ? std::min<std::chrono::milliseconds>(kLinger, core_.options.keepAliveTimeout)
                            : kShortLinger;
    bool waited = false;
    next = Next::Loop;
    for (;;) {
      if (buffer_.size() > 0) {
        boost::system::error_code ec;
        auto used = parser_->put(buffer_.data(), ec);
        buffer_.consume(used);
        if (ec == bhttp::error::need_more) ec = {};
        if (ec) {
          const std::string answer = cannedAnswer(ec == bhttp::error::header_limit ? 431 : 400);
          wire::sendAll(fd, answer, {}, core_.options.sendIdleTimeout);
          next = Next::Close;
          break;
        }
        if (parser_->is_header_done()) {
          next = Next::Serve;
          break;
        }
      }
      if (waited || !wire::waitFor(fd, POLLIN, linger)) break;
      waited = true;
      auto space = buffer_.prepare(kHeadReadSize);
      ssize_t n = ::recv(fd, space.data(), space.size(), MSG_DONTWAIT);
      if (n == 0) {
        next = Next::Close;
        break;
      }
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) break;
        next = Next::Close;
        break;
      }
      buffer_.commit(static_cast<std::size_t>(n));
    }
  }
  worker_.store(pthread_t{});
  auto self = shared_from_this();
  if (next == Next::WaitWritable) {
    const std::int64_t at = unfinished->sent;
    asio::post(socket_.get_executor(), [self, unfinished = std::move(unfinished), at]() mutable {
      if (self->reattach()) self->waitWritable(std::move(unfinished), at);
    });
    return;
  }
  if (next == Next::Close) {
    ::shutdown(fd_, SHUT_WR);
    asio::post(socket_.get_executor(), [self] { self->lingerClose(); });
    return;
  }
  const bool partial = buffer_.size() > 0;
  const auto deadline = partial ? headDeadline_ : Steady::now() + core_.options.keepAliveTimeout;
  if (buffer_.size() == 0) buffer_.shrink_to_fit();
  asio::post(socket_.get_executor(), [self, deadline, partial] {
    if (self->reattach()) self->waitForHead(deadline, !partial);
  });
}

void Connection::waitWritable(std::shared_ptr<Exchange> unfinished, std::int64_t sent) {
  inLoop_ = true;
  if (closed_) return;
  // The send timeout counts from the last byte the client took; the timer
  // closes the socket, which ends the wait below.
  setDeadline(Steady::now() + core_.options.sendIdleTimeout - std::min(kSendPatience, core_.options.sendIdleTimeout));
  // Abandoned, the connection is reset rather than closed: a close would
  // leave the unread answer in the kernel's send buffer (megabytes, for as
  // long as the client stays silent), a reset frees it at once.
  resetOnClose_ = true;
  socket_.async_wait(tcp::socket::wait_write,
                     [self = shared_from_this(), unfinished, sent](boost::system::error_code ec) {
                       if (ec || self->closed_) {
                         // Abandoned: the answer is logged as it went.
                         unfinished->res.fileFd.reset();
                         if (unfinished->res.afterSend) std::exchange(unfinished->res.afterSend, nullptr)();
                         return self->closeInLoop();
                       }
                       self->resetOnClose_ = false;
                       self->handOff(unfinished, sent);
                     });
}

Connection::Sent Connection::serveOne(wire::TimedSocket& io, std::shared_ptr<Exchange>& stalled) {
  Parser& p = *parser_;
  const int fd = fd_;
  const auto sendIdle = core_.options.sendIdleTimeout;
  activity_.set(wire::Activity::InHandler);
  auto exchange = std::make_shared<Exchange>();
  Exchange& ex = *exchange;
  Request& req = ex.req;
  Response& res = ex.res;
  req.remoteIp = peer_;
  if (!fillRequest(req, p) || ambiguousFraming(p)) {
    const std::string answer = cannedAnswer(400);
    wire::sendAll(fd, answer, {}, sendIdle, false, &activity_);
    return Sent::Close;
  }
  {
    std::lock_guard lock(currentMu_);
    current_ = req.method + " " + req.target.substr(0, 200);
  }
  const auto match = core_.router.resolve(req.method, req.path);
  // A head this worker read itself has not been checked by the loop.
  std::optional<Refusal> refusal;
  if (!admitted_) refusal = admit(match);
  // Once the body is in, the client may send another.
  WorkerBody body(p, buffer_, io, [this] { bodySlot_.reset(); });
  bool expectContinue = false;
  if (auto e = req.header("Expect"); e && iequals(*e, "100-continue") && p.get().version() >= 11) expectContinue = true;
  bool continueSent = false;
  req.setBody(&body, [&]() {
    if (expectContinue && !continueSent) {
      continueSent = true;
      wire::sendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n", {}, sendIdle, false, &activity_);
    }
  });
  if (refusal) {
    refuse(req, res, match, *refusal);
  } else {
    Router::limitBody(req, match, req.header("Content-Type").value_or(""));
    core_.router.serve(req, res, match);
  }
  if (res.brokenConnection) return Sent::Close;
  bool keepAlive = req.keepAlive && !res.close && !core_.stopping.load();
  // Finish reading the body so the next request can follow; a large unread
  // body (or one the client has not been invited to send) ends the
  // connection instead.
  if (!body.done()) {
    if (!keepAlive || (expectContinue && !continueSent)) {
      // Closing anyway: the rest of the body is never read as a request,
      // and a body that already failed (a 408 on its way) is not waited
      // for a second time.
      keepAlive = false;
    } else {
      char tmp[65536];
      std::int64_t drained = 0;
      try {
        while (!body.done() && drained < kDrainLimit) drained += static_cast<std::int64_t>(body.read(tmp, sizeof tmp));
      } catch (const ClientError& e) {
        req.errors.push_back(e.what());
        if (e.kind() == ClientError::Kind::BadFraming) {
          // The answer stands on a request whose body is broken: refuse it.
          res.headers.clear();
          res.fileFd.reset();
          res.stream = nullptr;
          res.text(400, "400 Bad Request");
        }
        // A stalled or gone client still gets the answer if it can take it.
      }
      if (!body.done()) keepAlive = false;
    }
  }
  bodySlot_.reset();
  ex.keepAlive = keepAlive;
  prepareAnswer(ex);
  const Sent outcome = transmit(ex, 0);
  if (outcome == Sent::Stalled) stalled = std::move(exchange);
  return outcome;
}

void Connection::prepareAnswer(Exchange& ex) {
  Request& req = ex.req;
  Response& res = ex.res;
  ex.isHead = req.method == "HEAD";
  const std::int64_t length = res.fileFd   ? res.fileLength
                              : res.stream ? res.streamLength
                                           : static_cast<std::int64_t>(res.body.size());
  ex.head.clear();
  if (!wire::appendResponseHead(ex.head, res.status, res.headers, ex.keepAlive,
                                wire::bodyAllowed(res.status) ? length : 0)) {
    // A header that could split the answer is a fault of ours: never sent.
    logLine(fmt::format("拒绝发送含控制字符的响应头: {} {}", req.method, req.target.substr(0, 200)));
    res.headers.clear();
    res.fileFd.reset();
    res.stream = nullptr;
    res.body.clear();
    res.status = 500;
    ex.keepAlive = false;
    wire::appendResponseHead(ex.head, 500, {}, false, 0);
  }
}

Connection::Sent Connection::transmit(Exchange& ex, std::int64_t sent) {
  Response& res = ex.res;
  const int fd = fd_;
  const auto sendIdle = core_.options.sendIdleTimeout;
  const auto patience = std::min(core_.workers.busy() < kPatientWorkers ? kSendPatience : kShortSendPatience, sendIdle);
  const bool isHead = ex.isHead;
  std::string_view head = ex.head;
  const auto headSize = static_cast<std::int64_t>(head.size());
  head.remove_prefix(static_cast<std::size_t>(std::min(sent, headSize)));
  std::int64_t done = sent;
  bool ok;
  if (res.stream && wire::bodyAllowed(res.status)) {
    // Pulled from the store as it goes out, so it cannot wait anywhere but
    // here; a store that fails half-way leaves a short body, and the
    // connection ends so the client knows.
    struct SocketSink final : ByteSink {
      SocketSink(int f, std::chrono::milliseconds i, wire::ActivityMark* m) : fd(f), idle(i), mark(m) {}
      int fd;
      std::chrono::milliseconds idle;
      wire::ActivityMark* mark;
      std::int64_t sent = 0;
      bool write(std::string_view d) override {
        if (!wire::sendAll(fd, d, {}, idle, false, mark)) return false;
        sent += static_cast<std::int64_t>(d.size());
        return true;
      }
    } sink(fd, sendIdle, &activity_);
    ok = wire::sendAll(fd, head, {}, sendIdle, false, &activity_);
    if (ok && !isHead) ok = res.stream(sink) && sink.sent == res.streamLength;
    res.stream = nullptr;
  } else {
    wire::SendEnd end = wire::SendEnd::Done;
    if (ex.withFile()) {
      if (!head.empty()) end = wire::sendAllOrStall(fd, head, {}, &done, patience, !isHead, &activity_);
      if (end == wire::SendEnd::Done && !isHead) {
        const std::int64_t bodySent = done - headSize;
        end = wire::sendFileOrStall(fd, res.fileFd.get(), res.fileOffset + bodySent, res.fileLength - bodySent, &done,
                                    patience, &activity_);
      }
    } else {
      std::string_view b = ex.memoryBody();
      b.remove_prefix(static_cast<std::size_t>(std::max<std::int64_t>(0, done - headSize)));
      end = wire::sendAllOrStall(fd, head, b, &done, patience, false, &activity_);
    }
    if (end == wire::SendEnd::Stalled) {
      ex.sent = done;
      return Sent::Stalled;
    }
    ok = end == wire::SendEnd::Done;
    res.fileFd.reset();
  }
  if (res.afterSend) std::exchange(res.afterSend, nullptr)();
  return ok && ex.keepAlive ? Sent::Keep : Sent::Close;
}

}  // namespace stowly::http
