/*
 * Decides the edition by reading the whole file and keeping the last line that is no comment.
 */
#include "crashreport/qv_platform_file.h"

#include <windows.h>

#include <cstring>
#include <string>

#include "common/foundation/zn_file.h"

namespace ZnLib {

bool IsInnerPlatform(const std::wstring& path) {
  ZNFile file;
  if (!file.Create(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING,
                   FILE_ATTRIBUTE_NORMAL)) {
    // Other errors, such as a missing folder, create nothing. CREATE_NEW fails if another program
    // has made the file meanwhile, so its content is never overwritten.
    if (GetLastError() == ERROR_FILE_NOT_FOUND) {
      // Leaves an empty file behind, as every program of the installation does.
      ZNFile created;
      (void)created.Create(path, GENERIC_WRITE, FILE_SHARE_READ, CREATE_NEW, FILE_ATTRIBUTE_NORMAL);
    }
    return false;
  }
  std::string text;
  char buffer[4096];
  DWORD got = 0;
  while (file.Read(buffer, sizeof(buffer), got)) text.append(buffer, got);

  std::string last;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // An empty line counts too: "inner\n" leaves "inner", but "inner\n\n" ends with an empty last
    // line and means normal.
    if (line.empty() || line[0] != '#') last = line;
    start = end + 1;
  }
  return _stricmp(last.c_str(), "inner") == 0;
}

}  // namespace ZnLib
