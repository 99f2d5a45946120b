#ifndef COMMON_FOUNDATION_ZN_REG_FILE_PARSER_H_
#define COMMON_FOUNDATION_ZN_REG_FILE_PARSER_H_

#include "common/foundation/zn_export.h"
#include "common/foundation/zn_reg_file_observer.h"
#include "common/foundation/zn_result_processor.h"

namespace ZnLib {

// The line scanner of .reg text (the header already removed). Lines end with
// LF or CR LF. A line that starts with "[" is a key line: the text up to its
// last "]" (trailing blanks ignored) is the key, and a key line without that
// "]" is reported as an empty key, which no root can place. Other lines are
// split at their first "=" outside double quotes (a backslash inside quotes
// escapes the next character); lines without one, and comment lines starting
// with ";" or "#", are skipped. A hex or dword list whose line ends with a
// backslash continues over the following lines that hold only list
// characters.
//
// The observer is not owned and must outlive the parser, which serves one
// Parse. Throws std::runtime_error "Value data not found for founded value
// name" when names and data do not come in pairs.
class ZN_API ZNRegFileParser : public ZNResultProcessor {
 public:
  explicit ZNRegFileParser(ZNRegFileObserver* observer);

  ZNRegFileParser(const ZNRegFileParser&) = delete;
  ZNRegFileParser& operator=(const ZNRegFileParser&) = delete;

  // `text` is NUL terminated. Always true; errors are thrown.
  bool Parse(const wchar_t* text);

  void OnKeyFound(const wchar_t* begin, const wchar_t* end) override;
  void OnValueNameFound(const wchar_t* begin, const wchar_t* end) override;
  void OnValueDataFound(const wchar_t* begin, const wchar_t* end) override;

 private:
  void CheckVNameProcessed(bool expected) const;

  const wchar_t* m_nameBegin;
  const wchar_t* m_nameEnd;
  ZNRegFileObserver* m_observer;
  bool m_nameProcessed;
};

}  // namespace ZnLib

#endif  // COMMON_FOUNDATION_ZN_REG_FILE_PARSER_H_
