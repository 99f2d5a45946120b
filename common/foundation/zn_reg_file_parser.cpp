#include "common/foundation/zn_reg_file_parser.h"

#include <stdexcept>

namespace ZnLib {

namespace {

bool IsBlank(wchar_t ch) { return ch == L' ' || ch == L'\t'; }

struct Line {
  const wchar_t* begin;  // first character that is not a blank
  const wchar_t* end;    // behind the last character that is not a blank
  const wchar_t* next;   // start of the following line, or the text's NUL
};

Line ReadLine(const wchar_t* p) {
  Line line;
  const wchar_t* end = p;
  while (*end != L'\0' && *end != L'\n') ++end;
  line.next = *end == L'\n' ? end + 1 : end;
  if (end > p && end[-1] == L'\r') --end;
  while (p < end && IsBlank(*p)) ++p;
  while (end > p && IsBlank(end[-1])) --end;
  line.begin = p;
  line.end = end;
  return line;
}

bool StartsWith(const wchar_t* begin, const wchar_t* end, const wchar_t* prefix) {
  for (; *prefix != L'\0'; ++prefix, ++begin) {
    if (begin == end || *begin != *prefix) return false;
  }
  return true;
}

// Only these characters make up the continued lines of a hex list; any other
// line ends the list, so that a cut list never swallows a key line.
bool IsListLine(const Line& line) {
  if (line.begin == line.end) return false;
  for (const wchar_t* p = line.begin; p < line.end; ++p) {
    const wchar_t ch = *p;
    const bool hex = (ch >= L'0' && ch <= L'9') || (ch >= L'a' && ch <= L'f') || (ch >= L'A' && ch <= L'F');
    if (!hex && ch != L',' && ch != L'\\' && !IsBlank(ch)) return false;
  }
  return true;
}

const wchar_t* FindSplittingEquals(const wchar_t* begin, const wchar_t* end) {
  bool quoted = false;
  for (const wchar_t* p = begin; p < end; ++p) {
    if (quoted && *p == L'\\') {
      ++p;  // an escaped character, "\"" and "\\" alike
      continue;
    }
    if (*p == L'"') {
      quoted = !quoted;
    } else if (*p == L'=' && !quoted) {
      return p;
    }
  }
  return nullptr;
}

}  // namespace

ZNRegFileParser::ZNRegFileParser(ZNRegFileObserver* observer)
    : m_nameBegin(nullptr), m_nameEnd(nullptr), m_observer(observer), m_nameProcessed(true) {}

bool ZNRegFileParser::Parse(const wchar_t* text) {
  if (text == nullptr) return true;
  const wchar_t* p = text;
  while (*p != L'\0') {
    const Line line = ReadLine(p);
    p = line.next;
    if (line.begin == line.end || *line.begin == L';' || *line.begin == L'#') continue;
    if (*line.begin == L'[') {
      if (line.end - line.begin >= 2 && line.end[-1] == L']') {
        OnKeyFound(line.begin + 1, line.end - 1);
      } else {
        OnKeyFound(line.begin, line.begin);
      }
      continue;
    }
    const wchar_t* equals = FindSplittingEquals(line.begin, line.end);
    if (equals == nullptr) continue;
    OnValueNameFound(line.begin, equals);
    const wchar_t* dataBegin = equals + 1;
    const wchar_t* dataEnd = line.end;
    // Only a list continues: a quoted text that ends with a backslash (a
    // folder path) is complete on its line.
    if ((StartsWith(dataBegin, line.end, L"hex") || StartsWith(dataBegin, line.end, L"dword")) &&
        line.end[-1] == L'\\') {
      while (*p != L'\0') {
        const Line more = ReadLine(p);
        if (!IsListLine(more)) break;
        dataEnd = more.end;
        p = more.next;
        if (more.end[-1] != L'\\') break;
      }
    }
    OnValueDataFound(dataBegin, dataEnd);
  }
  return true;
}

void ZNRegFileParser::CheckVNameProcessed(bool expected) const {
  if (m_nameProcessed != expected) {
    throw std::runtime_error("Value data not found for founded value name");
  }
}

void ZNRegFileParser::OnKeyFound(const wchar_t* begin, const wchar_t* end) {
  CheckVNameProcessed(true);
  if (m_observer != nullptr) m_observer->OnKeyFound(begin, end);
}

void ZNRegFileParser::OnValueNameFound(const wchar_t* begin, const wchar_t* end) {
  CheckVNameProcessed(true);
  m_nameBegin = begin;
  m_nameEnd = end;
  m_nameProcessed = false;
}

void ZNRegFileParser::OnValueDataFound(const wchar_t* begin, const wchar_t* end) {
  CheckVNameProcessed(false);
  m_nameProcessed = true;
  if (m_observer != nullptr) m_observer->OnValueFound(m_nameBegin, m_nameEnd, begin, end);
}

}  // namespace ZnLib
