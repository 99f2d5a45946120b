/*
 * Tells the inner edition from the normal one by keeping the latest line that is not a comment and
 * comparing it with one word. The path version only gathers the bytes and leaves the rule to the
 * text version.
 */
#include "src/client/qv_platform_file.h"

#include <windows.h>

namespace ZnLib {
namespace {

bool EqualsInner(const std::string& line) {
  static const char kInner[] = "inner";
  if (line.size() != sizeof(kInner) - 1) return false;
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kInner[i]) return false;
  }
  return true;
}

}  // namespace

bool IsInnerPlatformText(const std::string& bytes) {
  std::string text = bytes;
  if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);
  std::string last;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // An empty line replaces `last` too: "inner\n\n" ends with it empty, while in "inner\n" the
    // scan stops at 6, the text's size, with "inner" kept.
    if (line.empty() || line[0] != '#') last = line;
    start = end + 1;
  }
  return EqualsInner(last);
}

bool IsInnerPlatform(const std::wstring& path) {
  // Sharing for writing lets the open succeed while another program holds the file open to write.
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  // Read whole: a line that crosses a read boundary is still one line.
  std::string text;
  char chunk[4096];
  DWORD read = 0;
  while (ReadFile(file, chunk, sizeof(chunk), &read, nullptr) && read > 0) {
    text.append(chunk, read);
  }
  CloseHandle(file);
  return IsInnerPlatformText(text);
}

}  // namespace ZnLib
