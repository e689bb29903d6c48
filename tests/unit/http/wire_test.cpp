#include "http/wire.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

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

// The head as it goes out: the server frames it itself (what a handler
// set as Content-Length, Connection or Transfer-Encoding is dropped), and
// it is added after what the buffer held.
TEST(WireHead, FramedByTheServerAndAppended) {
  using Headers = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* name;
    int status;
    Headers headers;
    bool keepAlive;
    std::int64_t length;
    std::string head;
  } cases[] = {
      {"keep-alive",
       404,
       {{"Content-Type", "text/plain"}},
       true,
       18,
       "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 18\r\n\r\n"},
      {"close, framing headers dropped",
       200,
       {{"content-length", "5"}, {"X-A", "1"}, {"CONNECTION", "keep-alive"}, {"Transfer-Encoding", "chunked"}},
       false,
       1234567890123,
       "HTTP/1.1 200 OK\r\nX-A: 1\r\nContent-Length: 1234567890123\r\nConnection: close\r\n\r\n"},
      {"no body allowed", 204, {{"X-B", ""}}, true, 7, "HTTP/1.1 204 No Content\r\nX-B: \r\n\r\n"},
  };
  for (auto& c : cases) {
    std::string out = "before";
    ASSERT_TRUE(wire::appendResponseHead(out, c.status, c.headers, c.keepAlive, c.length)) << c.name;
    EXPECT_EQ(out, "before" + c.head) << c.name;
    EXPECT_EQ(wire::responseHead(c.status, c.headers, c.keepAlive, c.length), c.head) << c.name;
  }
  std::string out = "before";
  EXPECT_FALSE(wire::appendResponseHead(out, 200, {{"X-A", "1"}, {"X-B", "a\r\nSet-Cookie: x"}}, true, 0));
  EXPECT_EQ(out, "before");
}

// Names and values are checked in pieces of sixteen bytes: a bad byte is
// found at any position of any length, the last piece included.
TEST(WireHead, BadByteAnywhereIsRefused) {
  const std::string tokenChars = "!#$%&'*+-.^_`|~09azAZ";
  for (std::size_t len = 1; len <= 40; ++len) {
    std::string name(len, 'x');
    for (std::size_t i = 0; i < len; ++i) name[i] = tokenChars[i % tokenChars.size()];
    EXPECT_TRUE(wire::validHeaderName(name)) << name;
    std::string value(len, 'v');
    value[len / 2] = '\t';
    EXPECT_TRUE(wire::validHeaderValue(value)) << len;
    for (std::size_t at = 0; at < len; ++at) {
      for (char bad : {' ', ':', '(', '"', '\x80', '\0', '\x7f'}) {
        std::string n = name;
        n[at] = bad;
        EXPECT_FALSE(wire::validHeaderName(n)) << len << " " << at << " " << int(bad);
      }
      for (char bad : {'\r', '\n', '\0'}) {
        std::string v = value;
        v[at] = bad;
        EXPECT_FALSE(wire::validHeaderValue(v)) << len << " " << at << " " << int(bad);
      }
    }
  }
  EXPECT_FALSE(wire::validHeaderName(""));
  EXPECT_TRUE(wire::validHeaderValue(""));
  EXPECT_TRUE(wire::validHeaderValue("caf\xc3\xa9 \x01\x7f"));
}

}  // namespace
}  // namespace stowly::http
