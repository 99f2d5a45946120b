#include "common/foundation/zn_json_reader.h"

#include <exception>

#include <json/reader.h>

#include "common/foundation/internal/zn_json_kinds.h"

// Json::Reader is the parser whose behaviour (comments kept on values, any
// root) the system's replies were read with; jsoncpp marks it deprecated.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace ZnLib {

ZNJsonReader::ZNJsonReader() : reader_(new Json::Reader()) {}

ZNJsonReader::~ZNJsonReader() { delete reader_; }

bool ZNJsonReader::Parse(const char* begin, const char* end, IJonParseValue& value,
                         bool collectComments) {
  return false;
}

bool ZNJsonReader::Parse(const std::string& text, IJonParseValue& value, bool collectComments) {
  return false;
}

bool ZNJsonReader::Parse(const char* begin, const char* end, ZNJsonValue& value,
                         bool collectComments) {
  if (begin == nullptr || end == nullptr || end < begin) return false;
  Json::Value& node = value.GetObjectReference();
  bool parsed = false;
  try {
    parsed = reader_->parse(begin, end, node, collectComments);
  } catch (const std::exception&) {
    // Nesting deeper than the parser's limit.
    parsed = false;
  }
  internal::NormaliseParsedNumbers(node);
  return parsed;
}

bool ZNJsonReader::Parse(const std::string& text, ZNJsonValue& value, bool collectComments) {
  return Parse(text.data(), text.data() + text.size(), value, collectComments);
}

}  // namespace ZnLib
