#ifndef SRC_CLASSROOM_RESULT_FORM_H_
#define SRC_CLASSROOM_RESULT_FORM_H_

#include <map>
#include <string>
#include <vector>

namespace ZnLib {

// Reading a student's result as the local server keeps it: the web API's
// address, "?", then the form fields the student posted.

// Fields of a form-encoded text: pieces between "&", each split at "=";
// a piece of fewer than two parts names nothing and the first of two equal
// names counts.
std::map<std::wstring, std::wstring> FormFields(const std::wstring& text);
std::wstring FieldOf(const std::map<std::wstring, std::wstring>& fields, const wchar_t* name);
// The value of the field "result": everything behind "result=" up to the
// next "&", so a value holding "=" is read whole.
std::wstring ResultValue(const std::wstring& fields);
// The file references of a result value "n:GUID|n:GUID|...": the second part
// of every item with at least two; empty ones are left out.
std::vector<std::wstring> FileReferences(const std::wstring& value);
// The form fields of a result text: what follows its first "?".
std::wstring FieldsOf(const std::wstring& result);
// What names a result among those remembered: the digest of its text.
std::wstring DigestOf(const std::wstring& text);
// What names whose result a text is: the digest of its school, classroom,
// paper and student ids; results with the same ids are forwarded in the
// order they came. The ids are whatever a student sends, up to a result's
// size: the record of each student's result forwarded last holds their
// digest, or a machine sending results under ids of a megabyte would fill it.
std::wstring StudentOf(const std::wstring& text);

}  // namespace ZnLib

#endif  // SRC_CLASSROOM_RESULT_FORM_H_
