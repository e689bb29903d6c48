#include "pg/pg.hpp"

#include <fmt/format.h>
#include <libpq-fe.h>
#include <poll.h>

#include <array>
#include <charconv>
#include <limits>

#include "common/log.hpp"
#include "db/database.hpp"

namespace stowly::pg {

namespace {

constexpr auto kSlowThreshold = std::chrono::milliseconds(200);
// 2000-01-01 00:00:00 UTC, the origin of PostgreSQL's binary timestamps.
constexpr std::int64_t kPgEpochMicros = 946'684'800'000'000;
constexpr Oid kInt8Oid = 20;
constexpr Oid kBoolOid = 16;
constexpr Oid kTimestamptzOid = 1184;

void ignoreNotice(void*, const char*) {}

// What a failed statement means to the service.
ErrorKind kindOf(std::string_view state, bool connectionLost) {
  if (state == "23505") return ErrorKind::Conflict;
  if (state == "53100") return ErrorKind::StorageFull;
  // Connection failures, a server shutting down or starting, too many
  // connections, and a transaction that lost a race: all pass with time.
  if (state.starts_with("08") || state.starts_with("57P") || state == "53300" || state == "40001" || state == "40P01")
    return ErrorKind::Unavailable;
  if (connectionLost) return ErrorKind::Unavailable;
  return ErrorKind::Internal;
}

// libpq's text on one line: its hints come after a line break and a tab.
std::string trimmed(const char* text) {
  std::string s;
  for (const char* p = text ? text : ""; *p; ++p) {
    if (*p == '\n' || *p == '\t') {
      if (!s.empty() && s.back() != ' ') s.push_back(' ');
    } else {
      s.push_back(*p);
    }
  }
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

std::string_view placeOr(std::string_view place) { return place.empty() ? std::string_view("pg") : place; }

std::string valueText(const Value& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          return "NULL";
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          return std::to_string(x);
        } else if constexpr (std::is_same_v<T, bool>) {
          return x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, Timestamp>) {
          return fmt::format("to_timestamp({}e-6)", x.micros);
        } else {
          // A value may be as large as a request body: the log shows its start.
          const std::string shown = loggedValue(x);
          std::string out = "'";
          for (char c : shown) {
            if (c == '\'') out.push_back('\'');
            out.push_back(c);
          }
          return out + "'";
        }
      },
      v);
}

// The statement with each $n replaced by its argument, for the log.
std::string explain(std::string_view sql, const std::vector<Value>& params) {
  std::string out;
  for (size_t i = 0; i < sql.size(); ++i) {
    if (sql[i] == '$' && i + 1 < sql.size() && sql[i + 1] >= '1' && sql[i + 1] <= '9') {
      size_t n = 0;
      size_t j = i + 1;
      while (j < sql.size() && sql[j] >= '0' && sql[j] <= '9') n = n * 10 + static_cast<size_t>(sql[j++] - '0');
      if (n >= 1 && n <= params.size()) {
        out += valueText(params[n - 1]);
        i = j - 1;
        continue;
      }
    }
    out.push_back(sql[i]);
  }
  return out;
}

void logStatement(std::string_view place, std::string_view message, std::string_view sql,
                  const std::vector<Value>& params, std::chrono::nanoseconds elapsed, std::int64_t rows) {
  db::logStatement(placeOr(place), message, explain(sql, params), {}, elapsed, rows);
}

// The parameters in libpq's form: text for all but timestamps, which go in
// binary so that no date text has to be parsed on either side.
struct Bound {
  std::vector<std::string> text;
  std::vector<std::array<char, 8>> binary;
  std::vector<const char*> values;
  std::vector<int> lengths;
  std::vector<int> formats;
  std::vector<Oid> types;

  explicit Bound(const std::vector<Value>& params) {
    const size_t n = params.size();
    text.resize(n);
    binary.resize(n);
    values.resize(n);
    lengths.resize(n);
    formats.resize(n);
    types.resize(n);
    for (size_t i = 0; i < n; ++i) {
      std::visit(
          [&](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, std::nullptr_t>) {
              values[i] = nullptr;
            } else if constexpr (std::is_same_v<T, std::int64_t>) {
              text[i] = std::to_string(x);
              types[i] = kInt8Oid;
            } else if constexpr (std::is_same_v<T, bool>) {
              text[i] = x ? "t" : "f";
              types[i] = kBoolOid;
            } else if constexpr (std::is_same_v<T, Timestamp>) {
              // Microseconds since 2000-01-01, big-endian.
              auto u = static_cast<std::uint64_t>(x.micros - kPgEpochMicros);
              for (int b = 7; b >= 0; --b) {
                binary[i][static_cast<size_t>(b)] = static_cast<char>(u & 0xff);
                u >>= 8;
              }
              values[i] = binary[i].data();
              lengths[i] = 8;
              formats[i] = 1;
              types[i] = kTimestamptzOid;
            } else {
              text[i] = x;
            }
          },
          params[i]);
      if (formats[i] == 0 && !std::holds_alternative<std::nullptr_t>(params[i])) {
        values[i] = text[i].c_str();
        lengths[i] = static_cast<int>(text[i].size());
      }
    }
  }
  int count() const { return static_cast<int>(values.size()); }
};

}  // namespace

Timestamp toTimestamp(SysTime t) {
  return Timestamp{std::chrono::floor<std::chrono::microseconds>(t.time_since_epoch()).count()};
}

SysTime fromMicros(std::int64_t micros) {
  constexpr std::int64_t limit = std::numeric_limits<std::int64_t>::max() / 1000;
  if (micros > limit) micros = limit;
  if (micros < -limit) micros = -limit;
  return SysTime(std::chrono::microseconds(micros));
}

std::string redactUrl(std::string_view url) {
  std::string out(url);
  // postgresql://user:password@host/...
  if (auto scheme = out.find("://"); scheme != std::string::npos) {
    const size_t start = scheme + 3;
    const size_t end = out.find_first_of("/?", start);
    const size_t at = out.rfind('@', end == std::string::npos ? out.size() : end);
    if (at != std::string::npos && at >= start) {
      const size_t colon = out.find(':', start);
      if (colon != std::string::npos && colon < at) out.replace(colon + 1, at - colon - 1, "***");
    }
  }
  // ...?password=secret&... (and the keyword form "password=secret")
  for (size_t pos = 0; (pos = out.find("password=", pos)) != std::string::npos;) {
    const bool starts = pos == 0 || out[pos - 1] == '?' || out[pos - 1] == '&' || out[pos - 1] == ' ';
    pos += 9;
    if (!starts) continue;
    const size_t end = out.find_first_of("& ", pos);
    out.replace(pos, (end == std::string::npos ? out.size() : end) - pos, "***");
  }
  return out;
}

bool storableText(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == 0) return false;
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len = 0;
    std::uint32_t cp = 0;
    if ((c & 0xe0) == 0xc0) {
      len = 2;
      cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      len = 3;
      cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3f);
    }
    // Overlong forms, surrogates and values past U+10FFFF.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10ffff ||
        (cp >= 0xd800 && cp <= 0xdfff))
      return false;
    i += len;
  }
  return true;
}

// ---- Rows ----

void Rows::Clear::operator()(pg_result* r) const { PQclear(r); }

Rows::Rows(pg_result* r) : res_(r) {}

int Rows::size() const { return res_ ? PQntuples(res_.get()) : 0; }

bool Rows::isNull(int row, int col) const { return PQgetisnull(res_.get(), row, col) != 0; }

std::string_view Rows::text(int row, int col) const {
  if (isNull(row, col)) return {};
  return std::string_view(PQgetvalue(res_.get(), row, col), static_cast<size_t>(PQgetlength(res_.get(), row, col)));
}

std::int64_t Rows::int64(int row, int col) const {
  const auto t = text(row, col);
  std::int64_t v = 0;
  std::from_chars(t.data(), t.data() + t.size(), v);
  return v;
}

bool Rows::boolean(int row, int col) const {
  const auto t = text(row, col);
  return !t.empty() && t[0] == 't';
}

std::int64_t Rows::affected() const {
  if (!res_) return 0;
  const char* n = PQcmdTuples(res_.get());
  std::int64_t v = 0;
  if (n) std::from_chars(n, n + std::char_traits<char>::length(n), v);
  return v;
}

// ---- Connection ----

Result<std::unique_ptr<Connection>> Connection::open(const std::string& url) {
  // Keywords before dbname are defaults the URL may override; the ones
  // after it are ours.
  const char* keys[] = {"connect_timeout", "application_name", "dbname", "client_encoding", nullptr};
  const char* values[] = {"10", "stowly", url.c_str(), "UTF8", nullptr};
  PGconn* c = PQconnectdbParams(keys, values, 1);
  if (!c) return makeError(ErrorKind::Unavailable, "out of memory while connecting to PostgreSQL");
  std::unique_ptr<Connection> conn(new Connection(c));
  if (PQstatus(c) != CONNECTION_OK) {
    return makeError(ErrorKind::Unavailable, fmt::format("PostgreSQL: {}", trimmed(PQerrorMessage(c))));
  }
  // Notices (an index that already exists…) are not the service's news.
  PQsetNoticeProcessor(c, ignoreNotice, nullptr);
  return conn;
}

Connection::~Connection() { PQfinish(conn_); }

bool Connection::usable() {
  if (PQstatus(conn_) != CONNECTION_OK || PQtransactionStatus(conn_) != PQTRANS_IDLE) return false;
  // An idle connection has nothing to read unless the server is going
  // away: it says so, then closes.
  pollfd p{PQsocket(conn_), POLLIN, 0};
  return ::poll(&p, 1, 0) == 0;
}

Result<Rows> Connection::finish(pg_result* r, std::string_view sql, const std::vector<Value>& params,
                                std::string_view place, std::chrono::steady_clock::time_point start) {
  Rows rows(r);
  const auto status = r ? PQresultStatus(r) : PGRES_FATAL_ERROR;
  const auto elapsed = std::chrono::steady_clock::now() - start;
  if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) {
    if (elapsed >= kSlowThreshold)
      logStatement(place, "SLOW SQL >= 200ms", sql, params, elapsed,
                   status == PGRES_TUPLES_OK ? rows.size() : rows.affected());
    return rows;
  }
  const char* state = r ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
  const char* primary = r ? PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
  std::string message = trimmed(primary ? primary : PQerrorMessage(conn_));
  if (message.empty()) message = "PostgreSQL gave no answer";
  const ErrorKind kind = kindOf(state ? state : "", PQstatus(conn_) != CONNECTION_OK);
  logStatement(place, message, sql, params, elapsed, -1);
  return makeError(kind, std::move(message));
}

Result<Rows> Connection::exec(std::string_view sql, const std::vector<Value>& params, std::string_view place) {
  const auto start = std::chrono::steady_clock::now();
  Bound b(params);
  std::string key(sql);
  auto it = prepared_.find(key);
  if (it == prepared_.end()) {
    std::string name = fmt::format("s{}", prepared_.size() + 1);
    auto prepared =
        finish(PQprepare(conn_, name.c_str(), key.c_str(), b.count(), b.types.data()), sql, params, place, start);
    if (!prepared) return prepared.error();
    it = prepared_.emplace(std::move(key), std::move(name)).first;
  }
  return finish(
      PQexecPrepared(conn_, it->second.c_str(), b.count(), b.values.data(), b.lengths.data(), b.formats.data(), 0), sql,
      params, place, start);
}

Result<Rows> Connection::run(std::string_view sql, const std::vector<Value>& params, std::string_view place) {
  const auto start = std::chrono::steady_clock::now();
  Bound b(params);
  const std::string text(sql);
  return finish(PQexecParams(conn_, text.c_str(), b.count(), b.types.data(), b.values.data(), b.lengths.data(),
                             b.formats.data(), 0),
                sql, params, place, start);
}

Result<Rows> Connection::copyIn(std::string_view sql, const std::function<Result<void>(const CopySink&)>& fill,
                                std::string_view place) {
  const auto start = std::chrono::steady_clock::now();
  const std::string text(sql);
  PGresult* begun = PQexec(conn_, text.c_str());
  if (!begun || PQresultStatus(begun) != PGRES_COPY_IN) {
    auto failed = finish(begun, sql, {}, place, start);
    if (!failed) return failed.error();
    return makeError(ErrorKind::Internal, "not a COPY FROM STDIN statement");
  }
  PQclear(begun);
  auto drain = [&] {
    while (PGresult* r = PQgetResult(conn_)) PQclear(r);
  };
  const CopySink sink = [&](std::string_view data) {
    return PQputCopyData(conn_, data.data(), static_cast<int>(data.size())) == 1;
  };
  auto filled = fill(sink);
  if (!filled) {
    PQputCopyEnd(conn_, "abandoned by the sender");
    drain();
    return filled.error();
  }
  if (PQputCopyEnd(conn_, nullptr) != 1) {
    drain();
    return makeError(ErrorKind::Unavailable, trimmed(PQerrorMessage(conn_)));
  }
  auto done = finish(PQgetResult(conn_), sql, {}, place, start);
  drain();
  return done;
}

// ---- Pool ----

std::shared_ptr<Pool> Pool::make(std::string url, size_t maxSize, size_t maxIdle) {
  return std::shared_ptr<Pool>(new Pool(std::move(url), maxSize, maxIdle));
}

Pool::Lease::~Lease() {
  if (pool_ && c_) pool_->release(std::move(c_), true);
}

void Pool::Lease::discard() {
  if (pool_ && c_) pool_->release(std::move(c_), false);
}

Result<Pool::Lease> Pool::acquire() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (!idle_.empty()) {
      auto c = std::move(idle_.back());
      idle_.pop_back();
      lock.unlock();
      if (c->usable()) return Lease(shared_from_this(), std::move(c));
      c.reset();  // the server went away (a restart): open a new one
      lock.lock();
      --open_;
      continue;
    }
    if (maxSize_ == 0 || open_ < maxSize_) break;
    cv_.wait(lock);
  }
  ++open_;
  lock.unlock();
  auto c = Connection::open(url_);
  if (!c) {
    lock.lock();
    --open_;
    cv_.notify_one();
    return c.error();
  }
  return Lease(shared_from_this(), std::move(c.value()));
}

void Pool::release(std::unique_ptr<Connection> c, bool keep) {
  std::unique_ptr<Connection> closing;
  {
    std::lock_guard lock(mu_);
    if (keep && c->usable() && idle_.size() < maxIdle_) {
      idle_.push_back(std::move(c));
    } else {
      closing = std::move(c);
      --open_;
    }
  }
  cv_.notify_one();
}

Result<void> transaction(Pool& pool, const std::function<Result<void>(Connection&)>& fn, std::string_view place) {
  auto lease = pool.acquire();
  if (!lease) return lease.error();
  auto& c = **lease;
  auto step = [&](std::string_view sql) -> Result<void> {
    auto r = c.run(sql, {}, place);
    if (!r) return r.error();
    return {};
  };
  if (auto begun = step("BEGIN"); !begun) {
    lease->discard();
    return begun;
  }
  auto res = fn(c);
  if (res) res = step("COMMIT");
  // Closing the connection rolls back whatever the transaction did.
  if (!res) lease->discard();
  return res;
}

}  // namespace stowly::pg
