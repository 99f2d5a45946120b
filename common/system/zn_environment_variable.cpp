/*
 * Reads and expands variables of the process and copies registry values into it. A refresh opens
 * the machine key, reads one value through ReadEnvironmentText, puts the user's part in front for
 * Path and sets the process variable last, so a failed read leaves that variable as it was. The
 * key locations come from one shared record, which tests can replace and reset.
 */
#include "common/system/zn_environment_variable.h"

#include <vector>

#include "common/foundation/zn_reg_file.h"
#include "common/foundation/zn_reg_value.h"
#include "common/foundation/zn_string_utils.h"

namespace ZnLib {

namespace {

const wchar_t kMachineEnvironmentKey[] = L"SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment";
const wchar_t kUserEnvironmentKey[] = L"Environment";

struct EnvironmentKeys {
  HKEY machineRoot = HKEY_LOCAL_MACHINE;
  std::wstring machineKey = kMachineEnvironmentKey;
  HKEY userRoot = HKEY_CURRENT_USER;
  std::wstring userKey = kUserEnvironmentKey;
};

EnvironmentKeys& Keys() {
  static EnvironmentKeys keys;
  return keys;
}

// The text of a REG_SZ or REG_EXPAND_SZ value, expanded for the latter.
bool ReadEnvironmentText(HKEY root, const std::wstring& key, const std::wstring& name, std::wstring& text) {
  ZNRegFile file;
  if (!file.OpenKey(root, key.c_str(), KEY_READ, false)) return false;
  ZNRegValue value;
  if (!file.GetValue(name.c_str(), &value)) return false;
  if (value.GetType() == REG_SZ) {
    text = value.GetString();
    return true;
  }
  if (value.GetType() == REG_EXPAND_SZ) {
    text = value.GetExpandString(true);
    return true;
  }
  return false;
}

}  // namespace

std::wstring ZNEnvironmentVariable::GetEnvironmentVar(const wchar_t* name) {
  if (name == nullptr) return std::wstring();
  // The size asked for counts the closing NUL, while a successful read returns the length without
  // it. For "abc" the size is 4 and the read gives 3, which is below 4 and ends the loop; a result
  // of 4 or more is the new size to try.
  DWORD size = GetEnvironmentVariableW(name, nullptr, 0);
  // Another thread may lengthen the variable between the two calls.
  while (size != 0) {
    std::vector<wchar_t> buffer(size + 1, L'\0');
    const DWORD got = GetEnvironmentVariableW(name, buffer.data(), size);
    if (got == 0) return std::wstring();
    if (got < size) return std::wstring(buffer.data());
    size = got;
  }
  return std::wstring();
}

std::wstring ZNEnvironmentVariable::GetEnvironmentRealPath(const std::wstring& path) {
  if (path.find(L'%') == std::wstring::npos) return path;
  DWORD needed = ExpandEnvironmentStringsW(path.c_str(), nullptr, 0);
  // The variables may grow between calls, so a result above the capacity passed becomes the next
  // size. After four attempts the text goes back unexpanded.
  for (int attempt = 0; attempt < 4 && needed != 0; ++attempt) {
    std::vector<wchar_t> buffer(needed + 2, L'\0');
    const DWORD got = ExpandEnvironmentStringsW(path.c_str(), buffer.data(), needed + 1);
    if (got == 0) break;
    if (got <= needed + 1) return std::wstring(buffer.data());
    needed = got;
  }
  return path;
}

bool ZNEnvironmentVariable::RefreshProcessEnvironment(std::wstring name) {
  const EnvironmentKeys keys = Keys();
  ZNRegFile machine;
  if (!machine.OpenKey(keys.machineRoot, keys.machineKey.c_str(), KEY_READ, false)) return false;

  if (name.empty()) {
    std::vector<std::wstring> subKeys;
    std::vector<std::wstring> names;
    if (!machine.EnumKeyValueName(subKeys, names)) return false;
    for (const std::wstring& valueName : names) {
      // The key's default value has an empty name; passing it on would start the whole reload
      // again, without end.
      if (valueName.empty()) continue;
      // Values set before a failing one stay set.
      if (!RefreshProcessEnvironment(valueName)) return false;
    }
    return true;
  }
  machine.CloseKey();

  std::wstring value;
  if (!ReadEnvironmentText(keys.machineRoot, keys.machineKey, name, value)) return false;
  if (ZNStringUtils::CompareNoCase(name, L"Path") == 0) {
    std::wstring user;
    // The user's part is optional: a missing key, missing value or empty text leaves the machine's
    // Path alone, without a stray leading ';'.
    if (ReadEnvironmentText(keys.userRoot, keys.userKey, name, user) && !user.empty()) {
      value = user + L";" + value;
    }
  }
  return SetEnvironmentVariableW(name.c_str(), value.c_str()) != FALSE;
}

bool ZNEnvironmentVariable::RefreshSystemEnvironment() {
  DWORD_PTR result = 0;
  return SendMessageTimeoutW(HWND_BROADCAST, WM_WININICHANGE, 0,
                             reinterpret_cast<LPARAM>(L"Environment"), SMTO_ABORTIFHUNG, 1000,
                             &result) != 0;
}

void ZNEnvironmentVariable::SetEnvironmentKeysForTesting(HKEY machineRoot, const std::wstring& machineKey,
                                                         HKEY userRoot, const std::wstring& userKey) {
  EnvironmentKeys& keys = Keys();
  keys.machineRoot = machineRoot;
  keys.machineKey = machineKey;
  keys.userRoot = userRoot;
  keys.userKey = userKey;
}

void ZNEnvironmentVariable::ResetEnvironmentKeysForTesting() { Keys() = EnvironmentKeys(); }

}  // namespace ZnLib
