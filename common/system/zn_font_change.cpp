#include "common/system/zn_font_change.h"

#include <windows.h>

#include "common/foundation/zn_file_name.h"
#include "common/foundation/zn_file_path_utils.h"
#include "common/foundation/zn_file_system_utils.h"
#include "common/foundation/zn_reg_file.h"
#include "common/foundation/zn_string_utils.h"

namespace ZnLib {

namespace {

const wchar_t kFontKey[] = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Fonts";
const DWORD kFontKeyAccess = KEY_QUERY_VALUE | KEY_SET_VALUE | KEY_WOW64_64KEY;
// Ordinary users may only read the machine's font key.
const DWORD kFontKeyReadAccess = KEY_QUERY_VALUE | KEY_WOW64_64KEY;

ZNFontChange::KeyOpenFunction g_keyOpen = &RegOpenKeyExW;
const DWORD kValueCapacity = 260;  // bytes

// A name that stays inside the folder it is joined to.
bool IsPlainFileName(const std::wstring& name) {
  return !name.empty() && name.find_first_of(L"\\/:") == std::wstring::npos &&
         name.find(L"..") == std::wstring::npos;
}

}  // namespace

std::wstring ZNFontChange::GetFontFileName(const std::wstring& fontFile) {
  wchar_t windows[MAX_PATH] = {0};
  const UINT length = GetWindowsDirectoryW(windows, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return std::wstring();
  return ZNFileName::JoinFileName(ZNFileName::JoinFileName(windows, L"Fonts"), fontFile);
}

bool ZNFontChange::ChangeFontReg(const std::wstring& fontName, const std::wstring& fontFile) {
  ZNRegFile key;
  if (!key.OpenKey(HKEY_LOCAL_MACHINE, kFontKey, kFontKeyAccess, false)) return false;
  // The byte count takes the terminating NUL along, so readers that trust
  // the stored size get a terminated text.
  const DWORD bytes = static_cast<DWORD>((fontFile.size() + 1) * sizeof(wchar_t));
  return RegSetValueExW(key.GetKey(), fontName.c_str(), 0, REG_SZ,
                        reinterpret_cast<const BYTE*>(fontFile.c_str()), bytes) == ERROR_SUCCESS;
}

bool ZNFontChange::ChangeFont(const std::wstring& fontName, const std::wstring& fontFile,
                              const std::wstring& sourcePath) {
  if (!IsPlainFileName(fontFile)) return false;
  if (!ChangeFontReg(fontName, fontFile)) return false;
  if (sourcePath.empty()) return true;
  const std::wstring target = GetFontFileName(fontFile);
  if (target.empty()) return false;
  if (!ZNFilePathUtils::IsExistsFile(target) && !CopyFileW(sourcePath.c_str(), target.c_str(), FALSE)) return false;
  // The scalable font resource is a by-product the system no longer needs
  // once the font is added: it is made in the temporary folder, not in
  // whatever the current folder happens to be, and removed.
  std::wstring temp;
  if (ZNFileSystemUtils::MyGetTempPath(temp)) {
    const std::wstring resource =
        ZNFileName::JoinFileName(temp, ZNFilePathUtils::ChangeExtension(fontFile, L".FOT"));
    CreateScalableFontResourceW(0, resource.c_str(), fontFile.c_str(),
                                ZNFileName::GetDirectory(target).c_str());
    AddFontResourceW(target.c_str());
    DeleteFileW(resource.c_str());
  } else {
    AddFontResourceW(target.c_str());
  }
  return true;
}

void ZNFontChange::SetKeyOpenForTesting(KeyOpenFunction open) { g_keyOpen = open != nullptr ? open : &RegOpenKeyExW; }

bool ZNFontChange::CheckFont(const std::wstring& fontName, const std::wstring& fontFile) {
  if (!IsPlainFileName(fontFile)) return false;
  HKEY key = nullptr;
  if (g_keyOpen(HKEY_LOCAL_MACHINE, kFontKey, 0, kFontKeyReadAccess, &key) != ERROR_SUCCESS) return false;
  wchar_t value[kValueCapacity / sizeof(wchar_t) + 1] = {0};  // room for a terminator the data lacks
  DWORD type = 0;
  DWORD size = kValueCapacity;
  const LONG read = RegQueryValueExW(key, fontName.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(value), &size);
  RegCloseKey(key);
  if (read != ERROR_SUCCESS || type != REG_SZ) return false;
  value[size / sizeof(wchar_t)] = L'\0';
  if (ZNStringUtils::CompareNoCase(value, fontFile) != 0) return false;
  return ZNFilePathUtils::IsExistsFile(GetFontFileName(fontFile));
}

}  // namespace ZnLib
