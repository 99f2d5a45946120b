#ifndef COMMON_FOUNDATION_ZN_SQLITE_H_
#define COMMON_FOUNDATION_ZN_SQLITE_H_

#include <string>
#include <vector>

#include "common/foundation/zn_export.h"
#include "common/foundation/zn_sqlite_data.h"
#include "common/foundation/zn_sqlite_param.h"

struct sqlite3;
struct sqlite3_stmt;

namespace ZnLib {

// One SQLite connection on a UTF-8 path, opened with an optional page key
// (every page of the file is then stored enciphered, see zn_sqlite_cipher.h),
// with statement execution and table queries. Paths, SQL and cells are UTF-8.
//
// Failures come back as integer results only; nothing is thrown. A wrong key
// is not noticed by Open: the first statement fails.
//
// Values from outside (names, passwords, texts received from peers) go
// through the bound-parameter forms, never into the SQL text.
//
// Used from one thread at a time.
class ZN_API ZNSqlite {
 public:
  // Paths of this many bytes or more are refused.
  static const int kMaxPath = 255;

  ZNSqlite();
  // Opens path without a key.
  explicit ZNSqlite(const char* path);
  ~ZNSqlite();
  ZNSqlite(const ZNSqlite&) = delete;
  ZNSqlite& operator=(const ZNSqlite&) = delete;

  // Closes any open database, then opens path for reading and writing,
  // creating the file when it is missing, and attaches the page key (a null
  // key or a length of 0: none). 0 on success; 1 for a null path or one of
  // kMaxPath bytes or more; else the SQLite result code of the open or of
  // attaching the key (the connection is closed again then).
  int Open(const char* path, const char* key, int keyLength);
  // Frees the embedded grid and closes the connection; harmless when closed.
  void Close();
  // Frees the embedded grid.
  void Free();

  // Runs every statement of the text in order, stopping at the first that
  // fails. 0 on success; -1 on failure, for a null text or when closed.
  int ExecSQL(const char* sql);
  // Runs the one statement of the text with params bound to its parameters
  // in order. -1 as above, and when the text holds more or less than one
  // statement or the number of values differs from its parameters.
  int ExecSQL(const char* sql, const std::vector<ZNSqliteParam>& params);

  // Replaces data's table with the result of the query and returns the
  // number of result rows. -1 when closed or sql is null (data untouched) or
  // when the query fails (data left empty).
  int Query(ZNSqliteData& data, const char* sql);
  // The same for one statement with bound values (see ExecSQL).
  int Query(ZNSqliteData& data, const char* sql, const std::vector<ZNSqliteParam>& params);
  // Queries into the embedded grid.
  int Query(const char* sql);
  int Query(const char* sql, const std::vector<ZNSqliteParam>& params);

  bool Connected() const { return db_ != nullptr; }

  // The embedded grid.
  bool Active() const { return grid_.Active(); }
  bool IsEmpty() const { return grid_.IsEmpty(); }
  int RowCount() const { return grid_.RowCount(); }
  int ColCount() const { return grid_.ColCount(); }
  const char* GetData(int row, int column) const { return grid_.GetData(row, column); }
  const char* operator()(int row, int column) const { return grid_(row, column); }
  const char* operator()(int row, const char* name) const { return grid_(row, name); }

  // The path given to Open; empty when closed.
  const char* DataBaseName() const { return path_; }
  // The engine version the databases were made with, as the system reports it.
  static const char* Version();

 private:
  // The statement of text sql with params bound, prepared again only when
  // the text differs from the last call's; null when it fails to prepare or
  // bind. Callers reset it after use.
  sqlite3_stmt* PrepareBound(const char* sql, const std::vector<ZNSqliteParam>& params);

  sqlite3* db_;
  // The last bound statement, kept for callers that run one text many times
  // (rows inserted one by one pay SQLite's parser once).
  sqlite3_stmt* kept_;
  std::string keptSql_;
  ZNSqliteData grid_;
  char path_[kMaxPath];
};

}  // namespace ZnLib

#endif  // COMMON_FOUNDATION_ZN_SQLITE_H_
