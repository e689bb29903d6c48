// A raw TCP client for tests that must send exact bytes (malformed framing,
// pipelined requests, slow or stalled clients) and see exactly what comes
// back, including when the server closes.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace stowly::test {

struct RawResponse {
  int status = 0;
  std::string head;
  std::string body;
  bool hasHeader(std::string_view nameColonValue) const;
};

class RawConn {
 public:
  // rcvbuf > 0 shrinks the receive buffer before connecting, so a client
  // that stops reading stalls the server quickly.
  explicit RawConn(std::uint16_t port, int rcvbuf = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) throw std::runtime_error("socket failed");
    if (rcvbuf > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      throw std::runtime_error("connect failed");
    }
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~RawConn() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  int fd() const { return fd_; }

  // False when the server has closed (or reset) the connection.
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // No more bytes from us; the server sees end of stream.
  void shutdownWrite() { ::shutdown(fd_, SHUT_WR); }

  // Reads what arrives within the time; false once the peer has closed.
  bool readSome(std::chrono::milliseconds within) {
    if (closed_) return false;
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(within.count()));
    if (r <= 0) return true;
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n > 0) {
      in_.append(buf, static_cast<std::size_t>(n));
      return true;
    }
    if (n < 0 && errno == EINTR) return true;
    closed_ = true;  // end of stream, or reset
    return false;
  }

  // Waits until the server closes, keeping what it sent; false when the
  // connection is still open after `limit`.
  bool waitClosed(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!closed_) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      readSome(left);
    }
    return true;
  }
  bool closed() const { return closed_; }

  // The next complete answer (Content-Length framed), or none when the
  // connection closed or nothing complete came within `limit`.
  std::optional<RawResponse> readResponse(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto r = takeResponse()) return r;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0 || closed_) return std::nullopt;
      readSome(left);
    }
  }

  // Every complete answer the server sent before it closed.
  std::vector<RawResponse> readAllUntilClosed(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    waitClosed(limit);
    std::vector<RawResponse> out;
    while (auto r = takeResponse()) out.push_back(std::move(*r));
    return out;
  }

  // Bytes received and not yet taken as an answer.
  const std::string& pending() const { return in_; }
  std::size_t received() const { return in_.size(); }

 private:
  std::optional<RawResponse> takeResponse() {
    auto end = in_.find("\r\n\r\n");
    if (end == std::string::npos) return std::nullopt;
    RawResponse r;
    r.head = in_.substr(0, end + 4);
    if (r.head.rfind("HTTP/1.1 ", 0) == 0) r.status = std::atoi(r.head.c_str() + 9);
    std::size_t length = 0;
    for (std::size_t pos = 0; (pos = r.head.find("\r\n", pos)) != std::string::npos;) {
      pos += 2;
      if (r.head.size() - pos > 15 && strncasecmp(r.head.c_str() + pos, "Content-Length:", 15) == 0)
        length = std::strtoul(r.head.c_str() + pos + 15, nullptr, 10);
    }
    if (in_.size() < end + 4 + length) return std::nullopt;
    r.body = in_.substr(end + 4, length);
    in_.erase(0, end + 4 + length);
    return r;
  }

  int fd_ = -1;
  bool closed_ = false;
  std::string in_;
};

inline bool RawResponse::hasHeader(std::string_view nameColonValue) const {
  std::string h = head;
  std::string want(nameColonValue);
  for (auto& c : h) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (auto& c : want) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return h.find("\r\n" + want + "\r\n") != std::string::npos;
}

}  // namespace stowly::test
