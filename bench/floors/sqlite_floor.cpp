// The statements an endpoint issues, prepared once and run in a loop straight
// on the SQLite C API: the ceiling the endpoint's own throughput is judged by.
//
//   sqlite_floor pickup <db> <code> <seconds>   look up a share by code, count the pickup
//   sqlite_floor insert <db> <seconds>          draw a free code, insert a text share
//
// Prints one line: "ops <n> seconds <s> rate <ops per second>".
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void die(sqlite3* db, const char* what) {
  // The handle may still be null when opening fails, and then there is no connection to ask for a
  // message, so "?" is printed.
  std::fprintf(stderr, "%s: %s\n", what, db ? sqlite3_errmsg(db) : "?");
  std::exit(1);
}

// Opens an existing database only: without the create flag a wrong path ends the program instead
// of leaving a new empty file. NOMUTEX drops SQLite's own locking of the connection, so the handle
// must never be used by two threads at once.
sqlite3* openDb(const char* path) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path, &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) die(db, "open");
  // Waits up to 5000 ms for another connection's lock before a statement fails as busy, so the
  // loops can run beside other users of the file.
  sqlite3_busy_timeout(db, 5000);
  // In WAL mode, synchronous=NORMAL leaves syncing to the checkpoints rather than to each commit,
  // so the rates are not bound to one disk sync per operation. The setting belongs to the
  // connection and has to be made on each open.
  for (const char* sql : {"select sqlite_version()", "PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL"}) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) die(db, sql);
  }
  return db;
}

sqlite3_stmt* prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr) != SQLITE_OK) die(db, sql);
  return st;
}

// Steps once and accepts only the given result: SQLITE_ROW for the count, SQLITE_DONE for a write.
// It does not reset the statement, because the caller may still have to read the row.
void step(sqlite3* db, sqlite3_stmt* st, int want) {
  int rc = sqlite3_step(st);
  if (rc != want) die(db, "step");
}

// The order matters: pickup() reads id, expired_count and used_count by their positions 0, 9 and
// 10. A column added before them shifts those numbers.
const char* kColumns =
    "id, code, prefix, suffix, uuid_file_name, file_path, size, text, expired_at, expired_count, used_count, "
    "created_at, file_hash, is_chunked, upload_id";

std::string localNow() {
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  char off[32];
  int g = static_cast<int>(tm.tm_gmtoff);
  // The sign is taken off first, since division and remainder would otherwise both carry it. An
  // offset of -12600 seconds becomes 12600, which gives 3 hours and 1800 / 60 = 30 minutes,
  // printed as "-03:30".
  int a = g < 0 ? -g : g;
  std::snprintf(off, sizeof off, "%c%02d:%02d", g < 0 ? '-' : '+', a / 3600 % 100, a % 3600 / 60);
  return std::string(buf) + off;
}

// Reads every column, as the data layer does when it loads a record.
void readRow(sqlite3_stmt* st) {
  long long sum = 0;
  for (int i = 0; i < sqlite3_column_count(st); ++i) {
    if (sqlite3_column_type(st, i) == SQLITE_TEXT) {
      sum += sqlite3_column_bytes(st, i);
      // An empty text is fine here: SQLite ends the text with a zero byte, so the first byte can
      // always be read.
      sum += reinterpret_cast<const char*>(sqlite3_column_text(st, i))[0];
    } else {
      sum += sqlite3_column_int64(st, i);
    }
  }
  // Keeps the reads from being optimised away.
  asm volatile("" : : "g"(sum) : "memory");
}

void report(long long ops, Clock::time_point start) {
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("ops %lld seconds %.3f rate %.1f\n", ops, secs, ops / secs);
}

int pickup(const char* path, const char* code, double seconds) {
  sqlite3* db = openDb(path);
  std::string select = std::string("SELECT ") + kColumns + " FROM filecodes WHERE code = ? ORDER BY id LIMIT 1";
  sqlite3_stmt* sel = prepare(db, select.c_str());
  // The update applies only while both counts are still the ones just read, so a pickup made in
  // between by another connection is not overwritten. A positive expired_count goes down by one, 3
  // to 2, while 0 and -1 stay as they are.
  sqlite3_stmt* upd =
      prepare(db,
              "UPDATE filecodes SET used_count = used_count + 1, "
              "expired_count = CASE WHEN expired_count > 0 THEN expired_count - 1 ELSE expired_count END "
              "WHERE id = ? AND used_count = ? AND expired_count = ?");
  auto start = Clock::now();
  auto end = start + std::chrono::duration<double>(seconds);
  long long ops = 0;
  // The clock is read only when ops is a multiple of 64, which keeps its cost out of the rate. A
  // run therefore ends on a multiple of 64 and may pass the deadline a little; with zero seconds
  // it does nothing.
  while ((ops & 63) != 0 || Clock::now() < end) {
    sqlite3_bind_text(sel, 1, code, -1, SQLITE_STATIC);
    if (sqlite3_step(sel) != SQLITE_ROW) die(db, "share not found");
    readRow(sel);
    long long id = sqlite3_column_int64(sel, 0);
    long long expiredCount = sqlite3_column_int64(sel, 9);
    long long usedCount = sqlite3_column_int64(sel, 10);
    // The row's values are gone after the reset, so they are copied out first. The reset also ends
    // the read before the update begins.
    sqlite3_reset(sel);
    sqlite3_bind_int64(upd, 1, id);
    sqlite3_bind_int64(upd, 2, usedCount);
    sqlite3_bind_int64(upd, 3, expiredCount);
    step(db, upd, SQLITE_DONE);
    // An update whose WHERE matches nothing also ends with SQLITE_DONE; only the change count
    // tells the two apart.
    if (sqlite3_changes(db) != 1) die(db, "update touched no row");
    sqlite3_reset(upd);
    ++ops;
  }
  report(ops, start);
  sqlite3_finalize(sel);
  sqlite3_finalize(upd);
  sqlite3_close(db);
  return 0;
}

int insert(const char* path, double seconds) {
  sqlite3* db = openDb(path);
  sqlite3_stmt* cnt = prepare(db, "SELECT count(*) FROM filecodes WHERE code = ?");
  sqlite3_stmt* ins = prepare(db,
                              "INSERT INTO filecodes (code, prefix, suffix, uuid_file_name, file_path, size, text, "
                              "expired_at, expired_count, used_count, created_at, file_hash, is_chunked, upload_id) "
                              "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  std::mt19937_64 rng(std::random_device{}());
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  const char* text = "hello from the benchmark";
  auto start = Clock::now();
  auto end = start + std::chrono::duration<double>(seconds);
  long long ops = 0;
  while ((ops & 63) != 0 || Clock::now() < end) {
    char code[6];
    // Draws until no row has the code. Five characters out of 36 give 60,466,176 codes, so repeats
    // are rare in a small table, and each one costs another count query within the same operation.
    for (;;) {
      for (int i = 0; i < 5; ++i) code[i] = kAlphabet[rng() % 36];
      code[5] = 0;
      sqlite3_bind_text(cnt, 1, code, 5, SQLITE_STATIC);
      step(db, cnt, SQLITE_ROW);
      long long n = sqlite3_column_int64(cnt, 0);
      sqlite3_reset(cnt);
      if (n == 0) break;
    }
    std::string created = localNow();
    sqlite3_bind_text(ins, 1, code, 5, SQLITE_STATIC);
    sqlite3_bind_text(ins, 2, "Text", -1, SQLITE_STATIC);
    sqlite3_bind_text(ins, 3, "", -1, SQLITE_STATIC);
    sqlite3_bind_text(ins, 4, "", -1, SQLITE_STATIC);
    sqlite3_bind_text(ins, 5, "", -1, SQLITE_STATIC);
    sqlite3_bind_int64(ins, 6, static_cast<long long>(std::strlen(text)));
    sqlite3_bind_text(ins, 7, text, -1, SQLITE_STATIC);
    sqlite3_bind_null(ins, 8);
    // Not above zero, so the countdown in pickup() leaves such a share's count alone.
    sqlite3_bind_int64(ins, 9, -1);
    sqlite3_bind_int64(ins, 10, 0);
    // SQLite takes its own copy of this text, while the static bindings only lend a pointer that
    // must stay valid until the step is done.
    sqlite3_bind_text(ins, 11, created.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(ins, 12, "", -1, SQLITE_STATIC);
    sqlite3_bind_int64(ins, 13, 0);
    sqlite3_bind_text(ins, 14, "", -1, SQLITE_STATIC);
    step(db, ins, SQLITE_DONE);
    sqlite3_reset(ins);
    ++ops;
  }
  report(ops, start);
  sqlite3_finalize(cnt);
  sqlite3_finalize(ins);
  sqlite3_close(db);
  return 0;
}

}  // namespace

// Each command needs its exact number of arguments; anything else prints the usage and returns 2,
// while a failure during a run exits with 1.
int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "pickup") == 0) return pickup(argv[2], argv[3], std::atof(argv[4]));
  if (argc == 4 && std::strcmp(argv[1], "insert") == 0) return insert(argv[2], std::atof(argv[3]));
  std::fprintf(stderr, "usage: %s pickup <db> <code> <seconds> | insert <db> <seconds>\n", argv[0]);
  return 2;
}
