/*
 * Takes wide-string paths apart, joins them, normalizes them and checks them for forbidden
 * characters and reserved names. The functions share no state beyond constant tables, so they can
 * be called in any order. Joining builds on the absolute-path test, the parent lookup builds on
 * GetDirectory, and CheckFilePathError combines the two checks that fill a list of offenders.
 */
#include "common/foundation/zn_file_name.h"

#include "common/foundation/zn_string_utils.h"

namespace ZnLib {

namespace {

const wchar_t kDelimiters[] = L"\\/";

bool IsDelimiter(wchar_t ch) { return ch == L'\\' || ch == L'/'; }

// The size test keeps a lone quote, which is front and back at once, from counting as a pair; two
// quotes alone become an empty string.
void RemoveEnclosingQuotes(std::wstring& text) {
  if (text.size() > 1 && text.front() == L'"' && text.back() == L'"') {
    text = text.substr(1, text.size() - 2);
  }
}

void AppendEntry(std::wstring& list, const std::wstring& entry) {
  if (!list.empty()) list += L' ';
  list += entry;
}

}  // namespace

wchar_t ZNFileName::GetDirDelimiter() { return L'\\'; }
wchar_t ZNFileName::GetPosixDirDelimiter() { return L'/'; }
wchar_t ZNFileName::GetAnyStringWildcard() { return L'*'; }
wchar_t ZNFileName::GetDirsSplitChar() { return L'?'; }

bool ZNFileName::HasWildcardChar(const std::wstring& path) {
  return path.find_first_of(L"*?") != std::wstring::npos;
}

bool ZNFileName::IsCompletedPath(const std::wstring& path) {
  if (path.size() < 2) return false;
  if (path[0] == L'\\' && path[1] == L'\\') return true;
  return path[1] == L':' && (path.size() == 2 || IsDelimiter(path[2]));
}

std::wstring ZNFileName::GetDirectory(const std::wstring& path) {
  const size_t last = path.rfind(L'\\');
  if (last == std::wstring::npos) return path;
  return path.substr(0, last + 1);
}

std::wstring ZNFileName::GetParentDirectory(const std::wstring& path) {
  std::wstring trimmed = path;
  // Without this trim "C:\root\bin\" would come back as its own parent. A drive root "C:\" is cut
  // to "C:", which holds no backslash and is returned like that.
  ZNStringUtils::TrimRight(trimmed, kDelimiters);
  return GetDirectory(GetDirectory(trimmed));
}

std::wstring ZNFileName::GetQuotedFilePath(const std::wstring& path) {
  return L"\"" + path + L"\"";
}

std::wstring ZNFileName::JoinFileName(const std::wstring& base, const std::wstring& name) {
  std::wstring tail = name;
  // Quotes go before the absolute test, or a quoted "D:\y" would be joined below the base. Leading
  // delimiters go only after it, so that "\\server\share" survives.
  RemoveEnclosingQuotes(tail);
  if (IsCompletedPath(tail)) return tail;

  std::wstring head = base;
  RemoveEnclosingQuotes(head);
  ZNStringUtils::TrimRight(head, kDelimiters);
  if (!head.empty()) head += L'\\';
  ZNStringUtils::TrimLeft(tail, kDelimiters);
  return head + tail;
}

void ZNFileName::NormalizePath(std::wstring& path, unsigned flags) {
  if (flags & kLowerCase) ZNStringUtils::MakeLower(path);
  if (flags & kUpperCase) ZNStringUtils::MakeUpper(path);
  // Quotes must go before the trailing trims, as a closing quote would shield the delimiter in
  // front of it. When both trailing flags are set, trimming runs last and wins.
  if (flags & kRemoveQuotes) RemoveEnclosingQuotes(path);
  if (flags & kAddTrailingDelimiter) {
    ZNStringUtils::TrimRight(path, kDelimiters);
    if (!path.empty()) path += L'\\';
  }
  if (flags & kTrimTrailingDelimiters) ZNStringUtils::TrimRight(path, kDelimiters);
  if (flags & kSlashToBackslash) ZNStringUtils::Replace(path, L'/', L'\\');
}

bool ZNFileName::CheckFilePath(const std::wstring& path, std::wstring& found) {
  found.clear();
  for (size_t i = 0; i < path.size(); ++i) {
    const wchar_t ch = path[i];
    const bool forbidden = ch <= 0x1F || ch == L'"' || ch == L'*' || ch == L'<' || ch == L'>' ||
                           ch == L'?' || ch == L'|' || (ch == L':' && i != 1);
    if (forbidden) AppendEntry(found, std::wstring(1, ch));
  }
  return found.empty();
}

bool ZNFileName::CheckFilePathParts(const std::wstring& path, std::wstring& found) {
  static const wchar_t* const kReserved[] = {L"CON", L"PRN", L"AUX", L"NUL"};
  found.clear();
  size_t start = 0;
  while (true) {
    const size_t end = path.find_first_of(kDelimiters, start);
    std::wstring element =
        path.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start);
    ZNStringUtils::Trim(element, L" \r\t\n");
    for (const wchar_t* reserved : kReserved) {
      if (ZNStringUtils::CompareNoCase(element, reserved) == 0) AppendEntry(found, reserved);
    }
    if (end == std::wstring::npos) break;
    // After a trailing delimiter start equals the path's length, which substr accepts: the last
    // element is then empty and matches no reserved name.
    start = end + 1;
  }
  return found.empty();
}

bool ZNFileName::CheckFilePathError(const std::wstring& path) {
  std::wstring found;
  return CheckFilePath(path, found) && CheckFilePathParts(path, found);
}

void ZNFileName::SplitNameToPureNameAndExtension(const std::wstring& path, std::wstring& first,
                                                 std::wstring& delimiter, std::wstring& rest) {
  const size_t last = path.rfind(L'\\');
  if (last == std::wstring::npos) {
    first = path;
    delimiter.clear();
    rest.clear();
    return;
  }
  // The path is read again below, so it must not be the same string object as first.
  first = path.substr(0, last);
  delimiter = L"\\";
  rest = path.substr(last + 1);
}

}  // namespace ZnLib
