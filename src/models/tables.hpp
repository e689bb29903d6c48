// Column layout of the tables, shared by the schema update and the
// record mapping so that both always agree on names and order.
#pragma once

#include <string>
#include <vector>

#include "db/database.hpp"
#include "models/models.hpp"

namespace stowly::models::detail {

struct ColumnDef {
  const char* name;
  const char* type;
  const char* constraint;  // "" when none
};

struct TableDef {
  const char* name;
  std::vector<ColumnDef> columns;  // id first
  const char* indexName;
  const char* indexColumn;
  bool uniqueIndex;
};

const TableDef& fileCodesTable();
const TableDef& uploadChunkTable();
const TableDef& keyValueTable();
// Codes of removed shares and when they may be drawn again; no record of
// its own, the stores read and write it directly.
const TableDef& codeQuarantineTable();

// Record <-> row mapping. Rows are read as id followed by the other columns
// in table order; values() gives the columns after id in that order.
template <class T>
struct Mapping;

template <>
struct Mapping<FileCodes> {
  static const TableDef& table() { return fileCodesTable(); }
  static std::vector<db::Param> values(const FileCodes& r);
  static FileCodes fromRow(const db::Row& row);
};

template <>
struct Mapping<UploadChunk> {
  static const TableDef& table() { return uploadChunkTable(); }
  static std::vector<db::Param> values(const UploadChunk& r);
  static UploadChunk fromRow(const db::Row& row);
};

template <>
struct Mapping<KeyValue> {
  static const TableDef& table() { return keyValueTable(); }
  static std::vector<db::Param> values(const KeyValue& r);
  static KeyValue fromRow(const db::Row& row);
};

}  // namespace stowly::models::detail
