#include "common/foundation/zn_sqlite.h"

#include <cstdint>
#include <cstring>
#include <utility>

#include "common/foundation/zn_sqlite_cipher.h"

namespace ZnLib {

namespace {

// Finalizes its statement when it goes.
class Statement {
 public:
  Statement() = default;
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  sqlite3_stmt** Out() { return &stmt_; }
  sqlite3_stmt* Get() const { return stmt_; }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

// Prepares the one statement of sql. False when the text holds no statement
// or more than one.
bool PrepareOne(sqlite3* db, const char* sql, Statement& statement) {
  const char* tail = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, statement.Out(), &tail) != SQLITE_OK) return false;
  if (statement.Get() == nullptr) return false;
  // Whatever follows may only be blanks and comments.
  while (tail != nullptr && *tail != '\0') {
    Statement extra;
    const char* next = nullptr;
    if (sqlite3_prepare_v2(db, tail, -1, extra.Out(), &next) != SQLITE_OK) return false;
    if (extra.Get() != nullptr) return false;
    if (next == tail) break;
    tail = next;
  }
  return true;
}

// Binds params to a prepared statement. False when the values don't fit.
bool Bind(sqlite3_stmt* stmt, const std::vector<ZNSqliteParam>& params) {
  if (sqlite3_bind_parameter_count(stmt) != static_cast<int>(params.size())) return false;
  for (size_t i = 0; i < params.size(); ++i) {
    const ZNSqliteParam& p = params[i];
    const int index = static_cast<int>(i) + 1;
    int rc = SQLITE_OK;
    switch (p.kind()) {
      case ZNSqliteParam::kNull:
        rc = sqlite3_bind_null(stmt, index);
        break;
      case ZNSqliteParam::kInteger:
        rc = sqlite3_bind_int64(stmt, index, p.integer());
        break;
      case ZNSqliteParam::kReal:
        rc = sqlite3_bind_double(stmt, index, p.real());
        break;
      case ZNSqliteParam::kText:
        rc = sqlite3_bind_text64(stmt, index, p.bytes().data(), p.bytes().size(), SQLITE_TRANSIENT,
                                 SQLITE_UTF8);
        break;
      case ZNSqliteParam::kBlob:
        rc = sqlite3_bind_blob64(stmt, index, p.bytes().data(), p.bytes().size(), SQLITE_TRANSIENT);
        break;
    }
    if (rc != SQLITE_OK) return false;
  }
  return true;
}

char* CopyCell(const char* text, size_t size) {
  char* cell = static_cast<char*>(sqlite3_malloc64(size + 1));
  if (cell == nullptr) return nullptr;
  if (size > 0) std::memcpy(cell, text, size);
  cell[size] = '\0';
  return cell;
}

// Owns the cells of a table being built until it is handed over in the
// layout of sqlite3_get_table, so that sqlite3_free_table releases it.
class TableBuilder {
 public:
  TableBuilder() = default;
  ~TableBuilder() {
    for (char* cell : cells_) sqlite3_free(cell);
  }
  TableBuilder(const TableBuilder&) = delete;
  TableBuilder& operator=(const TableBuilder&) = delete;

  // False when memory runs out.
  bool Add(const char* text, size_t size, bool isNull) {
    char* cell = nullptr;
    if (!isNull) {
      cell = CopyCell(text != nullptr ? text : "", text != nullptr ? size : 0);
      if (cell == nullptr) return false;
    }
    cells_.push_back(cell);
    return true;
  }

  // The table; null when memory runs out.
  char** Release() {
    const size_t count = cells_.size() + 1;
    char** block = static_cast<char**>(sqlite3_malloc64(sizeof(char*) * count));
    if (block == nullptr) return nullptr;
    // Slot 0, in front of the table, holds the slot count.
    block[0] = reinterpret_cast<char*>(static_cast<intptr_t>(count));
    for (size_t i = 0; i < cells_.size(); ++i) block[i + 1] = cells_[i];
    cells_.clear();
    return block + 1;
  }

 private:
  std::vector<char*> cells_;
};

// Puts the kept statement back to its start on every way out, so that it
// holds no transaction or lock between calls, and drops its values: SQLite
// keeps its own copy of each (a password, a whole recording) until they are
// cleared.
class ResetOnExit {
 public:
  explicit ResetOnExit(sqlite3_stmt* stmt) : stmt_(stmt) {}
  ~ResetOnExit() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
  ResetOnExit(const ResetOnExit&) = delete;
  ResetOnExit& operator=(const ResetOnExit&) = delete;

 private:
  sqlite3_stmt* stmt_;
};

}  // namespace

sqlite3_stmt* ZNSqlite::PrepareBound(const char* sql, const std::vector<ZNSqliteParam>& params) {
  if (kept_ == nullptr || keptSql_ != sql) {
    sqlite3_finalize(kept_);
    kept_ = nullptr;
    keptSql_.clear();
    Statement statement;
    if (!PrepareOne(db_, sql, statement)) return nullptr;
    std::swap(kept_, *statement.Out());
    keptSql_ = sql;
  }
  sqlite3_clear_bindings(kept_);
  if (Bind(kept_, params)) return kept_;
  // A bind that failed part-way holds the values bound before it.
  sqlite3_clear_bindings(kept_);
  return nullptr;
}

ZNSqlite::ZNSqlite() : db_(nullptr), kept_(nullptr) { std::memset(path_, 0, sizeof(path_)); }

ZNSqlite::ZNSqlite(const char* path) : ZNSqlite() { Open(path, nullptr, 0); }

ZNSqlite::~ZNSqlite() { Close(); }

int ZNSqlite::Open(const char* path, const char* key, int keyLength) {
  if (db_ != nullptr) Close();
  if (path == nullptr || strnlen(path, kMaxPath) >= static_cast<size_t>(kMaxPath)) return 1;
  std::strcpy(path_, path);

  int rc = sqlite3_open(path, &db_);
  if (rc != SQLITE_OK) {
    Close();
    return rc;
  }
  // A key that can't be attached must not leave a plain file behind that
  // reports itself as opened.
  rc = sqlite3_key(db_, key, keyLength);
  if (rc != SQLITE_OK) {
    Close();
    return rc;
  }
  return 0;
}

void ZNSqlite::Close() {
  grid_.Free();
  sqlite3_finalize(kept_);
  kept_ = nullptr;
  keptSql_.clear();
  if (db_ != nullptr) sqlite3_close_v2(db_);
  db_ = nullptr;
  std::memset(path_, 0, sizeof(path_));
}

void ZNSqlite::Free() { grid_.Free(); }

int ZNSqlite::ExecSQL(const char* sql) {
  if (db_ == nullptr || sql == nullptr) return -1;
  char* error = nullptr;
  const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &error);
  sqlite3_free(error);
  return rc == SQLITE_OK ? 0 : -1;
}

int ZNSqlite::ExecSQL(const char* sql, const std::vector<ZNSqliteParam>& params) {
  if (db_ == nullptr || sql == nullptr) return -1;
  sqlite3_stmt* stmt = PrepareBound(sql, params);
  if (stmt == nullptr) return -1;
  const ResetOnExit reset(stmt);
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
  }
  return rc == SQLITE_DONE ? 0 : -1;
}

int ZNSqlite::Query(ZNSqliteData& data, const char* sql) {
  if (db_ == nullptr || sql == nullptr) return -1;
  data.Free();
  char** table = nullptr;
  int rows = 0;
  int cols = 0;
  char* error = nullptr;
  const int rc = sqlite3_get_table(db_, sql, &table, &rows, &cols, &error);
  sqlite3_free(error);
  if (rc != SQLITE_OK) {
    if (table != nullptr) sqlite3_free_table(table);
    return -1;
  }
  data.Adopt(table, rows, cols);
  return rows;
}

int ZNSqlite::Query(ZNSqliteData& data, const char* sql, const std::vector<ZNSqliteParam>& params) {
  if (db_ == nullptr || sql == nullptr) return -1;
  data.Free();
  sqlite3_stmt* stmt = PrepareBound(sql, params);
  if (stmt == nullptr) return -1;
  const ResetOnExit reset(stmt);
  TableBuilder builder;
  int rows = 0;
  int cols = 0;
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    // As with sqlite3_get_table, column names come with the first row.
    if (rows == 0) {
      cols = sqlite3_column_count(stmt);
      for (int i = 0; i < cols; ++i) {
        const char* name = sqlite3_column_name(stmt, i);
        if (!builder.Add(name, name != nullptr ? std::strlen(name) : 0, false)) return -1;
      }
    }
    for (int i = 0; i < cols; ++i) {
      const bool isNull = sqlite3_column_type(stmt, i) == SQLITE_NULL;
      const char* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
      const size_t size = static_cast<size_t>(sqlite3_column_bytes(stmt, i));
      if (!isNull && text == nullptr) return -1;  // out of memory
      if (!builder.Add(text, size, isNull)) return -1;
    }
    ++rows;
  }
  if (rc != SQLITE_DONE) return -1;
  char** table = builder.Release();
  if (table == nullptr) return -1;
  data.Adopt(table, rows, cols);
  return rows;
}

int ZNSqlite::Query(const char* sql) {
  if (db_ == nullptr || sql == nullptr) return -1;
  return Query(grid_, sql);
}

int ZNSqlite::Query(const char* sql, const std::vector<ZNSqliteParam>& params) {
  if (db_ == nullptr || sql == nullptr) return -1;
  return Query(grid_, sql, params);
}

const char* ZNSqlite::Version() { return "3.8.8.3"; }

}  // namespace ZnLib
