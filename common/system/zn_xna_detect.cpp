/*
 * Walks a fixed table of framework versions, checks each one's registry key and native library,
 * and gathers those found into a bit mask.
 */
#include "common/system/zn_xna_detect.h"

#include <windows.h>

#include "common/foundation/zn_file_name.h"
#include "common/foundation/zn_file_path_utils.h"
#include "common/foundation/zn_reg_file.h"
#include "common/system/zn_soft_probe.h"

namespace ZnLib {

// The registered ProductVersion is preferred; when it is missing or does not parse, the library's
// own file version decides. Without the folder value or the file the runtime does not count.
bool ZNXNADetect::CheckXNA(const wchar_t* key, const wchar_t* fileName, ZNSoftVersion& version) {
  ZNRegFile framework;
  std::wstring folder;
  if (!framework.OpenKey(HKEY_LOCAL_MACHINE, key, KEY_QUERY_VALUE, false) ||
      !soft_probe::ReadText(framework, L"NativeLibraryPath", folder)) {
    return false;
  }
  const std::wstring file = ZNFileName::JoinFileName(folder, fileName);
  if (!ZNFilePathUtils::IsExistsFile(file)) return false;
  std::wstring product;
  if (soft_probe::ReadText(framework, L"ProductVersion", product) && ZNSoftVersion::Parse(product, version)) {
    return true;
  }
  return soft_probe::ReadFileVersion(file, version);
}

void ZNXNADetect::Detect() {
  static const struct {
    const wchar_t* key;
    const wchar_t* file;
    uint32_t flag;
  } kRows[] = {
      {L"SOFTWARE\\Microsoft\\XNA\\Framework\\v1.0", L"XnaNative1.dll", 1},
      {L"SOFTWARE\\Microsoft\\XNA\\Framework\\v2.0", L"XnaNative2.dll", 2},
      {L"SOFTWARE\\Microsoft\\XNA\\Framework\\v3.0", L"XnaNative.dll", 4},
      {L"SOFTWARE\\Microsoft\\XNA\\Framework\\v3.1", L"XnaNative.dll", 8},
      {L"SOFTWARE\\Microsoft\\XNA\\Framework\\v4.0", L"XnaNative.dll", 16},
  };
  // Cleared first, so a repeated call does not keep old bits. With 2.0 and 4.0 present the result
  // is 2 | 16 = 18.
  flags_ = 0;
  for (const auto& row : kRows) {
    ZNSoftVersion version;
    if (CheckXNA(row.key, row.file, version)) flags_ |= row.flag;
  }
}

}  // namespace ZnLib
