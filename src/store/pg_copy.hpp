// Moving a site from its SQLite file to PostgreSQL: every row of the three
// tables is copied with its id, into a database that holds none yet.
#pragma once

#include <cstdint>

#include "common/result.hpp"
#include "db/database.hpp"
#include "store/pg_store.hpp"

namespace stowly::store {

struct CopyCounts {
  std::int64_t shares = 0;
  std::int64_t uploadRows = 0;  // sessions and their chunk rows
  std::int64_t values = 0;      // key-value rows
  std::int64_t quarantinedCodes = 0;
};

// Brings the target's schema up to date, then in one transaction: refuses
// (Conflict) when it already holds any share, upload row or key-value row,
// copies every row, moves the id sequences past the copied ids and checks
// that each table holds as many rows as the source. Nothing is left behind
// when it fails.
Result<CopyCounts> copyIntoPostgres(db::Database& from, PgStore& to);

}  // namespace stowly::store
