/*
 * Moves HTTP bytes over a raw socket and builds the response head that goes first. Reads and
 * writes share one pattern: try the call, and only when the kernel reports it would block, mark
 * the ActivityMark as waiting for the client, poll through waitFor and try again. Each wait gets a
 * fresh time limit, so a limit bounds one silence, not the whole transfer; BodyPace adds a moving
 * deadline for reads. The head is checked while it is written, and a bad header takes back
 * everything appended.
 */
#include "http/wire.hpp"

#include <poll.h>
#include <strings.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>

namespace stowly::http::wire {

namespace {

// Marks a wait on the client for the watchdog, and starts the clock anew
// when server work resumes.
class ActivityScope {
 public:
  // A null mark turns the whole scope into a no-op. Otherwise the state found here is put back on
  // destruction, so an early return out of a wait restores it too.
  explicit ActivityScope(ActivityMark* a) : a_(a) {
    if (a_) {
      prev_ = a_->state.load(std::memory_order_relaxed);
      a_->set(Activity::WaitingClient);
    }
  }
  ~ActivityScope() {
    if (a_) a_->set(prev_);
  }
  // A copy would restore the earlier state a second time, possibly in the middle of another wait.
  ActivityScope(const ActivityScope&) = delete;
  ActivityScope& operator=(const ActivityScope&) = delete;

 private:
  ActivityMark* a_;
  Activity prev_ = Activity::Idle;
};

}  // namespace

bool waitFor(int fd, short events, std::chrono::milliseconds timeout) {
  // The deadline is fixed once, so a poll interrupted by signals resumes with the time left and
  // not the full timeout.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    pollfd p{fd, events, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // A negative timeout would make poll wait without end.
    if (left.count() < 0) left = std::chrono::milliseconds(0);
    int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1 << 30)));
    if (n > 0) return true;  // ready, or an error/hang-up the next call reports
    if (n == 0) return false;
    // Other poll failures count as ready, leaving the caller's next socket call to report what is
    // wrong.
    if (errno != EINTR) return true;
  }
}

// Each byte received buys time at the required rate. At 1000 bytes a second, 2500 bytes give 2 s
// from the whole division plus 0.5 s from the remainder. The deadline never ends up more than
// ahead_ past now, so a fast burst can't pay for a long silence later.
void BodyPace::received(std::size_t bytes, Clock::time_point now) {
  if (!enabled()) return;
  // 1e9 / rate ns per byte, without overflow for any body size.
  const auto per = std::chrono::nanoseconds(static_cast<std::int64_t>(bytes) / rate_ * 1'000'000'000 +
                                            static_cast<std::int64_t>(bytes) % rate_ * 1'000'000'000 / rate_);
  deadline_ = std::min(deadline_ + per, now + std::chrono::duration_cast<Clock::duration>(ahead_));
}

// Returns the bytes read, or 0 with ec set. n must be above zero, since a recv of no bytes returns
// 0 and would be taken for the end of the stream.
std::size_t TimedSocket::readInto(char* out, std::size_t n, boost::system::error_code& ec) {
  ec = {};
  tooSlow_ = false;
  for (;;) {
    ssize_t got = ::recv(fd_, out, n, MSG_DONTWAIT);
    if (got > 0) {
      if (pace_ && pace_->enabled()) {
        const auto now = std::chrono::steady_clock::now();
        // Credit for these bytes comes before the check, so they can still rescue a deadline that
        // has just passed. If they don't, they are dropped and the read fails.
        pace_->received(static_cast<std::size_t>(got), now);
        // Bytes that come steadily but too few still end the body.
        if (now > pace_->deadline()) {
          tooSlow_ = true;
          ec = boost::asio::error::timed_out;
          return 0;
        }
      }
      return static_cast<std::size_t>(got);
    }
    if (got == 0) {
      ec = boost::asio::error::eof;
      return 0;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      ec = boost::system::error_code(errno, boost::system::system_category());
      return 0;
    }
    ActivityScope waiting(activity_);
    // The shorter of the idle limit and the pace's remaining time applies. With 30 s idle and 5 s
    // of pace left, the wait is 5 s and paced is set, which lets tooSlow_ tell the two timeouts
    // apart although ec is the same.
    auto wait = idle_;
    bool paced = false;
    if (pace_ && pace_->enabled()) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(pace_->deadline() - std::chrono::steady_clock::now());
      if (left < wait) {
        wait = std::max(left, std::chrono::milliseconds(0));
        paced = true;
      }
    }
    if (!waitFor(fd_, POLLIN, wait)) {
      tooSlow_ = paced;
      ec = boost::asio::error::timed_out;
      return 0;
    }
  }
}

// Sends a, then b, until both are empty or the socket is full, moving the views past what went
// out. The result may be 0 when nothing fitted; -1 carries no byte count and means the connection
// failed.
std::int64_t sendSome(int fd, std::string_view& a, std::string_view& b, bool more) {
  std::int64_t sent = 0;
  while (!a.empty() || !b.empty()) {
    iovec iov[2];
    int cnt = 0;
    if (!a.empty()) iov[cnt++] = {const_cast<char*>(a.data()), a.size()};
    if (!b.empty()) iov[cnt++] = {const_cast<char*>(b.data()), b.size()};
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<size_t>(cnt);
    // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that could end the
    // process. MSG_MORE lets the kernel hold back a partial segment for data that follows.
    ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT | (more ? MSG_MORE : 0));
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return sent;
      return -1;
    }
    sent += n;
    auto used = static_cast<std::size_t>(n);
    // A short write may end inside either view: with 100 bytes in a, 50 in b and 120 sent, a is
    // emptied and b loses 20.
    std::size_t fromA = std::min(used, a.size());
    a.remove_prefix(fromA);
    b.remove_prefix(used - fromA);
  }
  return sent;
}

// For callers that need only success or failure: a stall and a lost connection both give false.
bool sendAll(int fd, std::string_view a, std::string_view b, std::chrono::milliseconds idle, bool more,
             ActivityMark* activity) {
  std::int64_t sent = 0;
  return sendAllOrStall(fd, a, b, &sent, idle, more, activity) == SendEnd::Done;
}

// Adds to *sent without resetting it, so the caller must initialise it and may total several
// calls.
SendEnd sendAllOrStall(int fd, std::string_view a, std::string_view b, std::int64_t* sent,
                       std::chrono::milliseconds patience, bool more, ActivityMark* activity) {
  for (;;) {
    const std::int64_t n = sendSome(fd, a, b, more);
    if (n < 0) return SendEnd::Gone;
    *sent += n;
    if (a.empty() && b.empty()) return SendEnd::Done;
    ActivityScope waiting(activity);
    if (!waitFor(fd, POLLOUT, patience)) return SendEnd::Stalled;
  }
}

// Passing &off makes sendfile advance this local offset and leave the file's own position alone.
// sendfile takes no per-call non-blocking flag, so patience applies only when sock itself is
// non-blocking.
SendEnd sendFileOrStall(int sock, int file, std::int64_t offset, std::int64_t length, std::int64_t* sent,
                        std::chrono::milliseconds patience, ActivityMark* activity) {
  off_t off = offset;
  std::int64_t left = length;
  while (left > 0) {
    ssize_t n = ::sendfile(sock, file, &off, static_cast<size_t>(std::min<std::int64_t>(left, 1 << 30)));
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return SendEnd::Gone;
      ActivityScope waiting(activity);
      if (!waitFor(sock, POLLOUT, patience)) return SendEnd::Stalled;
      continue;
    }
    // The full length can no longer be delivered, and retrying at end of file would loop forever.
    if (n == 0) return SendEnd::Gone;  // the file shrank under us
    left -= n;
    *sent += n;
  }
  return SendEnd::Done;
}

const char* reasonPhrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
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
    case 408:
      return "Request Timeout";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Content Too Large";
    case 414:
      return "URI Too Long";
    case 416:
      return "Range Not Satisfiable";
    case 423:
      return "Locked";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 503:
      return "Service Unavailable";
    case 505:
      return "HTTP Version Not Supported";
    case 507:
      return "Insufficient Storage";
    default:
      return "Status";
  }
}

// Also decides whether appendResponseHead writes a Content-Length.
bool bodyAllowed(int status) { return !(status == 204 || status == 304 || (status >= 100 && status < 200)); }

namespace {

// The bytes a header field name may hold (an HTTP token).
constexpr auto kTokenChars = [] {
  std::array<bool, 256> t{};
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<unsigned char>(c)] = true;
  return t;
}();

// Headers the server frames the answer with itself: whatever a handler set
// under these names is left out.
bool framingHeader(std::string_view k) {
  switch (k.size()) {
    case 10:
      return strncasecmp(k.data(), "Connection", 10) == 0;
    case 14:
      return strncasecmp(k.data(), "Content-Length", 14) == 0;
    case 17:
      return strncasecmp(k.data(), "Transfer-Encoding", 17) == 0;
    default:
      return false;
  }
}

}  // namespace

namespace {

// Sixteen bytes at a time, in GCC's vector types (SIMD on any target):
// both checks below look at every byte of every header of every answer.
using Bytes16 = unsigned char __attribute__((vector_size(16)));

// memcpy permits any alignment, which the overlapping last load needs.
Bytes16 load16(const void* p) {
  Bytes16 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Calls lane(v) on s sixteen bytes at a time (the last piece overlaps the
// one before, or is padded with `pad` when s is shorter); true when every
// call was.
template <class Lane>
bool everyPiece(std::string_view s, unsigned char pad, Lane lane) {
  const char* p = s.data();
  std::size_t n = s.size();
  if (n < 16) {
    unsigned char piece[16];
    std::memset(piece, pad, sizeof piece);
    std::memcpy(piece, p, n);
    return lane(load16(piece));
  }
  for (; n > 16; p += 16, n -= 16)
    if (!lane(load16(p))) return false;
  return lane(load16(p + n - 16));
}

// Every lane of a comparison's result is set.
template <class Mask>
bool allSet(Mask m) {
  std::uint64_t w[2];
  static_assert(sizeof m == sizeof w);
  std::memcpy(w, &m, sizeof w);
  // A true lane is all ones, so a single failed byte leaves a zero bit in the AND.
  return (w[0] & w[1]) == ~std::uint64_t{0};
}

// Letters, digits and "-": the names in use, checked without the table.
bool plainName(std::string_view name) {
  return everyPiece(name, 'a', [](Bytes16 v) {
    // Setting bit 0x20 folds "A" (0x41) onto "a" (0x61), so one range test covers both cases.
    const Bytes16 lower = v | 0x20;
    return allSet(((lower >= 'a') & (lower <= 'z')) | ((v >= '0') & (v <= '9')) | (v == '-'));
  });
}

}  // namespace

bool validHeaderName(std::string_view name) {
  // Must come first: an empty name would be all padding and pass plainName.
  if (name.empty()) return false;
  // A failure here isn't a refusal: a name such as "X_Id" is still looked up in the table.
  if (plainName(name)) return true;
  for (unsigned char c : name)
    if (!kTokenChars[c]) return false;
  return true;
}

bool validHeaderValue(std::string_view value) {
  // CR or LF would end the header line early and let the value start another. An empty value
  // passes as all spaces.
  return everyPiece(value, ' ', [](Bytes16 v) { return allSet((v != '\r') & (v != '\n') & (v != 0)); });
}

bool appendResponseHead(std::string& out, int status, const std::vector<std::pair<std::string, std::string>>& headers,
                        bool keepAlive, std::int64_t contentLength) {
  const std::size_t mark = out.size();
  const std::string_view reason = reasonPhrase(status);
  // Room for all of it, then written in place: no check of the capacity
  // per piece.
  std::size_t size = 96 + reason.size();
  for (const auto& [k, v] : headers) size += k.size() + v.size() + 4;
  out.resize(mark + size);
  char* const begin = out.data() + mark;
  char* p = begin;
  auto put = [&p](std::string_view s) {
    std::memcpy(p, s.data(), s.size());
    p += s.size();
  };
  put("HTTP/1.1 ");
  p = std::to_chars(p, p + 11, status).ptr;
  *p++ = ' ';
  put(reason);
  put("\r\n");
  for (const auto& [k, v] : headers) {
    // Skipped before validation, so a malformed value under one of these names doesn't reject the
    // answer.
    if (framingHeader(k)) continue;
    if (!validHeaderName(k) || !validHeaderValue(v)) {
      // Restores out to its length on entry, keeping whatever the caller had already queued there.
      out.resize(mark);
      return false;
    }
    put(k);
    put(": ");
    put(v);
    put("\r\n");
  }
  if (bodyAllowed(status)) {
    put("Content-Length: ");
    p = std::to_chars(p, p + 20, contentLength).ptr;
    put("\r\n");
  }
  if (!keepAlive) put("Connection: close\r\n");
  put("\r\n");
  // Cuts off the unused estimate, including the room counted for skipped headers.
  out.resize(mark + static_cast<std::size_t>(p - begin));
  return true;
}

std::optional<std::string> responseHead(int status, const std::vector<std::pair<std::string, std::string>>& headers,
                                        bool keepAlive, std::int64_t contentLength) {
  std::string head;
  if (!appendResponseHead(head, status, headers, keepAlive, contentLength)) return std::nullopt;
  return head;
}

}  // namespace stowly::http::wire
