#ifndef TESTING_ANSI_CODE_PAGE_H_
#define TESTING_ANSI_CODE_PAGE_H_

// Names the system's ANSI code page cannot spell, for tests of code that
// must keep wide paths wide: a profile folder "userŁ" on a Western page
// becomes "userL" (best-fit) once it passes through the page, another
// user's folder. The tests' own reading, through the system's conversion,
// not the product's.

#include <windows.h>

#include <string>

namespace qvtest {

// `text` after a trip through the ANSI code page, as a narrow path takes it
// (the system's conversion with its best-fit mapping of characters the page
// lacks).
inline std::wstring ThroughAnsiCodePage(const std::wstring& text) {
  const int length = static_cast<int>(text.size());
  if (length == 0) return text;
  const int narrow_size =
      WideCharToMultiByte(CP_ACP, 0, text.data(), length, nullptr, 0, nullptr, nullptr);
  if (narrow_size <= 0) return std::wstring();
  std::string narrow(static_cast<size_t>(narrow_size), '\0');
  WideCharToMultiByte(CP_ACP, 0, text.data(), length, &narrow[0], narrow_size, nullptr, nullptr);
  const int wide_size = MultiByteToWideChar(CP_ACP, 0, narrow.data(), narrow_size, nullptr, 0);
  if (wide_size <= 0) return std::wstring();
  std::wstring wide(static_cast<size_t>(wide_size), L'\0');
  MultiByteToWideChar(CP_ACP, 0, narrow.data(), narrow_size, &wide[0], wide_size);
  return wide;
}

// A folder name that the ANSI code page does not hold exactly ("userŁ",
// else one in Greek or Chinese), or empty where the page holds every one
// tried (a UTF-8 page).
inline std::wstring FolderNameTheAnsiCodePageLacks() {
  for (const wchar_t* name : {L"user\u0141", L"user\u03bb", L"user\u4e50"}) {
    if (ThroughAnsiCodePage(name) != name) return name;
  }
  return std::wstring();
}

}  // namespace qvtest

#endif  // TESTING_ANSI_CODE_PAGE_H_
