/*
 * Owns a result table in SQLite's flat layout and hands out pointers into it. Adopt frees the
 * table held before, so a returned cell pointer is good only until the next Adopt, Free or
 * destruction.
 */
#include "common/foundation/zn_sqlite_data.h"

#include <sqlite3.h>

namespace ZnLib {

ZNSqliteData::ZNSqliteData() : table_(nullptr), rows_(0), cols_(0) {}

ZNSqliteData::~ZNSqliteData() { Free(); }

void ZNSqliteData::Free() {
  if (table_ != nullptr) sqlite3_free_table(table_);
  table_ = nullptr;
  rows_ = 0;
  cols_ = 0;
}

void ZNSqliteData::Adopt(char** table, int rows, int cols) {
  Free();
  table_ = table;
  rows_ = rows;
  cols_ = cols;
}

const char* ZNSqliteData::GetData(int row, int column) const {
  if (table_ == nullptr || row < 0 || row > rows_ || column < 1 || column > cols_) return nullptr;
  // With cols_ at 3, cell (2, 3) is entry 2 * 3 + 3 - 1 = 8.
  return table_[row * cols_ + column - 1];
}

const char* ZNSqliteData::operator()(int row, const char* name) const {
  if (table_ == nullptr || name == nullptr || row < 0 || row > rows_) return nullptr;
  for (int column = 1; column <= cols_; ++column) {
    const char* header = table_[column - 1];
    if (header != nullptr && sqlite3_stricmp(header, name) == 0) return GetData(row, column);
  }
  return nullptr;
}

}  // namespace ZnLib
