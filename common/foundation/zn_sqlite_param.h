#ifndef COMMON_FOUNDATION_ZN_SQLITE_PARAM_H_
#define COMMON_FOUNDATION_ZN_SQLITE_PARAM_H_

#include <cstddef>
#include <string>

#include "common/foundation/zn_export.h"

namespace ZnLib {

// One value bound to a parameter (?, ?NNN, :name) of a statement, apart from
// the SQL text: quotes, NUL bytes and anything else in it stay data. Texts are
// UTF-8 bytes.
//
//   db.ExecSQL("insert into User(UserName, Password) values(?, ?)", {name, password});
class ZN_API ZNSqliteParam {
 public:
  enum Kind { kNull, kInteger, kReal, kText, kBlob };

  // SQL NULL.
  ZNSqliteParam();
  ZNSqliteParam(int value);
  ZNSqliteParam(unsigned int value);
  ZNSqliteParam(long long value);
  ZNSqliteParam(double value);
  // The text up to its NUL; a null pointer is SQL NULL.
  ZNSqliteParam(const char* text);
  // Every byte of the string, NULs included.
  ZNSqliteParam(const std::string& text);
  static ZNSqliteParam Blob(const void* data, size_t size);

  Kind kind() const { return kind_; }
  long long integer() const { return integer_; }
  double real() const { return real_; }
  // The text or blob bytes.
  const std::string& bytes() const { return bytes_; }

 private:
  Kind kind_;
  long long integer_;
  double real_;
  std::string bytes_;
};

}  // namespace ZnLib

#endif  // COMMON_FOUNDATION_ZN_SQLITE_PARAM_H_
