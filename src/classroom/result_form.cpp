#include "src/classroom/result_form.h"

#include "common/foundation/zn_md5_utils.h"
#include "common/foundation/zn_string_convert.h"
#include "common/foundation/zn_string_token.h"

namespace ZnLib {

// Fields of a form-encoded text: pieces between "&", each split at "=";
// a piece of fewer than two parts names nothing and the first of two equal
// names counts.
std::map<std::wstring, std::wstring> FormFields(const std::wstring& text) {
  std::map<std::wstring, std::wstring> fields;
  std::vector<std::wstring> pieces;
  ZNStringToken::StringToArray(text, L'&', pieces);
  for (const std::wstring& piece : pieces) {
    std::vector<std::wstring> parts;
    ZNStringToken::StringToArray(piece, L'=', parts);
    if (parts.size() >= 2) fields.emplace(parts[0], parts[1]);
  }
  return fields;
}

std::wstring FieldOf(const std::map<std::wstring, std::wstring>& fields, const wchar_t* name) {
  auto it = fields.find(name);
  return it == fields.end() ? std::wstring() : it->second;
}

// The value of the field "result": everything behind "result=" up to the
// next "&", so a value holding "=" is read whole.
std::wstring ResultValue(const std::wstring& fields) {
  size_t start = 0;
  while (start <= fields.size()) {
    size_t end = fields.find(L'&', start);
    if (end == std::wstring::npos) end = fields.size();
    if (fields.compare(start, 7, L"result=") == 0 && end - start >= 7) {
      return fields.substr(start + 7, end - start - 7);
    }
    start = end + 1;
  }
  return std::wstring();
}

// The file references of a result value "n:GUID|n:GUID|...": the second part
// of every item with at least two; empty ones are left out.
std::vector<std::wstring> FileReferences(const std::wstring& value) {
  std::vector<std::wstring> refs;
  std::vector<std::wstring> items;
  ZNStringToken::StringToArray(value, L'|', items);
  for (const std::wstring& item : items) {
    std::vector<std::wstring> parts;
    ZNStringToken::StringToArray(item, L':', parts);
    if (parts.size() >= 2 && !parts[1].empty()) refs.push_back(parts[1]);
  }
  return refs;
}

// What names a forwarded result among those remembered: the digest of its
// text, so that a class's results of up to a megabyte each are not kept.
std::wstring DigestOf(const std::wstring& text) {
  return ZNMD5Utils::CalcuteMD5String(ZNStringConvert::ToUtf8(text));
}

// The form fields of a result text: what follows its first "?".
std::wstring FieldsOf(const std::wstring& result) {
  size_t question = result.find(L'?');
  return question == std::wstring::npos ? std::wstring() : result.substr(question + 1);
}

// What names whose result a text is: the digest of its ids; results with
// the same ids are forwarded in the order they came. The ids are whatever a
// student sends, up to a result's size: the record of each student's result
// forwarded last (kept in memory and in user.db) holds their digest, or a
// machine sending results under ids of a megabyte would fill both.
std::wstring StudentOf(const std::wstring& text) {
  const std::map<std::wstring, std::wstring> form = FormFields(FieldsOf(text));
  std::wstring key;
  for (const wchar_t* name : {L"school_id", L"classroom_id", L"paper_id", L"student_id"}) {
    key += FieldOf(form, name);
    key += L'&';
  }
  return DigestOf(key);
}

}  // namespace ZnLib
