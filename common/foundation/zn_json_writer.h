#ifndef COMMON_FOUNDATION_ZN_JSON_WRITER_H_
#define COMMON_FOUNDATION_ZN_JSON_WRITER_H_

#include <string>

#include "common/foundation/zn_export.h"
#include "common/foundation/zn_json_value.h"

namespace ZnLib {

class ZN_API IJsonParseWriter {
 public:
  virtual ~IJsonParseWriter() {}
  virtual std::string Write(IJonParseValue& value) = 0;
};

// Compact JSON text of a node, ending with "\n": no blanks, object members in
// key order. String bytes from 0x80 up are written as they are, so UTF-8
// (and ANSI text made from wide strings) comes out unchanged.
class ZN_API ZNJsonWriter : public IJsonParseWriter {
 public:
  // Only ZNJsonValue can be written: gives "".
  std::string Write(IJonParseValue& value) override;
  virtual std::string Write(const ZNJsonValue& value);
};

}  // namespace ZnLib

#endif  // COMMON_FOUNDATION_ZN_JSON_WRITER_H_
