#ifndef COMMON_FOUNDATION_ZN_JSON_READER_H_
#define COMMON_FOUNDATION_ZN_JSON_READER_H_

#include <string>

#include "common/foundation/zn_export.h"
#include "common/foundation/zn_json_value.h"

namespace Json {
class Reader;
}

namespace ZnLib {

class ZN_API IJonParseReader {
 public:
  virtual ~IJonParseReader() {}
  virtual bool Parse(const char* begin, const char* end, IJonParseValue& value,
                     bool collectComments) = 0;
  virtual bool Parse(const std::string& text, IJonParseValue& value, bool collectComments) = 0;
};

// Parses UTF-8 JSON text into a ZNJsonValue: comments allowed (kept on the
// values when collectComments is set), a root of any kind accepted. Strings
// keep the bytes that were parsed; integer literals get the system's kinds
// (see ZNJsonValue).
class ZN_API ZNJsonReader : public IJonParseReader {
 public:
  ZNJsonReader();
  ~ZNJsonReader() override;
  ZNJsonReader(const ZNJsonReader&) = delete;
  ZNJsonReader& operator=(const ZNJsonReader&) = delete;

  // Only ZNJsonValue can be parsed into: these do nothing and return false.
  bool Parse(const char* begin, const char* end, IJonParseValue& value,
             bool collectComments) override;
  bool Parse(const std::string& text, IJonParseValue& value, bool collectComments) override;

  // Replaces value's node by the parsed value. False on a syntax error; the
  // node then holds what was parsed before the error.
  virtual bool Parse(const char* begin, const char* end, ZNJsonValue& value, bool collectComments);
  virtual bool Parse(const std::string& text, ZNJsonValue& value, bool collectComments);

 private:
  Json::Reader* reader_;
};

}  // namespace ZnLib

#endif  // COMMON_FOUNDATION_ZN_JSON_READER_H_
