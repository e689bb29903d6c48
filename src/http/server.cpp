#include "http/server.hpp"

#include <fmt/format.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "http/pipeline.hpp"
#include "http/target.hpp"

namespace stowly::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

void raiseOpenFileLimit() {
  struct rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
}

namespace {

const char* reasonPhrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 416:
      return "Requested Range Not Satisfiable";
    case 423:
      return "Locked";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

bool bodyAllowed(int status) { return !(status == 204 || status == 304 || (status >= 100 && status < 200)); }

// Live connections, so stop() can end them and wait for their threads.
struct ConnRegistry {
  std::mutex mu;
  std::condition_variable cv;
  std::set<int> fds;
};

struct Conn {
  tcp::socket sock;
  const Router& router;
  std::shared_ptr<ConnRegistry> registry;
  beast::flat_buffer buf;
  Conn(tcp::socket s, const Router& r, std::shared_ptr<ConnRegistry> reg)
      : sock(std::move(s)), router(r), registry(std::move(reg)) {}
  // Body reads take as much as this buffer has room for; a small buffer
  // turns an upload into thousands of tiny reads.
  void growBuffer() {
    if (buf.capacity() < kReadBuffer) buf.reserve(kReadBuffer);
  }
  static constexpr size_t kReadBuffer = 256 * 1024;
};

class ParserBody final : public BodySource {
 public:
  ParserBody(Conn& c, bhttp::request_parser<bhttp::buffer_body>& p) : c_(c), p_(p) {}
  size_t read(char* out, size_t n) override {
    c_.growBuffer();
    // A read may consume only framing (a chunk header); go on until body
    // bytes arrive or the body ends.
    while (!p_.is_done() && !failed_) {
      p_.get().body().data = out;
      p_.get().body().size = n;
      beast::error_code ec;
      bhttp::read_some(c_.sock, c_.buf, p_, ec);
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) {
        failed_ = true;
        throw std::system_error(ec, "read body");
      }
      size_t got = n - p_.get().body().size;
      if (got) return got;
    }
    return 0;
  }
  bool failed() const { return failed_; }

 private:
  Conn& c_;
  bhttp::request_parser<bhttp::buffer_body>& p_;
  bool failed_ = false;
};

bool writeAll(tcp::socket& s, std::string_view a, std::string_view b = {}) {
  beast::error_code ec;
  std::array<asio::const_buffer, 2> bufs{asio::buffer(a.data(), a.size()), asio::buffer(b.data(), b.size())};
  asio::write(s, bufs, ec);
  return !ec;
}

// Sends a file answer's head flagged as "more to come", so the kernel puts
// it in the same segment as the first file bytes.
bool writeHeadMore(tcp::socket& s, std::string_view head) {
  int fd = s.native_handle();
  while (!head.empty()) {
    ssize_t n = ::send(fd, head.data(), head.size(), MSG_MORE | MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    head.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void writeBadRequest(tcp::socket& s, std::string_view why) {
  std::string r = fmt::format(
      "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n400 Bad "
      "Request{}",
      why.empty() ? "" : std::string(": ") + std::string(why));
  writeAll(s, r);
}

// Fills the request from the parsed header; false when the target is unusable.
bool fillRequest(Request& req, const bhttp::request_parser<bhttp::buffer_body>& p) {
  auto& h = p.get();
  req.method = std::string(h.method_string());
  req.target = std::string(h.target());
  req.keepAlive = p.keep_alive();
  for (auto& f : h) req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  auto target = parseRequestTarget(req.target);
  if (!target) return false;
  req.path = std::move(target->path);
  req.rawQuery = std::move(target->rawQuery);
  return true;
}

std::string responseHead(const Request& req, Response& res, bool keepAlive, std::int64_t length) {
  std::string head = fmt::format("HTTP/1.1 {} {}\r\n", res.status, reasonPhrase(res.status));
  for (auto& [k, v] : res.headers) {
    if (strcasecmp(k.c_str(), "Content-Length") == 0 || strcasecmp(k.c_str(), "Connection") == 0) continue;
    head += k;
    head += ": ";
    head += v;
    head += "\r\n";
  }
  if (bodyAllowed(res.status)) head += fmt::format("Content-Length: {}\r\n", length);
  if (!keepAlive) head += "Connection: close\r\n";
  (void)req;
  head += "\r\n";
  return head;
}

bool sendFileBody(tcp::socket& s, int fd, std::int64_t offset, std::int64_t length) {
  off_t off = offset;
  std::int64_t left = length;
  int sockfd = s.native_handle();
  while (left > 0) {
    ssize_t n = ::sendfile(sockfd, fd, &off, static_cast<size_t>(std::min<std::int64_t>(left, 1 << 30)));
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    if (n == 0) return false;  // the file shrank under us
    left -= n;
  }
  return true;
}

void serveConnection(Conn& c) {
  beast::error_code ec;
  std::string peer;  // the same for every request of the connection
  {
    boost::system::error_code e2;
    auto ep = c.sock.remote_endpoint(e2);
    if (!e2) peer = canonicalIp(ep.address().to_string());
  }
  for (;;) {
    bhttp::request_parser<bhttp::buffer_body> parser;
    parser.header_limit(1 << 20);
    parser.body_limit(boost::none);
    bhttp::read_header(c.sock, c.buf, parser, ec);
    if (ec) {
      if (ec != bhttp::error::end_of_stream && ec != asio::error::eof && ec != asio::error::connection_reset &&
          ec != bhttp::error::partial_message)
        writeBadRequest(c.sock, ec == bhttp::error::header_limit ? "" : "");
      return;
    }
    Request req;
    req.remoteIp = peer;
    if (!fillRequest(req, parser)) {
      writeBadRequest(c.sock, "");
      return;
    }
    ParserBody body(c, parser);
    bool expectContinue = false;
    if (auto e = req.header("Expect");
        e && strcasecmp(std::string(*e).c_str(), "100-continue") == 0 && parser.get().version() >= 11)
      expectContinue = true;
    bool continueSent = false;
    req.setBody(&body, [&]() {
      if (expectContinue && !continueSent) {
        continueSent = true;
        writeAll(c.sock, "HTTP/1.1 100 Continue\r\n\r\n");
      }
    });
    Response res;
    c.router.serve(req, res);
    if (res.brokenConnection || body.failed()) return;
    bool keepAlive = req.keepAlive;
    // Finish reading the body so the next request can follow; a large unread
    // body (or one the client has not been invited to send) ends the
    // connection instead.
    if (!parser.is_done()) {
      if (expectContinue && !continueSent) {
        keepAlive = false;
      } else {
        char tmp[65536];
        std::int64_t drained = 0;
        try {
          while (!parser.is_done() && drained < (1 << 20))
            drained += static_cast<std::int64_t>(body.read(tmp, sizeof tmp));
        } catch (const std::exception&) {
          return;
        }
        if (!parser.is_done()) keepAlive = false;
      }
    }
    bool ok;
    if (res.fileFd) {
      auto head = responseHead(req, res, keepAlive, res.fileLength);
      ok = writeHeadMore(c.sock, head) &&
           (req.method == "HEAD" || sendFileBody(c.sock, res.fileFd.get(), res.fileOffset, res.fileLength));
      res.fileFd.reset();
    } else {
      std::string_view b = bodyAllowed(res.status) ? std::string_view(res.body) : std::string_view();
      auto head = responseHead(req, res, keepAlive, static_cast<std::int64_t>(b.size()));
      ok = writeAll(c.sock, head, req.method == "HEAD" ? std::string_view() : b);
    }
    if (res.afterSend) res.afterSend();
    // An idle keep-alive connection keeps only a small buffer.
    if (c.buf.capacity() > 64 * 1024 && c.buf.size() == 0) c.buf.shrink_to_fit();
    if (!ok || !keepAlive) {
      c.sock.shutdown(tcp::socket::shutdown_send, ec);
      return;
    }
  }
}

void* connectionThread(void* arg) {
  std::unique_ptr<Conn> c(static_cast<Conn*>(arg));
  try {
    serveConnection(*c);
  } catch (const std::exception&) {
    // A connection that fails outside the pipeline just ends.
  }
  auto reg = c->registry;
  {
    std::lock_guard lock(reg->mu);
    reg->fds.erase(c->sock.native_handle());
    boost::system::error_code ec;
    c->sock.close(ec);
  }
  c.reset();
  reg->cv.notify_all();
  return nullptr;
}

}  // namespace

struct Server::Impl {
  const Router& router;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread thread;
  std::atomic<bool> stopping{false};
  std::shared_ptr<ConnRegistry> registry = std::make_shared<ConnRegistry>();
  explicit Impl(const Router& r) : router(r) {}
};

Server::Server(const Router& router) : impl_(std::make_unique<Impl>(router)) {}

Server::~Server() { stop(); }

Result<void> Server::listen(std::uint16_t port, const std::string& address) {
  beast::error_code ec;
  auto addr = asio::ip::make_address(address, ec);
  if (ec) return makeError(ec.message());
  tcp::endpoint ep(addr, port);
  auto& a = impl_->acceptor;
  a.open(ep.protocol(), ec);
  if (ec) return makeError("listen tcp " + fmt::format(":{}", port) + ": socket: " + ec.message());
  a.set_option(asio::socket_base::reuse_address(true), ec);
  if (addr.is_v6()) a.set_option(asio::ip::v6_only(false), ec);
  a.bind(ep, ec);
  if (ec) return makeError(fmt::format("listen tcp :{}: bind: {}", port, ec.message()));
  a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return makeError(fmt::format("listen tcp :{}: listen: {}", port, ec.message()));
  return {};
}

std::uint16_t Server::port() const { return impl_->acceptor.local_endpoint().port(); }

void Server::run() {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // Small stacks keep a thousand idle connections cheap.
#if defined(__SANITIZE_ADDRESS__)
  pthread_attr_setstacksize(&attr, 4 << 20);
#else
  pthread_attr_setstacksize(&attr, 512 << 10);
#endif
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  while (!impl_->stopping) {
    beast::error_code ec;
    tcp::socket s(impl_->io);
    impl_->acceptor.accept(s, ec);
    if (ec) {
      if (impl_->stopping) break;
      if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    s.set_option(tcp::no_delay(true), ec);
    auto* c = new Conn(std::move(s), impl_->router, impl_->registry);
    {
      std::lock_guard lock(impl_->registry->mu);
      impl_->registry->fds.insert(c->sock.native_handle());
    }
    pthread_t t;
    if (pthread_create(&t, &attr, connectionThread, c) != 0) {
      std::lock_guard lock(impl_->registry->mu);
      impl_->registry->fds.erase(c->sock.native_handle());
      delete c;
    }
  }
  pthread_attr_destroy(&attr);
}

void Server::start() {
  impl_->thread = std::thread([this] { run(); });
}

void Server::stop() {
  if (impl_->stopping.exchange(true)) return;
  beast::error_code ec;
  ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
  impl_->acceptor.close(ec);
  if (impl_->thread.joinable()) impl_->thread.join();
  auto& reg = *impl_->registry;
  std::unique_lock lock(reg.mu);
  for (int fd : reg.fds) ::shutdown(fd, SHUT_RDWR);
  reg.cv.wait_for(lock, std::chrono::seconds(10), [&] { return reg.fds.empty(); });
}

}  // namespace stowly::http
