#include "http/wire.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace stowly::http {
namespace {

struct SocketPair {
  int ours = -1, peer = -1;
  SocketPair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0) {
      ours = fds[0];
      peer = fds[1];
    }
  }
  ~SocketPair() {
    if (ours >= 0) ::close(ours);
    if (peer >= 0) ::close(peer);
  }
  // Everything the peer can read now.
  std::string drain() const {
    std::string out;
    char buf[65536];
    for (;;) {
      ssize_t n = ::recv(peer, buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) return out;
      out.append(buf, static_cast<std::size_t>(n));
    }
  }
};

// A partial send leaves the pieces exactly where the socket stopped taking
// them: the next try (the loop's later one, or a worker's sendAll) goes on
// from there and the peer sees both pieces once, in order.
TEST(WireSend, SendSomeResumesWherePartialSendStopped) {
  SocketPair sp;
  ASSERT_GE(sp.ours, 0);
  const std::string head = "HEAD:" + std::string(1000, 'h');
  const std::string body = std::string(4 << 20, 'b') + ":END";
  std::string_view a = head, b = body;
  std::string received;
  std::int64_t total = 0;
  int partial = 0;
  while (!a.empty() || !b.empty()) {
    const std::size_t before = a.size() + b.size();
    const std::int64_t n = wire::sendSome(sp.ours, a, b);
    ASSERT_GE(n, 0);
    ASSERT_EQ(static_cast<std::size_t>(n), before - a.size() - b.size());
    if (!a.empty() || !b.empty()) ++partial;
    total += n;
    received += sp.drain();
  }
  EXPECT_GT(partial, 0) << "4 MiB should not fit a socket buffer at once";
  EXPECT_EQ(total, static_cast<std::int64_t>(head.size() + body.size()));
  EXPECT_TRUE(received == head + body);

  // A full socket takes nothing and loses nothing.
  std::string_view more = body, none;
  while (wire::sendSome(sp.ours, more, none) > 0) more = body;
  const std::size_t left = more.size();
  EXPECT_EQ(wire::sendSome(sp.ours, more, none), 0);
  EXPECT_EQ(more.size(), left);
}

TEST(WireSend, GonePeerIsAnErrorEvenWithBytesLeft) {
  SocketPair sp;
  ASSERT_GE(sp.ours, 0);
  ::close(sp.peer);
  sp.peer = -1;
  std::string_view a = "answer", b = "body";
  EXPECT_EQ(wire::sendSome(sp.ours, a, b), -1);
  EXPECT_FALSE(wire::sendAll(sp.ours, "answer", "body", std::chrono::milliseconds(100)));
}

}  // namespace
}  // namespace stowly::http
