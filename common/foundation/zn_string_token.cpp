/*
 * Cuts wide strings into tokens and file names, joins file names again, and reads flat JSON-like
 * objects and key=value lines. The splitters go over the text once, collecting a current piece and
 * pushing it at a boundary. ParseSimpleJsonArray builds on StringToArray and the trimming and
 * unquoting helpers of ZNStringUtils, and QuickFindJsonValue builds on ParseSimpleJsonArray. No
 * state outlives a call: results go to the caller's container or the return value.
 */
#include "common/foundation/zn_string_token.h"

#include <wchar.h>

#include "common/foundation/zn_string_utils.h"

namespace ZnLib {

namespace {

const wchar_t kWhiteSpace[] = L" \r\t\n";

}  // namespace

void ZNStringToken::StringToArray(const std::wstring& text, wchar_t separator,
                                  std::vector<std::wstring>& pieces) {
  std::wstring piece;
  for (wchar_t ch : text) {
    if (ch == separator) {
      pieces.push_back(piece);
      piece.clear();
    } else {
      piece += ch;
    }
  }
  // The last piece has no separator behind it to push it. In 'a,b,' the final comma has already
  // pushed 'b', so nothing more is added.
  if (!text.empty() && text.back() != separator) pieces.push_back(piece);
}

void ZNStringToken::StringToken(const std::wstring& text, const std::wstring& delimiters,
                                std::vector<std::wstring>& pieces) {
  std::wstring run;
  for (wchar_t ch : text) {
    if (delimiters.find(ch) != std::wstring::npos) {
      if (!run.empty()) pieces.push_back(run);
      run.clear();
    } else {
      run += ch;
    }
  }
  if (!run.empty()) pieces.push_back(run);
}

void ZNStringToken::SplitLine(const std::wstring& text, std::vector<std::wstring>& tokens) {
  tokens.clear();
  std::wstring token;
  bool inToken = false;
  bool quoted = false;
  for (std::wstring::size_type i = 0; i < text.size(); ++i) {
    const wchar_t ch = text[i];
    if (!inToken) {
      if (ch == L' ') continue;
      inToken = true;
      quoted = ch == L'"';
      token.assign(1, ch);
    } else if (!quoted) {
      if (ch == L' ') {
        tokens.push_back(token);
        inToken = false;
      } else {
        token += ch;
      }
    } else {
      // The opening quote was taken in an earlier pass, so i is at least 1 here and text[i - 1]
      // exists.
      token += ch;
      // A quote after a backslash is part of the token, not its end.
      if (ch == L'"' && text[i - 1] != L'\\') {
        tokens.push_back(token);
        inToken = false;
      }
    }
  }
  if (inToken) tokens.push_back(token);
}

void ZNStringToken::StringToFileNameArray(const std::wstring& text,
                                          std::vector<std::wstring>& names, wchar_t separator,
                                          bool trim) {
  bool inQuotes = false;
  std::wstring name;
  for (wchar_t ch : text) {
    if (ch == L'"') {
      inQuotes = !inQuotes;
    } else if (ch == separator && !inQuotes) {
      if (trim) ZNStringUtils::Trim(name, kWhiteSpace);
      if (!name.empty()) names.push_back(name);
      name.clear();
    } else {
      name += ch;
    }
  }
  // Tells empty text, which holds no names, from text that ends in a separator. The last name is
  // pushed even when empty, while empty names before it are dropped: 'a;;b;' split at ';' gives
  // 'a', 'b', ''.
  if (text.empty()) return;
  if (trim) ZNStringUtils::Trim(name, kWhiteSpace);
  names.push_back(name);
}

// StringToFileNameArray with a blank as separator reads this list back, as long as no name is
// empty or holds a quote: empty names are skipped and inner quotes are not escaped.
std::wstring ZNStringToken::FileNameArrayToString(const std::vector<std::wstring>& names) {
  std::wstring text;
  for (const std::wstring& name : names) {
    if (name.empty()) continue;
    if (!text.empty()) text += L' ';
    text += L'"';
    text += name;
    text += L'"';
  }
  return text;
}

bool ZNStringToken::ParseSimpleJsonArray(std::wstring text,
                                         std::map<std::wstring, std::wstring>& values) {
  ZNStringUtils::Trim(text, L" \r\t\n{}");
  if (text.empty()) return false;
  std::vector<std::wstring> pieces;
  StringToArray(text, L',', pieces);
  for (const std::wstring& piece : pieces) {
    const std::wstring::size_type colon = piece.find(L':');
    std::wstring key = piece.substr(0, colon);
    std::wstring value = colon == std::wstring::npos ? std::wstring() : piece.substr(colon + 1);
    // Blanks must go first because RemoveQuote looks only at the outermost characters.
    ZNStringUtils::Trim(key, L" ");
    ZNStringUtils::RemoveQuote(key);
    ZNStringUtils::Trim(value, L" ");
    ZNStringUtils::RemoveQuote(value);
    values[key] = value;
  }
  return true;
}

bool ZNStringToken::QuickFindJsonValue(const std::wstring& text, const std::wstring& key,
                                       std::wstring& value) {
  std::map<std::wstring, std::wstring> values;
  if (!ParseSimpleJsonArray(text, values)) return false;
  const auto found = values.find(key);
  if (found == values.end()) return false;
  value = found->second;
  return true;
}

bool ZNStringToken::ParseSimpleKeyValueLine(std::wstring text, const wchar_t* quotes,
                                            std::map<std::wstring, std::wstring>& values) {
  if (quotes == nullptr) quotes = L"";
  // Each round cuts one pair off the front of text, which is the function's own copy. For 'a=1
  // b="x y"' the first round stores '1' under 'a' and leaves 'b="x y"', and the second stores 'x
  // y' under 'b'.
  for (;;) {
    ZNStringUtils::TrimLeft(text, kWhiteSpace);
    const std::wstring::size_type equals = text.find(L'=');
    if (equals == std::wstring::npos) break;
    const std::wstring key = text.substr(0, equals);
    text.erase(0, equals + 1);
    ZNStringUtils::TrimLeft(text, kWhiteSpace);
    if (text.empty()) {
      values[key].clear();
      break;
    }
    // wcschr also finds the terminator of its set, so a NUL in the text is ruled out first or it
    // would count as a quote.
    const bool quoted = text[0] != L'\0' && wcschr(quotes, text[0]) != nullptr;
    const std::wstring::size_type end =
        quoted ? text.find_first_of(quotes, 1) : text.find(L' ');
    // An unclosed quote or the last bare value takes the rest of the text, an opening quote
    // included.
    if (end == std::wstring::npos) {
      values[key] = text;
      break;
    }
    const std::wstring::size_type begin = quoted ? 1 : 0;
    values[key] = text.substr(begin, end - begin);
    text.erase(0, end + 1);
  }
  return !values.empty();
}

}  // namespace ZnLib
