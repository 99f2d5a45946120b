/*
 * Reads the current Java runtime version from the registry, then opens that version's own subkey
 * to see whether its runtime library is on disk.
 */
#include "common/system/zn_java_detect.h"

#include <windows.h>

#include <string>

#include "common/foundation/zn_file_path_utils.h"
#include "common/foundation/zn_reg_file.h"
#include "common/system/zn_soft_probe.h"

namespace ZnLib {

void ZNJavaDetect::Detect() {
  const std::wstring root = L"SOFTWARE\\JavaSoft\\Java Runtime Environment";
  ZNRegFile key;
  std::wstring current;
  if (!key.OpenKey(HKEY_LOCAL_MACHINE, root.c_str(), KEY_QUERY_VALUE, false) ||
      !soft_probe::ReadText(key, L"CurrentVersion", current)) {
    return;
  }
  ZNSoftVersion::Parse(current, version_);
  ZNRegFile runtime;
  std::wstring home;
  std::wstring library;
  // The version text doubles as the subkey name, so "1.8" leads to the key ending in \1.8.
  // JavaHome must be filled in, but only RuntimeLib is looked for on disk.
  if (runtime.OpenKey(HKEY_LOCAL_MACHINE, (root + L"\\" + current).c_str(), KEY_QUERY_VALUE, false) &&
      soft_probe::ReadText(runtime, L"JavaHome", home) && !home.empty() &&
      soft_probe::ReadText(runtime, L"RuntimeLib", library) && !library.empty()) {
    runtimePresent_ = ZNFilePathUtils::IsExistsFile(library);
  }
}

}  // namespace ZnLib
