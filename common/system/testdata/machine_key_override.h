#ifndef COMMON_SYSTEM_TESTDATA_MACHINE_KEY_OVERRIDE_H_
#define COMMON_SYSTEM_TESTDATA_MACHINE_KEY_OVERRIDE_H_

// Redirects this process's HKEY_LOCAL_MACHINE to a scratch key of the test's
// own under HKEY_CURRENT_USER while the object lives, so machine-wide
// detectors read what the test wrote there. Put values with Write*; the keys
// are created on the way.

#include <windows.h>

#include <string>

#include "testing/scoped_reg_key.h"

namespace qvtest {

class MachineKeyOverride {
 public:
  MachineKeyOverride() : scratch_(L"machine") {
    RegCreateKeyExW(HKEY_CURRENT_USER, scratch_.SubPath().c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                    nullptr, &root_, nullptr);
    overridden_ = root_ != nullptr && RegOverridePredefKey(HKEY_LOCAL_MACHINE, root_) == ERROR_SUCCESS;
  }
  ~MachineKeyOverride() {
    if (overridden_) RegOverridePredefKey(HKEY_LOCAL_MACHINE, nullptr);
    if (root_ != nullptr) RegCloseKey(root_);
  }
  MachineKeyOverride(const MachineKeyOverride&) = delete;
  MachineKeyOverride& operator=(const MachineKeyOverride&) = delete;

  bool Active() const { return overridden_; }
  const std::wstring& ScratchPath() const { return scratch_.SubPath(); }

  bool CreateKey(const std::wstring& path) {
    HKEY key = nullptr;
    if (RegCreateKeyExW(root_, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) !=
        ERROR_SUCCESS) {
      return false;
    }
    RegCloseKey(key);
    return true;
  }
  bool WriteRaw(const std::wstring& path, const wchar_t* name, DWORD type, const void* data, DWORD size) {
    HKEY key = nullptr;
    if (RegCreateKeyExW(root_, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) !=
        ERROR_SUCCESS) {
      return false;
    }
    const LONG set = RegSetValueExW(key, name, 0, type, static_cast<const BYTE*>(data), size);
    RegCloseKey(key);
    return set == ERROR_SUCCESS;
  }
  bool WriteDword(const std::wstring& path, const wchar_t* name, DWORD value) {
    return WriteRaw(path, name, REG_DWORD, &value, sizeof(value));
  }
  bool WriteText(const std::wstring& path, const wchar_t* name, const std::wstring& text) {
    return WriteRaw(path, name, REG_SZ, text.c_str(),
                    static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
  }

 private:
  ScopedRegKey scratch_;
  HKEY root_ = nullptr;
  bool overridden_ = false;
};

// The folder of the running test program, with a trailing backslash.
inline std::wstring TestProgramFolder() {
  wchar_t path[MAX_PATH] = {0};
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring folder = path;
  return folder.substr(0, folder.rfind(L'\\') + 1);
}

}  // namespace qvtest

#endif  // COMMON_SYSTEM_TESTDATA_MACHINE_KEY_OVERRIDE_H_
