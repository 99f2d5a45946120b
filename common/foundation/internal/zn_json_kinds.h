#ifndef COMMON_FOUNDATION_INTERNAL_ZN_JSON_KINDS_H_
#define COMMON_FOUNDATION_INTERNAL_ZN_JSON_KINDS_H_

// How the JSON layer sees jsoncpp's values. jsoncpp keeps 64-bit integers;
// the system's kinds are the 32-bit ones that its stored replies were read
// with, so integers outside them count as reals.

#include <cstdint>
#include <string>

#include <json/value.h>

namespace ZnLib {
namespace internal {

enum JsonKind {
  kJsonNull = 0,
  kJsonInt = 1,
  kJsonUInt = 2,
  kJsonReal = 3,
  kJsonString = 4,
  kJsonBool = 5,
  kJsonArray = 6,
  kJsonObject = 7,
};

inline JsonKind KindOf(const Json::Value& v) {
  switch (v.type()) {
    case Json::nullValue:
      return kJsonNull;
    case Json::intValue: {
      const Json::LargestInt x = v.asLargestInt();
      return x >= INT32_MIN && x <= INT32_MAX ? kJsonInt : kJsonReal;
    }
    case Json::uintValue:
      return v.asLargestUInt() <= UINT32_MAX ? kJsonUInt : kJsonReal;
    case Json::realValue:
      return kJsonReal;
    case Json::stringValue:
      return kJsonString;
    case Json::booleanValue:
      return kJsonBool;
    case Json::arrayValue:
      return kJsonArray;
    case Json::objectValue:
      return kJsonObject;
  }
  return kJsonNull;
}

// The number of an int, uint or real value as a double.
inline double NumberOf(const Json::Value& v) {
  switch (v.type()) {
    case Json::intValue:
      return static_cast<double>(v.asLargestInt());
    case Json::uintValue:
      return static_cast<double>(v.asLargestUInt());
    case Json::realValue:
      return v.asDouble();
    default:
      return 0;
  }
}

// Retypes the integers of a freshly parsed tree by the reader rule the stored
// replies were read with: an integer literal whose digits reach 429496729
// (214748364 when negative) before a further digit is a real, so
// non-negative literals from 4294967290 and negative ones from -2147483640
// on are reals; non-negative ones above 2147483647 are uint. Comments stay.
inline void NormaliseParsedNumbers(Json::Value& v) {
  switch (v.type()) {
    case Json::intValue: {
      const Json::LargestInt x = v.asLargestInt();
      if (x <= -2147483640LL || x >= 4294967290LL) {
        Json::Value real(static_cast<double>(x));
        v.swapPayload(real);
      } else if (x > INT32_MAX) {
        Json::Value uint(static_cast<Json::UInt>(x));
        v.swapPayload(uint);
      }
      break;
    }
    case Json::uintValue: {
      const Json::LargestUInt x = v.asLargestUInt();
      if (x >= 4294967290ULL) {
        Json::Value real(static_cast<double>(x));
        v.swapPayload(real);
      } else if (x <= INT32_MAX) {
        Json::Value integer(static_cast<Json::Int>(x));
        v.swapPayload(integer);
      }
      break;
    }
    case Json::arrayValue:
    case Json::objectValue:
      for (Json::Value::iterator it = v.begin(); it != v.end(); ++it) NormaliseParsedNumbers(*it);
      break;
    default:
      break;
  }
}

// A JSON string literal of the bytes. Bytes from 0x80 up pass through as
// they are (texts are UTF-8, or ANSI where a caller built them from wide
// text); only quotes, backslashes and control characters are escaped.
inline std::string QuoteJson(const char* begin, const char* end) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(static_cast<size_t>(end - begin) + 2);
  out += '"';
  for (const char* c = begin; c != end; ++c) {
    const unsigned char b = static_cast<unsigned char>(*c);
    switch (b) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (b < 0x20) {
          out += "\\u00";
          out += kHex[b >> 4];
          out += kHex[b & 0x0F];
        } else {
          out += static_cast<char>(b);
        }
        break;
    }
  }
  out += '"';
  return out;
}

inline std::string QuoteJson(const std::string& bytes) {
  return QuoteJson(bytes.data(), bytes.data() + bytes.size());
}

inline std::string QuoteJsonString(const Json::Value& v) {
  const char* begin = nullptr;
  const char* end = nullptr;
  if (!v.getString(&begin, &end)) return "\"\"";
  return QuoteJson(begin, end);
}

}  // namespace internal
}  // namespace ZnLib

#endif  // COMMON_FOUNDATION_INTERNAL_ZN_JSON_KINDS_H_
