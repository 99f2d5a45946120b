#ifndef COMMON_FOUNDATION_ZN_STRING_TOKEN_H_
#define COMMON_FOUNDATION_ZN_STRING_TOKEN_H_

#include <map>
#include <string>
#include <vector>

#include "common/foundation/zn_export.h"

namespace ZnLib {

// Splits wide texts into pieces and reads two tiny record syntaxes: a flat
// object of string values (the classroom UDP payloads) and a line of
// key=value pairs. None of these fail on malformed text; they read what their
// rules give. Only SplitLine clears its output; the others append to it.
class ZN_API ZNStringToken {
 public:
  // 'a,,b' gives 'a', '', 'b'; a trailing separator adds no empty piece.
  static void StringToArray(const std::wstring& text, wchar_t separator,
                            std::vector<std::wstring>& pieces);
  // Only the non-empty runs between any of the delimiter characters.
  static void StringToken(const std::wstring& text, const std::wstring& delimiters,
                          std::vector<std::wstring>& pieces);
  // Blank-separated tokens; a token starting with a double quote runs to the
  // next unescaped quote, quotes kept.
  static void SplitLine(const std::wstring& text, std::vector<std::wstring>& tokens);
  // Double quotes protect separators and are dropped.
  static void StringToFileNameArray(const std::wstring& text, std::vector<std::wstring>& names,
                                    wchar_t separator, bool trim);
  static std::wstring FileNameArrayToString(const std::vector<std::wstring>& names);

  // Not a JSON parser, on purpose: classroom peers rely on exactly this.
  // Splits at every comma (quotes do not protect it), then at the first
  // colon, trims blanks and one pair of quotes; no nesting, no escapes.
  // False, map untouched, when nothing is left after trimming " \r\t\n{}".
  static bool ParseSimpleJsonArray(std::wstring text,
                                   std::map<std::wstring, std::wstring>& values);
  static bool QuickFindJsonValue(const std::wstring& text, const std::wstring& key,
                                 std::wstring& value);
  // Blank-separated key=value pairs; a value enclosed in one of `quotes` may
  // hold blanks. True when the map holds any entry afterwards.
  static bool ParseSimpleKeyValueLine(std::wstring text, const wchar_t* quotes,
                                      std::map<std::wstring, std::wstring>& values);
};

}  // namespace ZnLib

#endif  // COMMON_FOUNDATION_ZN_STRING_TOKEN_H_
