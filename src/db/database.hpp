// Thin RAII layer over the SQLite C API: a small pool of connections, each
// with a statement cache, and parameters that are always bound.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/result.hpp"

namespace stowly::db {

// A bound parameter or a column value.
using Param = std::variant<std::nullptr_t, std::int64_t, double, std::string>;

class Row {
 public:
  explicit Row(std::vector<Param> cols) : cols_(std::move(cols)) {}
  size_t size() const { return cols_.size(); }
  bool isNull(size_t i) const { return std::holds_alternative<std::nullptr_t>(cols_.at(i)); }
  std::int64_t getInt(size_t i) const;  // NULL -> 0; text read as integer
  double getDouble(size_t i) const;     // NULL -> 0
  std::string getText(size_t i) const;  // NULL -> ""; numbers as decimal text
  const Param& raw(size_t i) const { return cols_.at(i); }

 private:
  std::vector<Param> cols_;
};

struct ExecResult {
  std::int64_t changes = 0;
  std::int64_t lastInsertId = 0;
};

class Connection;

// Every call names the place in the service that issued it; failed
// statements and statements over 200 ms are logged on standard output with
// that place, the duration, the row count and the SQL with its arguments.
class Database {
 public:
  // Opens (creating when missing) with WAL, synchronous NORMAL and a busy
  // time-out of 5000 ms, and runs a first version query.
  static Result<std::unique_ptr<Database>> open(const std::string& path, int poolSize = 8);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  Result<std::vector<Row>> query(std::string_view sql, const std::vector<Param>& params = {},
                                 std::string_view place = "");
  // Streams rows to fn without collecting them; fn returns false to stop.
  Result<std::int64_t> each(std::string_view sql, const std::vector<Param>& params,
                            const std::function<bool(const Row&)>& fn, std::string_view place = "");
  Result<ExecResult> exec(std::string_view sql, const std::vector<Param>& params = {}, std::string_view place = "");
  // Runs fn inside BEGIN IMMEDIATE ... COMMIT on one connection; fn's
  // statements go through the Database passed to it. Rolls back when fn fails.
  Result<void> transaction(const std::function<Result<void>(Database&)>& fn, std::string_view place = "");
  // Group commit: fn joins the writes queued at the same time. One writer
  // thread runs a batch in one BEGIN IMMEDIATE ... COMMIT, each write in a
  // savepoint of its own (its failure undoes only its statements), and
  // answers every write of the batch after the commit; a failed commit
  // answers all of them with its error. Inside a transaction fn runs there
  // at once. fn runs on the writer thread and must not wait for another write.
  Result<void> grouped(std::function<Result<void>(Database&)> fn, std::string_view place = "");
  // The same without waiting: the answer arrives when the batch has committed.
  std::future<Result<void>> submit(std::function<Result<void>(Database&)> fn, std::string_view place = "");

  // True when the error text of a failed statement means a UNIQUE constraint refusal.
  static bool isUniqueViolation(const Error& e);

 private:
  struct Pool;
  class Writer;
  Database(std::shared_ptr<Pool> pool, Connection* pinned);
  std::shared_ptr<Pool> pool_;
  Connection* pinned_ = nullptr;    // set inside a transaction
  std::unique_ptr<Writer> writer_;  // started with the first grouped write
};

// The SQL text with each "?" placeholder replaced by its argument, for logs.
std::string explainSql(std::string_view sql, const std::vector<Param>& params);

// Reports a failed or slow statement on standard output: a line break, the
// local date and time, the place and the message, then "[1.234ms] [rows:N]"
// and the SQL with its arguments. rows < 0 prints "-". The models layer uses
// it for lookups that find nothing.
void logStatement(std::string_view place, std::string_view message, std::string_view sql,
                  const std::vector<Param>& params, std::chrono::nanoseconds elapsed, std::int64_t rows);

}  // namespace stowly::db
