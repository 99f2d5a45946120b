#ifndef COMMON_FOUNDATION_ZN_JSON_STYLED_WRITER_H_
#define COMMON_FOUNDATION_ZN_JSON_STYLED_WRITER_H_

#include <string>

#include "common/foundation/zn_export.h"
#include "common/foundation/zn_json_value.h"
#include "common/foundation/zn_json_writer.h"

namespace ZnLib {

// Indented JSON text of a node in jsoncpp's styled layout, ending with "\n":
// three blanks per level, "key" : value, short arrays of scalars on one line,
// comments kept by the reader written back. String bytes from 0x80 up are
// written as they are.
class ZN_API ZNJsonStyledWriter : public IJsonParseWriter {
 public:
  // Only ZNJsonValue can be written: gives "".
  std::string Write(IJonParseValue& value) override;
  virtual std::string Write(const ZNJsonValue& value);
};

}  // namespace ZnLib

#endif  // COMMON_FOUNDATION_ZN_JSON_STYLED_WRITER_H_
