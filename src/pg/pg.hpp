// Thin RAII layer over libpq: connections that notice a restarted server, a
// pool that hands each connection to one thread at a time, statements
// prepared once per connection, and every value bound as a parameter.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "common/result.hpp"
#include "utils/clock.hpp"

struct pg_conn;
struct pg_result;

namespace stowly::pg {

// An instant bound as a timestamptz: microseconds since the Unix epoch.
struct Timestamp {
  std::int64_t micros = 0;
};

// The instant truncated to the microseconds PostgreSQL keeps.
Timestamp toTimestamp(SysTime t);
SysTime fromMicros(std::int64_t micros);

using Value = std::variant<std::nullptr_t, std::int64_t, bool, std::string, Timestamp>;

// The connection URL with its password (in the user part or as a
// parameter) replaced by "***", for messages and logs.
std::string redactUrl(std::string_view url);

// True when PostgreSQL can store the text: well-formed UTF-8 without NUL.
bool storableText(std::string_view s);

// The rows (or the row count) a statement answered.
class Rows {
 public:
  Rows() = default;
  explicit Rows(pg_result* r);
  int size() const;
  bool isNull(int row, int col) const;
  std::string_view text(int row, int col) const;  // "" for NULL
  std::int64_t int64(int row, int col) const;     // 0 for NULL
  bool boolean(int row, int col) const;           // false for NULL
  // Rows written by an INSERT, UPDATE or DELETE.
  std::int64_t affected() const;

 private:
  struct Clear {
    void operator()(pg_result* r) const;
  };
  std::unique_ptr<pg_result, Clear> res_;
};

class Connection {
 public:
  // Connects with client_encoding UTF8; Unavailable when the server does
  // not answer or refuses.
  static Result<std::unique_ptr<Connection>> open(const std::string& url);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs one statement, prepared on this connection at its first use. The
  // place names the caller in the log of failed and slow statements.
  Result<Rows> exec(std::string_view sql, const std::vector<Value>& params, std::string_view place);
  // Runs one statement without preparing it: statements that run once, or
  // whose plan should follow the values (a keyword search).
  Result<Rows> run(std::string_view sql, const std::vector<Value>& params, std::string_view place);
  // COPY ... FROM STDIN: fill sends the data through the sink it is given
  // (false when the connection failed); an error from fill aborts the copy,
  // which then changes nothing.
  using CopySink = std::function<bool(std::string_view)>;
  Result<Rows> copyIn(std::string_view sql, const std::function<Result<void>(const CopySink&)>& fill,
                      std::string_view place);

  // False when the connection is closed or the server said goodbye while
  // it lay idle (a restart): such a connection is not handed out again.
  bool usable();

 private:
  explicit Connection(pg_conn* c) : conn_(c) {}
  Result<Rows> finish(pg_result* r, std::string_view sql, const std::vector<Value>& params, std::string_view place,
                      std::chrono::steady_clock::time_point start);
  pg_conn* conn_;
  std::unordered_map<std::string, std::string> prepared_;  // statement text -> name
};

// Connections to one database. At most maxSize are open at once; up to
// maxIdle wait for the next caller, the others are closed when given back.
class Pool : public std::enable_shared_from_this<Pool> {
 public:
  static std::shared_ptr<Pool> make(std::string url, size_t maxSize, size_t maxIdle);

  // A connection for the length of a call; given back (or closed when it
  // broke) when the lease ends.
  class Lease {
   public:
    Lease(std::shared_ptr<Pool> pool, std::unique_ptr<Connection> c) : pool_(std::move(pool)), c_(std::move(c)) {}
    Lease(Lease&&) noexcept = default;
    Lease& operator=(Lease&&) noexcept = default;
    ~Lease();
    Connection& operator*() const { return *c_; }
    Connection* operator->() const { return c_.get(); }
    // Closes the connection instead of giving it back.
    void discard();

   private:
    std::shared_ptr<Pool> pool_;
    std::unique_ptr<Connection> c_;
  };

  Result<Lease> acquire();
  const std::string& url() const { return url_; }

 private:
  Pool(std::string url, size_t maxSize, size_t maxIdle) : url_(std::move(url)), maxSize_(maxSize), maxIdle_(maxIdle) {}
  void release(std::unique_ptr<Connection> c, bool keep);

  const std::string url_;
  const size_t maxSize_;  // 0: no limit
  const size_t maxIdle_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Connection>> idle_;
  size_t open_ = 0;  // handed out, idle or being opened
};

// Runs fn inside BEGIN ... COMMIT on one connection of the pool; an error
// from fn (or from the commit) leaves nothing written.
Result<void> transaction(Pool& pool, const std::function<Result<void>(Connection&)>& fn, std::string_view place);

}  // namespace stowly::pg
