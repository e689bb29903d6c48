/*
 * Copies four tables from the SQLite database into PostgreSQL, inside one transaction on the
 * target. copyIntoPostgres locks the target's tables, makes sure they are empty and then takes
 * them one by one: copyTable streams the rows out of SQLite, encode turns each value into bytes in
 * a BinaryTuples buffer, and the buffer goes to the COPY sink piece by piece. After each table the
 * id sequence is moved and the row counts are compared; an error at any of these steps ends the
 * whole copy.
 */
#include "store/pg_copy.hpp"

#include <fmt/format.h>

#include "models/models.hpp"
#include "models/tables.hpp"

namespace stowly::store {

namespace {

using models::detail::TableDef;

constexpr std::int64_t kPgEpochMicros = 946'684'800'000'000;  // 2000-01-01 UTC in Unix microseconds
constexpr const char* kPlace = "stowly.migrate";

// Rows go over in COPY's binary format: every value keeps its type, and no
// text is quoted or parsed on the way.
class BinaryTuples {
 public:
  void header() {
    // The length is passed because the signature ends in a NUL byte, which a plain C string append
    // would drop. With the two zero words the header takes 11 + 4 + 4 = 19 bytes.
    out_.append("PGCOPY\n\377\r\n\0", 11);
    int32(0);  // flags
    int32(0);  // header extension length
  }
  // Stands where the next row's field count would be; no row can have -1 fields, so the server
  // knows the stream is complete.
  void trailer() { int16(-1); }
  void fields(int n) { int16(static_cast<std::int16_t>(n)); }
  // A length of -1 with no bytes after it, which keeps a null apart from an empty text, whose
  // length is 0.
  void null() { int32(-1); }
  void int64(std::int64_t v) {
    int32(8);
    be(static_cast<std::uint64_t>(v), 8);
  }
  void boolean(bool v) {
    int32(1);
    out_.push_back(v ? 1 : 0);
  }
  void text(std::string_view s) {
    int32(static_cast<std::int32_t>(s.size()));
    out_.append(s);
  }
  std::string& data() { return out_; }

 private:
  // Most significant byte first, whatever the host's own order: int16(-1) gives ff ff, int32(8)
  // gives 00 00 00 08.
  void be(std::uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out_.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  }
  void int16(std::int16_t v) { be(static_cast<std::uint16_t>(v), 2); }
  void int32(std::int32_t v) { be(static_cast<std::uint32_t>(v), 4); }
  std::string out_;
};

// One source value in the column's PostgreSQL type (see the schema in
// pg_store.cpp: integer -> bigint, text, datetime -> timestamptz,
// numeric -> boolean).
Result<void> encode(BinaryTuples& out, const models::detail::ColumnDef& c, const db::Row& row, size_t i) {
  if (row.isNull(i)) {
    out.null();
    return {};
  }
  const std::string_view type = c.type;
  if (type == "integer") {
    out.int64(row.getInt(i));
  } else if (type == "numeric") {
    out.boolean(row.getInt(i) != 0);
  } else if (type == "datetime") {
    auto t = models::parseDbTime(row.getText(i));
    if (!t) return makeError(ErrorKind::Internal, fmt::format("{}: not a date-time: {}", c.name, row.getText(i)));
    // The binary form counts from 2000, not 1970: 2000-01-02 00:00 UTC is 946,771,200,000,000 Unix
    // microseconds and goes out as 86,400,000,000. Earlier instants come out negative.
    out.int64(std::chrono::floor<std::chrono::microseconds>(t->time.time_since_epoch()).count() - kPgEpochMicros);
  } else if (type == "text") {
    out.text(row.getText(i));
  } else {
    // The types handled here have to match those of columnSql in pg_store.cpp, since the server
    // reads the bytes by the type of the column.
    return makeError(ErrorKind::Internal, fmt::format("{}: no PostgreSQL form for the type {}", c.name, c.type));
  }
  return {};
}

Result<std::int64_t> sourceCount(db::Database& from, const TableDef& t) {
  auto rows = from.query(fmt::format("SELECT count(*) FROM `{}`", t.name), {}, kPlace);
  if (!rows) return rows.error();
  return rows->at(0).getInt(0);
}

// Streams the table's rows, in id order, into a COPY; returns the rows copied.
Result<std::int64_t> copyTable(db::Database& from, pg::Connection& to, const TableDef& t) {
  // Both lists follow t.columns, because encode reads a row's values by position and COPY assigns
  // them by position. Only the SQLite list is quoted with backticks, which PostgreSQL does not
  // accept.
  std::string columns;
  for (size_t i = 0; i < t.columns.size(); ++i) columns += fmt::format("{}{}", i ? ", " : "", t.columns[i].name);
  std::string quoted;
  for (size_t i = 0; i < t.columns.size(); ++i) quoted += fmt::format("{}`{}`", i ? ", " : "", t.columns[i].name);
  const std::string select = fmt::format("SELECT {} FROM `{}` ORDER BY `id`", quoted, t.name);
  std::int64_t sent = 0;
  auto copied = to.copyIn(
      fmt::format("COPY {} ({}) FROM STDIN (FORMAT binary)", t.name, columns),
      [&](const pg::Connection::CopySink& sink) -> Result<void> {
        BinaryTuples out;
        out.header();
        // The row callback can only answer "go on" or "stop", so the reason for stopping is
        // carried out of it in failed and lost.
        Result<void> failed;
        bool lost = false;
        auto read = from.each(
            select, {},
            [&](const db::Row& row) {
              out.fields(static_cast<int>(t.columns.size()));
              for (size_t i = 0; i < t.columns.size(); ++i) {
                if (auto r = encode(out, t.columns[i], row, i); !r) {
                  failed = r;
                  return false;
                }
              }
              ++sent;
              // Tested after a whole row, so a piece passes 1 MiB (1,048,576 bytes) by less than
              // one row and memory stays bounded for large tables. The header leaves with the
              // first piece.
              if (out.data().size() >= (1 << 20)) {
                if (!sink(out.data())) {
                  lost = true;
                  return false;
                }
                out.data().clear();
              }
              return true;
            },
            kPlace);
        if (!read) return read.error();
        if (!failed) return failed;
        // The trailer travels with the rows still in the buffer. An empty table sends just 19 + 2
        // = 21 bytes.
        out.trailer();
        if (lost || !sink(out.data())) return makeError(ErrorKind::Unavailable, "the connection to PostgreSQL failed");
        return {};
      },
      kPlace);
  if (!copied) return copied.error();
  if (copied->affected() != sent)
    return makeError(ErrorKind::Internal,
                     fmt::format("{}: {} rows read, {} written", t.name, sent, copied->affected()));
  return sent;
}

}  // namespace

Result<CopyCounts> copyIntoPostgres(db::Database& from, PgStore& to) {
  // This runs in a transaction of its own, ahead of the copy's, so the tables named in the LOCK
  // below exist by then.
  if (auto m = to.migrate(); !m) return m.error();
  // Quarantined codes too: the shares that had them may have been picked
  // up by nobody yet.
  const TableDef* tables[] = {&models::detail::fileCodesTable(), &models::detail::uploadChunkTable(),
                              &models::detail::keyValueTable(), &models::detail::codeQuarantineTable()};
  // Slot k belongs to tables[k], and the order is also that of the CopyCounts fields filled at the
  // end; a new table has to be added in all three places.
  std::int64_t copied[4] = {0, 0, 0, 0};
  auto done = pg::transaction(
      to.pool(),
      [&](pg::Connection& c) -> Result<void> {
        // Instances already running on the target wait until the copy is in.
        if (auto r = c.run("LOCK TABLE filecodes, uploadchunk, keyvalue, codequarantine IN EXCLUSIVE MODE", {}, kPlace);
            !r)
          return r.error();
        // Asked only once the lock is held: no other session can add a row between this answer and
        // the copy.
        auto held = c.run(
            "SELECT EXISTS (SELECT 1 FROM filecodes) OR EXISTS (SELECT 1 FROM uploadchunk) "
            "OR EXISTS (SELECT 1 FROM keyvalue) OR EXISTS (SELECT 1 FROM codequarantine)",
            {}, kPlace);
        if (!held) return held.error();
        if (held->boolean(0, 0))
          return makeError(ErrorKind::Conflict,
                           "the target database already holds shares, uploads or settings; migrate into an empty one");
        for (size_t k = 0; k < std::size(tables); ++k) {
          const TableDef& t = *tables[k];
          // Counted before the rows are read, so a source that grows meanwhile shows up below: 100
          // counted but 101 copied fails the whole migration.
          auto expected = sourceCount(from, t);
          if (!expected) return expected.error();
          auto n = copyTable(from, c, t);
          if (!n) return n.error();
          // New rows get ids past the copied ones.
          auto seq = c.run(fmt::format("SELECT setval(pg_get_serial_sequence('{0}', 'id'), "
                                       "COALESCE((SELECT max(id) FROM {0}), 0) + 1, false)",
                                       t.name),
                           {}, kPlace);
          // With false as its last argument, setval hands out the given number itself next: a
          // highest id of 41 makes the next row 42, and an empty table starts at 1.
          if (!seq) return seq.error();
          auto there = c.run(fmt::format("SELECT count(*) FROM {}", t.name), {}, kPlace);
          if (!there) return there.error();
          if (*n != *expected || there->int64(0, 0) != *expected)
            return makeError(ErrorKind::Internal,
                             fmt::format("{}: {} rows in the source, {} copied, {} in the target (was the service "
                                         "still writing?)",
                                         t.name, *expected, *n, there->int64(0, 0)));
          copied[k] = *n;
        }
        return {};
      },
      kPlace);
  if (!done) return done.error();
  return CopyCounts{copied[0], copied[1], copied[2], copied[3]};
}

}  // namespace stowly::store
