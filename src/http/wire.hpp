// Bytes on the socket once a request is being served on a worker thread:
// blocking reads and writes that give up after an idle time, and the answer's
// head, which refuses header values that could split it.
#pragma once

#include <atomic>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace stowly::http::wire {

// What a serving thread is doing, for the watchdog: waiting on the client is
// normal however long it takes (the idle timeouts end it); running server
// code for long is not.
enum class Activity : int { Idle, InHandler, WaitingClient };

// The activity of one serving thread and since when (steady clock, ns).
struct ActivityMark {
  std::atomic<Activity> state{Activity::Idle};
  std::atomic<std::int64_t> sinceNs{0};
  void set(Activity a) {
    // Only time in server code is watched: the clock is read for that alone.
    if (a == Activity::InHandler)
      sinceNs.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    state.store(a, std::memory_order_relaxed);
  }
};

// True when fd became ready for events before the timeout.
bool waitFor(int fd, short events, std::chrono::milliseconds timeout);

// The least average rate a request body must keep: each byte received buys
// 1/rate seconds, and the body is cut once its deadline passes. The deadline
// starts `grace` after the body's start and never runs further than `ahead`
// past the latest byte, so a slow but live sender (a burst after each pause
// shorter than `ahead`) goes on for ever, while a trickle is cut after the
// grace, and a fast start cannot buy a long trickle after it.
class BodyPace {
 public:
  using Clock = std::chrono::steady_clock;
  BodyPace() = default;
  BodyPace(std::int64_t bytesPerSecond, std::chrono::milliseconds grace, std::chrono::milliseconds ahead)
      : rate_(bytesPerSecond), grace_(grace), ahead_(ahead) {}

  bool enabled() const { return rate_ > 0; }
  // The body begins.
  void start(Clock::time_point now) { deadline_ = now + grace_; }
  void received(std::size_t bytes, Clock::time_point now);
  // Clock::time_point::max() when the rate is off.
  Clock::time_point deadline() const { return enabled() ? deadline_ : Clock::time_point::max(); }
  std::int64_t rate() const { return rate_; }

 private:
  std::int64_t rate_ = 0;
  std::chrono::milliseconds grace_{0};
  std::chrono::milliseconds ahead_{0};
  Clock::time_point deadline_{};
};

// A synchronous stream over a connected socket for Beast's parser
// algorithms: each read waits at most `idle` for its first byte.
class TimedSocket {
 public:
  TimedSocket(int fd, std::chrono::milliseconds idle, ActivityMark* activity = nullptr, BodyPace* pace = nullptr)
      : fd_(fd), idle_(idle), activity_(activity), pace_(pace) {}
  void setIdle(std::chrono::milliseconds idle) { idle_ = idle; }
  // Set when the last read failed because the body fell below its pace.
  bool tooSlow() const { return tooSlow_; }

  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers, boost::system::error_code& ec) {
    auto it = boost::asio::buffer_sequence_begin(buffers);
    auto end = boost::asio::buffer_sequence_end(buffers);
    for (; it != end; ++it) {
      boost::asio::mutable_buffer b(*it);
      if (b.size()) return readInto(static_cast<char*>(b.data()), b.size(), ec);
    }
    ec = {};
    return 0;
  }
  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers) {
    boost::system::error_code ec;
    std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  std::size_t readInto(char* out, std::size_t n, boost::system::error_code& ec);

 private:
  int fd_;
  std::chrono::milliseconds idle_;
  ActivityMark* activity_;
  BodyPace* pace_;
  bool tooSlow_ = false;
};

// Sends what the socket takes now of a, then b, in one gather write per
// try, without waiting: the pieces are advanced past what went out. The
// bytes sent (0 when the socket took none), or -1 when the peer is gone.
// `more` keeps the last segment open for a file body that follows.
std::int64_t sendSome(int fd, std::string_view& a, std::string_view& b, bool more = false);
// Writes every byte of the pieces; false when the peer is gone or stopped
// reading for longer than idle. `more` keeps the last segment open for a
// file body that follows.
bool sendAll(int fd, std::string_view a, std::string_view b, std::chrono::milliseconds idle, bool more = false,
             ActivityMark* activity = nullptr);
// How a send that may give its thread back ended.
enum class SendEnd { Done, Gone, Stalled };
// Sends for a thread that has better things to do than wait on a client
// that stopped reading: they wait at most `patience` for the socket to take
// more, then answer Stalled with *sent advanced past what went out (the
// caller waits elsewhere and calls again). The second sends [offset, offset
// + length) of a file.
SendEnd sendAllOrStall(int fd, std::string_view a, std::string_view b, std::int64_t* sent,
                       std::chrono::milliseconds patience, bool more = false, ActivityMark* activity = nullptr);
SendEnd sendFileOrStall(int sock, int file, std::int64_t offset, std::int64_t length, std::int64_t* sent,
                        std::chrono::milliseconds patience, ActivityMark* activity = nullptr);

const char* reasonPhrase(int status);
bool bodyAllowed(int status);
// A header field name is a token; a value holds no CR, LF or NUL.
bool validHeaderName(std::string_view name);
bool validHeaderValue(std::string_view value);

// "HTTP/1.1 …" up to the blank line, with Content-Length (when a body is
// allowed) and Connection: close (when not keeping alive) set by the server
// alone; none when a header would be unsafe to send.
std::optional<std::string> responseHead(int status, const std::vector<std::pair<std::string, std::string>>& headers,
                                        bool keepAlive, std::int64_t contentLength);
// The same appended to out (a buffer kept from answer to answer); false,
// with out as it was, when a header would be unsafe to send.
bool appendResponseHead(std::string& out, int status, const std::vector<std::pair<std::string, std::string>>& headers,
                        bool keepAlive, std::int64_t contentLength);

}  // namespace stowly::http::wire
