#ifndef COMMON_FOUNDATION_ZN_SQLITE_DATA_H_
#define COMMON_FOUNDATION_ZN_SQLITE_DATA_H_

#include "common/foundation/zn_export.h"

namespace ZnLib {

// The result grid of one query (ZNSqlite::Query): row 0 holds the column
// names, rows 1 to RowCount() the result rows; columns count from 1 to
// ColCount(). Cells are NUL-terminated UTF-8 texts, null for SQL NULL. The
// grid stays valid after its connection closes.
class ZN_API ZNSqliteData {
 public:
  ZNSqliteData();
  ~ZNSqliteData();
  ZNSqliteData(const ZNSqliteData&) = delete;
  ZNSqliteData& operator=(const ZNSqliteData&) = delete;

  // Releases the table; rows and columns become 0.
  void Free();

  bool Active() const { return table_ != nullptr; }
  bool IsEmpty() const { return rows_ == 0; }
  int RowCount() const { return rows_; }
  int ColCount() const { return cols_; }

  // The cell text; null outside the grid.
  const char* GetData(int row, int column) const;
  const char* operator()(int row, int column) const { return GetData(row, column); }
  // The cell of the first column whose name equals name without regard to
  // ASCII case; null when none does or row is outside the grid.
  const char* operator()(int row, const char* name) const;

 private:
  friend class ZNSqlite;
  // Takes over a table laid out as sqlite3_get_table makes it.
  void Adopt(char** table, int rows, int cols);

  char** table_;
  int rows_;
  int cols_;
};

}  // namespace ZnLib

#endif  // COMMON_FOUNDATION_ZN_SQLITE_DATA_H_
