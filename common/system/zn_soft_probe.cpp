/*
 * Answers small questions about installed software from version resources, loadable libraries, the
 * registry and COM registration. The helpers report failure as false, and the control probe chains
 * two of the others: registry text gives the file, and the file gives the version.
 */
#include "common/system/zn_soft_probe.h"

#include <objbase.h>

#include <vector>

#include "common/foundation/zn_file_certificate.h"
#include "common/foundation/zn_reg_file.h"
#include "common/foundation/zn_shared_library.h"

namespace ZnLib {
namespace soft_probe {

namespace {
const DWORD kMaxTextBytes = 64 * 1024;
}  // namespace

// Each 32-bit half holds two 16-bit numbers: a high part of 0x00040007 gives major 4 and minor 7.
bool ReadFileVersion(const std::wstring& path, ZNSoftVersion& version) {
  ZNFileCertificate file(path);
  ULARGE_INTEGER number;
  number.QuadPart = 0;
  if (!file.GetProductVersion(number)) return false;
  version.major = HIWORD(number.HighPart);
  version.minor = LOWORD(number.HighPart);
  version.build = HIWORD(number.LowPart);
  version.revision = LOWORD(number.LowPart);
  return true;
}

bool LibraryLoads(const std::wstring& name, const char* entry) {
  // The error mode belongs to the whole process. This one suppresses the system's critical-error
  // box, so a failed load just returns.
  const UINT previous = SetErrorMode(SEM_FAILCRITICALERRORS);
  bool loads = false;
  {
    // The inner block destroys the library object before the old error mode returns.
    ZNSharedLibrary library;
    if (library.LoadSharedLibEx(name, LOAD_LIBRARY_SEARCH_DEFAULT_DIRS)) {
      loads = entry == nullptr || library.GetSharedLibProc(entry) != nullptr;
      library.UnloadSharedLib();
    }
  }
  SetErrorMode(previous);
  return loads;
}

bool ReadDword(ZNRegFile& key, const wchar_t* name, DWORD& value) {
  if (key.GetKey() == nullptr) return false;
  DWORD type = 0;
  // Reads into a local, so the caller's value is untouched on failure.
  DWORD data = 0;
  DWORD size = sizeof(data);
  if (RegQueryValueExW(key.GetKey(), name, nullptr, &type, reinterpret_cast<BYTE*>(&data), &size) !=
          ERROR_SUCCESS ||
      type != REG_DWORD || size != sizeof(data)) {
    return false;
  }
  value = data;
  return true;
}

bool ReadText(ZNRegFile& key, const wchar_t* name, std::wstring& value) {
  if (key.GetKey() == nullptr) return false;
  // Most values fit a small buffer: one query instead of a size query and a
  // read. Two NULs more than the data always follow it, so an unterminated
  // value ends too.
  wchar_t small[130] = {0};
  DWORD type = 0;
  // Offers 260 - 4 = 256 bytes, or 128 characters; a longer value takes the second path.
  DWORD size = sizeof(small) - 2 * sizeof(wchar_t);
  LONG result = RegQueryValueExW(key.GetKey(), name, nullptr, &type, reinterpret_cast<BYTE*>(small), &size);
  if (result == ERROR_SUCCESS) {
    if (type != REG_SZ && type != REG_EXPAND_SZ) return false;
    value.assign(small);
    return true;
  }
  // ERROR_MORE_DATA also delivers the needed size and the type, so both are checked before
  // anything is allocated.
  if (result != ERROR_MORE_DATA || (type != REG_SZ && type != REG_EXPAND_SZ) || size > kMaxTextBytes) {
    return false;
  }
  std::vector<wchar_t> buffer(size / sizeof(wchar_t) + 2, L'\0');
  // If the value grew since the first query, the second one fails and the result is false.
  DWORD got = size;
  if (RegQueryValueExW(key.GetKey(), name, nullptr, &type, reinterpret_cast<BYTE*>(buffer.data()),
                       &got) != ERROR_SUCCESS ||
      (type != REG_SZ && type != REG_EXPAND_SZ) || got > size) {
    return false;
  }
  value.assign(buffer.data());
  return true;
}

bool ReadControlVersion(const wchar_t* clsid, ZNSoftVersion& version) {
  ZNRegFile control;
  std::wstring file;
  return control.OpenKey(HKEY_CLASSES_ROOT, (std::wstring(L"CLSID\\") + clsid + L"\\InprocServer32").c_str(),
                         KEY_QUERY_VALUE, false) &&
         ReadText(control, nullptr, file) && ReadFileVersion(file, version);
}

bool ProgIdRegistered(const wchar_t* progId) {
  const HRESULT init = CoInitialize(nullptr);
  CLSID clsid;
  const bool registered = SUCCEEDED(CLSIDFromProgID(progId, &clsid));
  // S_FALSE, for COM already initialised on this thread, is a success and needs its
  // CoUninitialize. A failed CoInitialize must not be balanced, or it would undo someone else's.
  if (SUCCEEDED(init)) CoUninitialize();
  return registered;
}

}  // namespace soft_probe
}  // namespace ZnLib
