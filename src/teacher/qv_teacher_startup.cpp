#include "src/teacher/qv_teacher_startup.h"

#include <vector>

#include "common/foundation/zn_file.h"
#include "common/foundation/zn_string_convert.h"
#include "common/foundation/zn_string_utils.h"
#include "common/system/zn_environment_variable.h"
#include "src/client/qv_path_utils.h"

namespace ZnLib {
namespace {

constexpr DWORD kChunk = 4096;

}  // namespace

bool IsInnerPlatformText(const std::string& ansi_text) {
  const std::wstring text =
      ZNStringConvert::MultiByteToUnicodeString(ansi_text, CP_ACP);
  // Pieces between LFs; a final LF ends the last line rather than starting
  // an empty one, but two LFs in a row do leave an empty line.
  std::vector<std::wstring> lines;
  size_t start = 0;
  while (start <= text.size()) {
    const size_t end = text.find(L'\n', start);
    if (end == std::wstring::npos) {
      if (start < text.size()) lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  std::wstring last;
  for (const std::wstring& line : lines) {
    if (!ZNStringUtils::BeginWithNoCase(line, L"#")) last = line;
  }
  return ZNStringUtils::CompareNoCase(last, L"inner") == 0;
}

bool IsInnerPlatform(const std::wstring& path) {
  ZNFile file;
  if (!file.Create(path, GENERIC_READ, FILE_SHARE_READ, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL)) {
    return false;
  }
  // Read whole: a line that crosses a read boundary is still one line.
  std::string content;
  std::vector<char> chunk(kChunk);
  DWORD read = 0;
  while (file.Read(chunk.data(), kChunk, read) && read > 0) {
    content.append(chunk.data(), read);
  }
  file.Close();
  return IsInnerPlatformText(content);
}

std::wstring BuildSearchPath(const std::wstring& root, const std::wstring& module_dir,
                             const std::wstring& old_path) {
  return root + L"\\oss" + L";" + root + L";" + module_dir + L";" + old_path;
}

void SetupEnvironmentPath() {
  const std::wstring old_path = ZNEnvironmentVariable::GetEnvironmentVar(L"path");
  const std::wstring path =
      BuildSearchPath(QVPathUtils::GetRootDir(), QVPathUtils::GetModuleDir(), old_path);
  SetEnvironmentVariableW(L"path", path.c_str());
}

bool ActivateRunningInstance(const std::wstring& title) {
  HWND window = FindWindowW(nullptr, title.c_str());
  if (window == nullptr) return false;
  if (!IsWindowVisible(window)) ShowWindow(window, SW_SHOWNORMAL);
  SetForegroundWindow(window);
  SwitchToThisWindow(window, TRUE);
  return true;
}

}  // namespace ZnLib
