/*
 * Tells whether the last line of a small text file that is not a comment is the word inner.
 * IsInnerPlatform reads the whole file and closes it, then walks the text line by line, and
 * EqualsInner judges the one line left over.
 */
#include "guardian/qv_platform_file.h"

#include <windows.h>

#include <string>

namespace ZnLib {
namespace guardian {

namespace {

// Edition files are a few lines; anything beyond this is not one.
constexpr DWORD kMaxFileBytes = 64 * 1024;

bool EqualsInner(const std::string& line) {
  static const char kInner[] = "inner";
  // sizeof counts the terminating NUL, so the length wanted is 6 - 1 = 5; equal lengths also keep
  // the index below inside kInner.
  if (line.size() != sizeof(kInner) - 1) return false;
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kInner[i]) return false;
  }
  return true;
}

}  // namespace

bool IsInnerPlatform(const std::wstring& path) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  std::string text;
  LARGE_INTEGER size = {};
  if (GetFileSizeEx(file, &size) && size.QuadPart > 0 && size.QuadPart <= kMaxFileBytes) {
    text.resize(static_cast<size_t>(size.QuadPart));
    DWORD read = 0;
    if (!ReadFile(file, &text[0], static_cast<DWORD>(text.size()), &read, nullptr)) read = 0;
    text.resize(read);
  }
  CloseHandle(file);

  if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);
  std::string last;
  bool found = false;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] != '#') {
      // Empty lines count too: "inner\n\n" sets last to "inner", then to "", and the answer is
      // false.
      last = line;
      found = true;
    }
    start = end + 1;
  }
  return found && EqualsInner(last);
}

}  // namespace guardian
}  // namespace ZnLib
