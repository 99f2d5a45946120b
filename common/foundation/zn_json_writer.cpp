/*
 * Turns a JSON tree into compact text by walking it depth first and appending to one shared
 * string. Write hands the node behind the handle to the recursive WriteCompact and adds the final
 * newline once, so nested values carry none.
 */
#include "common/foundation/zn_json_writer.h"

#include <json/value.h>
#include <json/writer.h>

#include "common/foundation/internal/zn_json_kinds.h"

namespace ZnLib {

namespace {

// Appends without clearing out, which lets the recursive calls continue the same text. Recursion
// is as deep as the tree is nested.
void WriteCompact(const Json::Value& v, std::string& out) {
  switch (v.type()) {
    case Json::nullValue:
      out += "null";
      break;
    case Json::intValue:
      out += Json::valueToString(v.asLargestInt());
      break;
    case Json::uintValue:
      out += Json::valueToString(v.asLargestUInt());
      break;
    case Json::realValue:
      // Whole reals keep a fraction, as in 4294967290.0, so they read back as reals.
      out += Json::valueToString(v.asDouble());
      break;
    case Json::stringValue:
      out += internal::QuoteJsonString(v);
      break;
    case Json::booleanValue:
      out += v.asBool() ? "true" : "false";
      break;
    case Json::arrayValue: {
      out += '[';
      const Json::ArrayIndex size = v.size();
      for (Json::ArrayIndex i = 0; i < size; ++i) {
        if (i > 0) out += ',';
        WriteCompact(v[i], out);
      }
      out += ']';
      break;
    }
    case Json::objectValue: {
      out += '{';
      for (Json::Value::const_iterator it = v.begin(); it != v.end(); ++it) {
        if (it != v.begin()) out += ',';
        out += internal::QuoteJson(it.name());
        out += ':';
        WriteCompact(*it, out);
      }
      out += '}';
      break;
    }
  }
}

}  // namespace

std::string ZNJsonWriter::Write(IJonParseValue& value) { return std::string(); }

std::string ZNJsonWriter::Write(const ZNJsonValue& value) {
  std::string out;
  WriteCompact(value.GetObjectReference(), out);
  out += '\n';
  return out;
}

}  // namespace ZnLib
