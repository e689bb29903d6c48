#include "db/database.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <limits>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "common/log.hpp"
#include "common/parking.hpp"

namespace stowly::db {

namespace {

constexpr auto kSlowThreshold = std::chrono::milliseconds(200);
// Distinct statements kept per connection before the idle ones are dropped;
// the services use a few dozen fixed texts, so this only bounds odd callers.
constexpr size_t kStatementCacheLimit = 128;
// Writes committed together at most: bounds how long the first of a batch
// waits behind the others.
constexpr size_t kMaxBatch = 128;

std::string errorText(sqlite3* h) { return h ? sqlite3_errmsg(h) : "out of memory"; }

// What a failed step means to the service: a taken unique value, a full
// disk, a database busy for now, or a fault.
ErrorKind kindOf(sqlite3* h, int rc) {
  const int primary = rc & 0xff;
  if (rc == SQLITE_CONSTRAINT_UNIQUE || rc == SQLITE_CONSTRAINT_PRIMARYKEY) return ErrorKind::Conflict;
  if (primary == SQLITE_FULL) return ErrorKind::StorageFull;
  if (primary == SQLITE_IOERR && h) {
    const int sys = sqlite3_system_errno(h);
    if (sys == ENOSPC || sys == EDQUOT) return ErrorKind::StorageFull;
  }
  if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED) return ErrorKind::Unavailable;
  return ErrorKind::Internal;
}

}  // namespace

std::int64_t Row::getInt(size_t i) const {
  const Param& p = cols_.at(i);
  if (auto v = std::get_if<std::int64_t>(&p)) return *v;
  if (auto d = std::get_if<double>(&p)) {
    if (std::isnan(*d)) return 0;
    if (*d >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
    if (*d <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(*d);
  }
  if (auto s = std::get_if<std::string>(&p)) {
    std::int64_t out = 0;
    const char* b = s->data();
    const char* e = b + s->size();
    if (b != e && *b == '+') ++b;
    auto r = std::from_chars(b, e, out);
    return r.ec == std::errc() ? out : 0;
  }
  return 0;
}

double Row::getDouble(size_t i) const {
  const Param& p = cols_.at(i);
  if (auto v = std::get_if<std::int64_t>(&p)) return static_cast<double>(*v);
  if (auto d = std::get_if<double>(&p)) return *d;
  if (auto s = std::get_if<std::string>(&p)) return std::strtod(s->c_str(), nullptr);
  return 0;
}

std::string Row::getText(size_t i) const {
  const Param& p = cols_.at(i);
  if (auto v = std::get_if<std::int64_t>(&p)) return std::to_string(*v);
  if (auto d = std::get_if<double>(&p)) return fmt::format("{}", *d);
  if (auto s = std::get_if<std::string>(&p)) return *s;
  return "";
}

// One SQLite handle with its cache of prepared statements. Used by one
// thread at a time: the pool hands it out exclusively.
class Connection {
 public:
  explicit Connection(sqlite3* h) : handle(h) {}
  ~Connection() {
    for (auto& [sql, entry] : cache) sqlite3_finalize(entry.stmt);
    sqlite3_close_v2(handle);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  struct Cached {
    sqlite3_stmt* stmt = nullptr;
    bool busy = false;
  };
  sqlite3* handle;
  std::unordered_map<std::string, Cached> cache;
};

namespace {

Result<std::unique_ptr<Connection>> openConnection(const std::string& path) {
  // SQLite counts every allocation under one process-wide mutex unless told
  // not to; the service never reads those counts, and with a pool of
  // connections the mutex is contended on every statement.
  static const bool configured = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK;
  (void)configured;
  sqlite3* h = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &h, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  auto conn = std::make_unique<Connection>(h);  // closes h on every way out
  if (rc != SQLITE_OK) return makeError(ErrorKind::Internal, errorText(h));
  sqlite3_busy_timeout(h, 5000);
  // The version query comes first so that a file that cannot be read fails here.
  // 8 MiB of page cache (SQLite's default is 2): a keyword search reads its
  // matching rows by id, scattered over the table, and with the default
  // cache reads most of those pages from the file again on every request.
  // A checkpoint every 200 pages of log instead of 1000: the commit that
  // runs one makes every write queued behind it wait, and a short log is
  // checkpointed quickly (pickups' p99 fell from about 8 to 5 ms; text
  // shares, which write more pages each, lost about a tenth of their rate).
  for (const char* sql : {"select sqlite_version()", "PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL",
                          "PRAGMA cache_size=-8192", "PRAGMA wal_autocheckpoint=200"}) {
    char* err = nullptr;
    if (sqlite3_exec(h, sql, nullptr, nullptr, &err) != SQLITE_OK) {
      std::string msg = err ? err : errorText(h);
      sqlite3_free(err);
      return makeError(ErrorKind::Internal, msg);
    }
  }
  return conn;
}

// A prepared statement borrowed from a connection's cache (or made for one
// use when the cached one is already running); reset, unbound and given back
// when it goes out of scope.
class Stmt {
 public:
  Stmt(sqlite3_stmt* s, Connection::Cached* entry) : stmt_(s), entry_(entry) {}
  ~Stmt() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    if (entry_)
      entry_->busy = false;
    else
      sqlite3_finalize(stmt_);
  }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  sqlite3_stmt* get() const { return stmt_; }

 private:
  sqlite3_stmt* stmt_;
  Connection::Cached* entry_;
};

Result<std::unique_ptr<Stmt>> prepare(Connection& c, std::string_view sql) {
  std::string key(sql);
  auto it = c.cache.find(key);
  if (it != c.cache.end() && !it->second.busy) {
    it->second.busy = true;
    return std::make_unique<Stmt>(it->second.stmt, &it->second);
  }
  sqlite3_stmt* s = nullptr;
  const char* tail = nullptr;
  int rc =
      sqlite3_prepare_v3(c.handle, key.data(), static_cast<int>(key.size()) + 1, SQLITE_PREPARE_PERSISTENT, &s, &tail);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(s);
    return makeError(errorText(c.handle));
  }
  if (!s) return makeError("empty statement");
  for (; tail && *tail; ++tail) {
    if (!std::isspace(static_cast<unsigned char>(*tail)) && *tail != ';') {
      sqlite3_finalize(s);
      return makeError("one statement per call");
    }
  }
  if (it != c.cache.end()) return std::make_unique<Stmt>(s, nullptr);  // the cached one is running
  if (c.cache.size() >= kStatementCacheLimit) {
    for (auto e = c.cache.begin(); e != c.cache.end();) {
      if (e->second.busy) {
        ++e;
      } else {
        sqlite3_finalize(e->second.stmt);
        e = c.cache.erase(e);
      }
    }
  }
  auto& entry = c.cache[key];
  entry.stmt = s;
  entry.busy = true;
  return std::make_unique<Stmt>(s, &entry);
}

bool bindAll(sqlite3_stmt* s, const std::vector<Param>& params) {
  for (size_t i = 0; i < params.size(); ++i) {
    int idx = static_cast<int>(i) + 1;
    int rc = std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::nullptr_t>)
            return sqlite3_bind_null(s, idx);
          else if constexpr (std::is_same_v<T, std::int64_t>)
            return sqlite3_bind_int64(s, idx, v);
          else if constexpr (std::is_same_v<T, double>)
            return sqlite3_bind_double(s, idx, v);
          else
            return sqlite3_bind_text64(s, idx, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        },
        params[i]);
    if (rc != SQLITE_OK) return false;
  }
  return true;
}

Row readRow(sqlite3_stmt* s) {
  int n = sqlite3_column_count(s);
  std::vector<Param> cols;
  cols.reserve(n);
  for (int i = 0; i < n; ++i) {
    switch (sqlite3_column_type(s, i)) {
      case SQLITE_INTEGER:
        cols.emplace_back(static_cast<std::int64_t>(sqlite3_column_int64(s, i)));
        break;
      case SQLITE_FLOAT:
        cols.emplace_back(sqlite3_column_double(s, i));
        break;
      case SQLITE_NULL:
        cols.emplace_back(nullptr);
        break;
      case SQLITE_BLOB: {
        auto p = static_cast<const char*>(sqlite3_column_blob(s, i));
        cols.emplace_back(std::string(p ? p : "", sqlite3_column_bytes(s, i)));
        break;
      }
      default: {
        auto p = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
        cols.emplace_back(std::string(p ? p : "", sqlite3_column_bytes(s, i)));
      }
    }
  }
  return Row(std::move(cols));
}

std::string_view placeOr(std::string_view place) { return place.empty() ? std::string_view("db") : place; }

// Runs one statement on c; rows go to fn (when given). Logs failures and slow runs.
Result<ExecResult> run(Connection& c, std::string_view sql, const std::vector<Param>& params, std::string_view place,
                       const std::function<bool(const Row&)>* fn, std::int64_t& rows, std::recursive_mutex* writeMu) {
  auto start = std::chrono::steady_clock::now();
  auto fail = [&](std::string msg, std::int64_t shownRows, ErrorKind kind = ErrorKind::Internal) -> Result<ExecResult> {
    logStatement(placeOr(place), msg, sql, params, std::chrono::steady_clock::now() - start, shownRows);
    return makeError(kind, std::move(msg));
  };
  rows = 0;
  auto prepared = prepare(c, sql);
  if (!prepared) return fail(prepared.message(), -1);
  sqlite3_stmt* s = prepared.value()->get();
  int expected = sqlite3_bind_parameter_count(s);
  if (expected != static_cast<int>(params.size()))
    return fail(fmt::format("expected {} arguments, got {}", expected, params.size()), -1);
  if (!bindAll(s, params)) return fail(errorText(c.handle), -1);
  // Writers take turns inside the process: SQLite's own busy handler would
  // make a losing writer sleep for milliseconds.
  std::unique_lock<std::recursive_mutex> writing;
  if (writeMu && !sqlite3_stmt_readonly(s)) writing = std::unique_lock<std::recursive_mutex>(*writeMu);
  for (;;) {
    int rc = sqlite3_step(s);
    if (rc == SQLITE_ROW) {
      ++rows;
      if (fn && !(*fn)(readRow(s))) break;
      continue;
    }
    if (rc == SQLITE_DONE) break;
    return fail(errorText(c.handle), fn ? rows : -1, kindOf(c.handle, sqlite3_extended_errcode(c.handle)));
  }
  ExecResult out;
  out.changes = sqlite3_changes64(c.handle);
  out.lastInsertId = sqlite3_last_insert_rowid(c.handle);
  auto elapsed = std::chrono::steady_clock::now() - start;
  if (elapsed >= kSlowThreshold)
    logStatement(placeOr(place), "SLOW SQL >= 200ms", sql, params, elapsed, fn ? rows : out.changes);
  return out;
}

}  // namespace

struct Database::Pool {
  std::recursive_mutex writeMu;  // one writer at a time within the process
  std::string path;
  size_t maxSize = 1;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::unique_ptr<Connection>> all;
  std::vector<Connection*> idle;
  size_t opening = 0;  // connections being opened outside the lock

  Result<Connection*> acquire() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return !idle.empty() || all.size() + opening < maxSize; });
    if (!idle.empty()) {
      Connection* c = idle.back();
      idle.pop_back();
      return c;
    }
    ++opening;
    lock.unlock();
    auto conn = openConnection(path);
    lock.lock();
    --opening;
    if (!conn) {
      cv.notify_one();
      return conn.error();
    }
    all.push_back(std::move(conn.value()));
    return all.back().get();
  }

  void release(Connection* c) {
    {
      std::lock_guard lock(mu);
      idle.push_back(c);
    }
    cv.notify_one();
  }
};

namespace {

// Returns a borrowed connection to its pool when the call ends.
template <class P>
class Lease {
 public:
  Lease(P& pool, Connection* c) : pool_(pool), c_(c) {}
  ~Lease() { pool_.release(c_); }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

 private:
  P& pool_;
  Connection* c_;
};

// Runs f on the pinned connection inside a transaction, otherwise on one
// borrowed from the pool for the length of the call.
template <class P, class F>
auto withConnection(P& pool, Connection* pinned, F&& f) -> decltype(f(*pinned)) {
  if (pinned) return f(*pinned);
  auto got = pool.acquire();
  if (!got) return got.error();
  Lease<P> lease(pool, got.value());
  return f(*got.value());
}

}  // namespace

// The single writer of group commit: a queue of writes and the thread that
// commits them in batches. The thread starts with the first write and, when
// the database closes, finishes what is queued before it ends.
class Database::Writer {
 public:
  explicit Writer(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {}
  ~Writer() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

  std::future<Result<void>> submit(std::function<Result<void>(Database&)> fn, std::string_view place) {
    Job job{std::move(fn), std::string(place), {}, {}};
    auto answer = job.done.get_future();
    enqueue(std::move(job));
    return answer;
  }

  // The same, answered by calling then on the writer's thread.
  void submit(std::function<Result<void>(Database&)> fn, std::string_view place,
              std::function<void(Result<void>)> then) {
    enqueue(Job{std::move(fn), std::string(place), {}, std::move(then)});
  }

 private:
  struct Job {
    std::function<Result<void>(Database&)> fn;
    std::string place;
    std::promise<Result<void>> done;
    std::function<void(Result<void>)> then;  // instead of done, when set
  };

  void enqueue(Job job) {
    {
      std::lock_guard lock(mu_);
      queue_.push_back(std::move(job));
      if (!thread_.joinable()) thread_ = std::thread([this] { loop(); });
    }
    cv_.notify_one();
  }

  void loop() {
    for (;;) {
      std::vector<Job> batch;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) return;
        while (!queue_.empty() && batch.size() < kMaxBatch) {
          batch.push_back(std::move(queue_.front()));
          queue_.pop_front();
        }
      }
      std::vector<Result<void>> results = run(batch);
      for (size_t i = 0; i < batch.size(); ++i) {
        if (batch[i].then)
          batch[i].then(std::move(results[i]));
        else
          batch[i].done.set_value(std::move(results[i]));
      }
    }
  }

  // Every write's answer: its own, or the batch's failure for all.
  std::vector<Result<void>> run(std::vector<Job>& batch) {
    auto failAll = [&](const Error& e) { return std::vector<Result<void>>(batch.size(), Result<void>(e)); };
    constexpr std::string_view kPlace = "db.groupCommit";
    auto got = pool_->acquire();
    if (!got) return failAll(got.error());
    Lease<Pool> lease(*pool_, got.value());
    Connection& conn = *got.value();
    Database tx(pool_, &conn);
    std::lock_guard<std::recursive_mutex> writing(pool_->writeMu);
    if (auto begin = tx.exec("BEGIN IMMEDIATE", {}, kPlace); !begin) return failAll(begin.error());
    std::vector<Result<void>> results;
    results.reserve(batch.size());
    for (auto& job : batch) {
      try {
        results.push_back(tx.transaction(job.fn, job.place));
      } catch (const std::exception& e) {
        results.push_back(makeError(ErrorKind::Internal, e.what()));
      } catch (...) {
        results.push_back(makeError(ErrorKind::Internal, "unexpected exception in a write"));
      }
      // A full disk or an I/O error can make SQLite roll the whole
      // transaction back: nothing of the batch is stored then.
      if (sqlite3_get_autocommit(conn.handle)) {
        const Error e = results.back() ? makeError(ErrorKind::Internal, "the batch's transaction was rolled back")
                                       : results.back().error();
        return failAll(e);
      }
    }
    if (auto commit = tx.exec("COMMIT", {}, kPlace); !commit) {
      (void)tx.exec("ROLLBACK", {}, kPlace);
      return failAll(commit.error());
    }
    return results;
  }

  std::shared_ptr<Pool> pool_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> queue_;
  bool stopping_ = false;
  std::thread thread_;
};

Result<std::unique_ptr<Database>> Database::open(const std::string& path, int poolSize) {
  auto pool = std::make_shared<Pool>();
  pool->path = path;
  pool->maxSize = poolSize < 1 ? 1 : static_cast<size_t>(poolSize);
  auto first = openConnection(path);
  if (!first) return first.error();
  pool->all.push_back(std::move(first.value()));
  pool->idle.push_back(pool->all.back().get());
  auto db = std::unique_ptr<Database>(new Database(pool, nullptr));
  db->writer_ = std::make_unique<Writer>(std::move(pool));
  return db;
}

Database::Database(std::shared_ptr<Pool> pool, Connection* pinned) : pool_(std::move(pool)), pinned_(pinned) {}

Database::~Database() = default;

Result<void> Database::grouped(std::function<Result<void>(Database&)> fn, std::string_view place) {
  if (pinned_ || !writer_) return transaction(fn, place);
  if (auto* parker = parking::current()) {
    // On a loop's task: the task parks until the batch has committed, and
    // the loop's thread serves other connections meanwhile.
    Result<void> answer;
    parker->park([&](parking::Wake wake) {
      writer_->submit(std::move(fn), place, [&answer, wake = std::move(wake)](Result<void> r) {
        answer = std::move(r);
        wake();
      });
    });
    return answer;
  }
  return writer_->submit(std::move(fn), place).get();
}

std::future<Result<void>> Database::submit(std::function<Result<void>(Database&)> fn, std::string_view place) {
  if (pinned_ || !writer_) {
    std::promise<Result<void>> done;
    done.set_value(transaction(fn, place));
    return done.get_future();
  }
  return writer_->submit(std::move(fn), place);
}

Result<std::vector<Row>> Database::query(std::string_view sql, const std::vector<Param>& params,
                                         std::string_view place) {
  return withConnection(*pool_, pinned_, [&](Connection& c) -> Result<std::vector<Row>> {
    std::vector<Row> out;
    std::function<bool(const Row&)> collect = [&](const Row& r) {
      out.push_back(r);
      return true;
    };
    std::int64_t rows = 0;
    auto r = run(c, sql, params, place, &collect, rows, pinned_ ? nullptr : &pool_->writeMu);
    if (!r) return r.error();
    return out;
  });
}

Result<std::int64_t> Database::each(std::string_view sql, const std::vector<Param>& params,
                                    const std::function<bool(const Row&)>& fn, std::string_view place) {
  return withConnection(*pool_, pinned_, [&](Connection& c) -> Result<std::int64_t> {
    std::int64_t rows = 0;
    auto r = run(c, sql, params, place, &fn, rows, pinned_ ? nullptr : &pool_->writeMu);
    if (!r) return r.error();
    return rows;
  });
}

Result<ExecResult> Database::exec(std::string_view sql, const std::vector<Param>& params, std::string_view place) {
  return withConnection(*pool_, pinned_, [&](Connection& c) {
    std::int64_t rows = 0;
    return run(c, sql, params, place, nullptr, rows, pinned_ ? nullptr : &pool_->writeMu);
  });
}

Result<void> Database::transaction(const std::function<Result<void>(Database&)>& fn, std::string_view place) {
  if (pinned_) {
    // Already inside one: a savepoint gives the inner part its own rollback.
    auto begin = exec("SAVEPOINT stowly_inner", {}, place);
    if (!begin) return begin.error();
    Result<void> res;
    try {
      res = fn(*this);
    } catch (...) {
      (void)exec("ROLLBACK TO stowly_inner", {}, place);
      (void)exec("RELEASE stowly_inner", {}, place);
      throw;
    }
    if (!res) (void)exec("ROLLBACK TO stowly_inner", {}, place);
    auto rel = exec("RELEASE stowly_inner", {}, place);
    if (res && !rel) return rel.error();
    return res;
  }
  auto got = pool_->acquire();
  if (!got) return got.error();
  Lease<Pool> lease(*pool_, got.value());
  Database tx(pool_, got.value());
  std::lock_guard<std::recursive_mutex> writing(pool_->writeMu);
  auto begin = tx.exec("BEGIN IMMEDIATE", {}, place);
  if (!begin) return begin.error();
  Result<void> res;
  try {
    res = fn(tx);
  } catch (...) {
    (void)tx.exec("ROLLBACK", {}, place);
    throw;
  }
  if (!res) {
    (void)tx.exec("ROLLBACK", {}, place);
    return res;
  }
  auto commit = tx.exec("COMMIT", {}, place);
  if (!commit) {
    (void)tx.exec("ROLLBACK", {}, place);
    return commit.error();
  }
  return {};
}

bool Database::isUniqueViolation(const Error& e) { return e.kind == ErrorKind::Conflict; }

std::string explainSql(std::string_view sql, const std::vector<Param>& params) {
  std::string out;
  out.reserve(sql.size() + 16 * params.size());
  size_t next = 0;
  char quote = 0;
  for (char ch : sql) {
    if (quote) {
      if (ch == quote) quote = 0;
      out.push_back(ch);
      continue;
    }
    if (ch == '\'' || ch == '"' || ch == '`') {
      quote = ch;
      out.push_back(ch);
      continue;
    }
    if (ch != '?' || next >= params.size()) {
      out.push_back(ch);
      continue;
    }
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::nullptr_t>) {
            out += "NULL";
          } else if constexpr (std::is_same_v<T, std::string>) {
            // A value may be as large as a request body: the log shows its start.
            const std::string shown = loggedValue(v);
            out.push_back('\'');
            for (char c : shown) {
              if (c == '\'') out.push_back('\'');
              out.push_back(c);
            }
            out.push_back('\'');
          } else {
            out += fmt::format("{}", v);
          }
        },
        params[next++]);
  }
  return out;
}

void logStatement(std::string_view place, std::string_view message, std::string_view sql,
                  const std::vector<Param>& params, std::chrono::nanoseconds elapsed, std::int64_t rows) {
  double ms = static_cast<double>(elapsed.count()) / 1e6;
  std::string rowText = rows < 0 ? std::string("-") : std::to_string(rows);
  // One write so that lines of concurrent statements never interleave.
  std::string text = fmt::format(
      "\n{} \033[32m{}\033[0m \033[31;1m{}\033[0m\n\033[33m[{:.3f}ms]\033[0m \033[34;1m[rows:{}]\033[0m {}\n",
      formatLogTime(SystemClock::instance().now()), place, message, ms, rowText, explainSql(sql, params));
  fwrite(text.data(), 1, text.size(), stdout);
  fflush(stdout);
}

}  // namespace stowly::db
