/*
 * Each constructor fixes the kind and fills the one member that carries the value; the other
 * numbers stay 0 and the bytes empty.
 */
#include "common/foundation/zn_sqlite_param.h"

namespace ZnLib {

ZNSqliteParam::ZNSqliteParam() : kind_(kNull), integer_(0), real_(0) {}

ZNSqliteParam::ZNSqliteParam(int value) : kind_(kInteger), integer_(value), real_(0) {}

ZNSqliteParam::ZNSqliteParam(unsigned int value) : kind_(kInteger), integer_(value), real_(0) {}

ZNSqliteParam::ZNSqliteParam(long long value) : kind_(kInteger), integer_(value), real_(0) {}

ZNSqliteParam::ZNSqliteParam(double value) : kind_(kReal), integer_(0), real_(value) {}

ZNSqliteParam::ZNSqliteParam(const char* text)
    : kind_(text != nullptr ? kText : kNull), integer_(0), real_(0) {
  if (text != nullptr) bytes_ = text;
}

ZNSqliteParam::ZNSqliteParam(const std::string& text)
    : kind_(kText), integer_(0), real_(0), bytes_(text) {}

ZNSqliteParam ZNSqliteParam::Blob(const void* data, size_t size) {
  ZNSqliteParam param;
  param.kind_ = kBlob;
  // An empty blob stays kBlob with no bytes instead of turning into kNull, and data may then be
  // null because it is not read.
  if (size > 0) param.bytes_.assign(static_cast<const char*>(data), size);
  return param;
}

}  // namespace ZnLib
