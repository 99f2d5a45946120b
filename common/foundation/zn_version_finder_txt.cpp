/*
 * Reads a version out of a text file: one line chosen by index, then optionally a piece of it
 * chosen by a small JSON format. BuildFinder collects the parameters from an XML description.
 * GetVersion loads the file, cuts it into lines and hands the chosen one to ApplyFormat, which
 * passes it on to ApplyOffset or ApplySplit; both take their numbers through ReadNumber. A file
 * that does not load, a line that does not exist and a format that cannot be used all give an
 * empty text, so callers cannot tell these cases apart.
 */
#include "common/foundation/zn_version_finder_txt.h"

#include <climits>
#include <cmath>
#include <utility>
#include <vector>

#include <json/reader.h>
#include <json/value.h>

#include "common/foundation/internal/zn_version_finder_description.h"
#include "common/foundation/zn_string_convert.h"
#include "common/foundation/zn_string_token.h"
#include "common/foundation/zn_string_utils.h"
#include "common/foundation/zn_text_reader.h"

namespace ZnLib {

namespace {

// An empty line between two CRs is kept, so later lines keep their index, but nothing is added
// after a final line end: "a\r\nb\r\n" gives two lines, not three.
std::vector<std::wstring> SplitLines(const std::wstring& text) {
  std::vector<std::wstring> lines;
  std::wstring line;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == L'\r') {
      lines.push_back(line);
      line.clear();
      if (i + 1 < text.size() && text[i + 1] == L'\n') ++i;
    } else {
      line += text[i];
    }
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

// A member that is a number or a text holding one; 0 when missing. False for
// anything else and for numbers that do not fit.
bool ReadNumber(const Json::Value& object, const char* name, long long& out) {
  // Looking up a missing member of a const value gives a null value and adds nothing, so an absent
  // member and an explicit null both read as 0.
  const Json::Value& value = object[name];
  if (value.isNull()) {
    out = 0;
    return true;
  }
  if (value.isInt64()) {
    out = value.asInt64();
    return true;
  }
  if (value.isUInt64()) {  // beyond the signed range: past any line's end
    out = LLONG_MAX;
    return true;
  }
  if (value.isDouble()) {
    const double number = value.asDouble();
    if (!std::isfinite(number)) return false;
    // Casting a double outside the long long range is undefined, so values near and beyond the
    // limits of about 9.22e18 are clamped first. Others lose their fraction: 1.9 becomes 1.
    out = number >= 9.2e18    ? LLONG_MAX
          : number <= -9.2e18 ? LLONG_MIN
                              : static_cast<long long>(number);
    return true;
  }
  if (value.isString()) {
    const std::wstring text = ZNStringConvert::CharToZNString(value.asCString());
    out = ZNStringUtils::ConvertStringToInt64(text.c_str());
    return true;
  }
  return false;
}

std::wstring ApplyOffset(const Json::Value& format, const std::wstring& line) {
  long long begin = 0;
  long long count = 0;
  if (!ReadNumber(format, "begin", begin) || !ReadNumber(format, "count", count)) {
    return std::wstring();
  }
  if (begin < 0 || count < 0) return std::wstring();
  const unsigned long long length = line.size();
  if (static_cast<unsigned long long>(begin) >= length) return std::wstring();
  const size_t start = static_cast<size_t>(begin);
  // Comparing with length - start instead of adding start and count avoids overflow for a count of
  // LLONG_MAX, and the check above keeps the difference positive. For "Version=2.5.1", 13
  // characters, begin 8 leaves 5: a count of 3 gives "2.5", and 99 gives "2.5.1".
  if (count == 0 || static_cast<unsigned long long>(count) > length - start) {
    return line.substr(start);
  }
  return line.substr(start, static_cast<size_t>(count));
}

std::wstring ApplySplit(const Json::Value& format, const std::wstring& line) {
  const Json::Value& separator = format["char"];
  std::wstring separatorText;
  if (separator.isString()) separatorText = ZNStringConvert::CharToZNString(separator.asCString());
  // Without a usable separator the line comes back whole, and the index is not even looked at.
  if (separatorText.empty()) return line;
  long long index = 0;
  if (!ReadNumber(format, "index", index) || index < 0) return std::wstring();
  std::vector<std::wstring> pieces;
  ZNStringToken::StringToArray(line, separatorText[0], pieces);
  if (static_cast<unsigned long long>(index) >= pieces.size()) return std::wstring();
  return pieces[static_cast<size_t>(index)];
}

std::wstring ApplyFormat(const std::wstring& formatText, const std::wstring& line) {
  if (formatText.empty()) return line;
  std::wstring unescaped = formatText;
  // The quotes may arrive escaped with a backslash; they must be plain before the JSON parser sees
  // them.
  ZNStringUtils::Replace(unescaped, L"\\\"", L"\"");
  const std::string ansi = ZNStringConvert::ZNStringToZNStringA(unescaped);
  Json::Value format;
  Json::Reader reader;
  try {
    // Only an object can be asked for a named member below, so arrays and bare values are turned
    // away here.
    if (!reader.parse(ansi, format, false) || !format.isObject()) return std::wstring();
    const Json::Value& type = format["type"];
    if (!type.isString()) return std::wstring();
    const std::string name = type.asString();
    if (name == "offset") return ApplyOffset(format, line);
    if (name == "split") return ApplySplit(format, line);
  } catch (const std::exception&) {
    // jsoncpp throws on conversions it cannot make; the format is then unusable.
  }
  return std::wstring();
}

}  // namespace

ZNVersionFinderTxt::ZNVersionFinderTxt(std::wstring path, unsigned lineIndex,
                                       unsigned long long offset, const std::wstring& format)
    : IVersionFinder(std::move(path), L"Text"),
      m_lineIndex(lineIndex),
      m_offset(offset),
      m_format(format) {}

ZNVersionFinderTxt::~ZNVersionFinderTxt() = default;

std::wstring ZNVersionFinderTxt::GetVersion(std::wstring baseFolder) {
  if (baseFolder.empty()) return std::wstring();
  ZNTextReader reader(ResolvePath(baseFolder));
  if (!reader.LoadContent(false)) return std::wstring();
  const std::vector<std::wstring> lines = SplitLines(reader.GetFileContent());
  if (m_lineIndex >= lines.size()) return std::wstring();
  return ApplyFormat(m_format, lines[m_lineIndex]);
}

IVersionFinder* ZNVersionFinderTxt::BuildFinder(IXmlParse*& reader, void* element) {
  std::wstring path, format;
  unsigned lineIndex = 0;
  unsigned long long offset = 0;
  // Tells whether the last LN or OS element had a readable text. An OS alone is enough for a
  // finder, and the line index then stays 0.
  bool positionRead = false;
  internal::ForEachDescriptionParameter(
      reader, element, [&](const std::wstring& name, const std::wstring& text, bool textRead) {
        if (name == L"FP") {
          path = text;
        } else if (name == L"LN") {
          lineIndex = ZNStringUtils::ConvertStringToUInt32(text.c_str());
          positionRead = textRead;
        } else if (name == L"OS") {
          offset = ZNStringUtils::ConvertStringToUInt64(text.c_str());
          positionRead = textRead;
        } else if (name == L"FMT") {
          format = text;
        }
      });
  if (path.empty() || !positionRead) return nullptr;
  return new ZNVersionFinderTxt(path, lineIndex, offset, format);
}

}  // namespace ZnLib
