#ifndef SRC_WEBAPI_INTERNAL_QV_JSON_MEMBER_H_
#define SRC_WEBAPI_INTERNAL_QV_JSON_MEMBER_H_

#include <string>

#include "common/foundation/zn_json_reader.h"
#include "common/foundation/zn_json_value.h"
#include "common/foundation/zn_string_convert.h"

// How the web API's reply parsers read members: a member counts only when it
// is present with the expected JSON kind, and a member that does not count
// leaves the output as it was.
namespace ZnLib {
namespace internal {

// Parses the reply; true when its root is an object.
inline bool ParseRoot(const std::string& reply, ZNJsonValue& root) {
  ZNJsonReader reader;
  return reader.Parse(reply, root, false) && root.Type() == ZNJsonValue::kObject;
}

// True, with a copy of the member, when obj holds name with the kind.
// (IsObject and IsArray also accept null, so kinds are compared exactly.)
inline bool Member(const ZNJsonValue& obj, const char* name, ZNJsonValue::ZNJsonValueType kind,
                   ZNJsonValue& member) {
  if (!obj.IsMember(name)) return false;
  member = obj[name];
  return member.Type() == kind;
}

inline bool ReadInt(const ZNJsonValue& obj, const char* name, int& out) {
  ZNJsonValue member;
  if (!Member(obj, name, ZNJsonValue::kInt, member)) return false;
  out = member.AsInt();
  return true;
}

// A free text (names, messages, question texts): the bytes read as UTF-8.
inline bool ReadUtf8(const ZNJsonValue& obj, const char* name, std::wstring& out) {
  ZNJsonValue member;
  if (!Member(obj, name, ZNJsonValue::kString, member)) return false;
  out = ZNStringConvert::Utf8ToZNString(member.AsString().c_str());
  return true;
}

// An identifier, a number sent as text or an address: the bytes read in the
// ANSI code page.
inline bool ReadAnsi(const ZNJsonValue& obj, const char* name, std::wstring& out) {
  ZNJsonValue member;
  if (!Member(obj, name, ZNJsonValue::kString, member)) return false;
  out = member.AsUIString();
  return true;
}

}  // namespace internal
}  // namespace ZnLib

#endif  // SRC_WEBAPI_INTERNAL_QV_JSON_MEMBER_H_
