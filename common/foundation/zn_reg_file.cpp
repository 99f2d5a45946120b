/*
 * Wraps the Win32 registry calls around one open key, m_key. OpenKey and CreateKey close the held
 * key first and set m_key only on success, so nothing is held after a failed open; the value,
 * listing, save and restore methods then work on m_key. Check turns a Win32 code into a bool and
 * keeps a failing code in m_lastError. The static methods take a root and a path instead, and
 * leave no error code behind.
 */
#include "common/foundation/zn_reg_file.h"

#include <cstring>

#include "common/foundation/zn_buffer.h"
#include "common/foundation/zn_reg_value.h"

namespace ZnLib {

namespace {

struct RootName {
  const wchar_t* name;
  HKEY root;
};

// The roots a text path may name; tried in this order.
const RootName kOpenKeyRoots[] = {
    {L"HKEY_LOCAL_MACHINE", HKEY_LOCAL_MACHINE}, {L"HKEY_CLASSES_ROOT", HKEY_CLASSES_ROOT},
    {L"HKEY_CURRENT_USER", HKEY_CURRENT_USER},   {L"HKEY_USERS", HKEY_USERS},
    {L"HKEY_CURRENT_CONFIG", HKEY_CURRENT_CONFIG},
};

typedef LONG(WINAPI* RegDeleteKeyExWFn)(HKEY, LPCWSTR, REGSAM, DWORD);

// Advapi32 is always loaded in a process that links the library; older
// systems lack the function and fall back to RegDeleteKeyW (default view).
RegDeleteKeyExWFn BindRegDeleteKeyEx() {
  HMODULE advapi = GetModuleHandleW(L"Advapi32.dll");
  if (advapi == nullptr) return nullptr;
  return reinterpret_cast<RegDeleteKeyExWFn>(
      reinterpret_cast<void*>(GetProcAddress(advapi, "RegDeleteKeyExW")));
}

LONG DeleteOneKey(RegDeleteKeyExWFn deleteEx, HKEY root, const std::wstring& subKey, DWORD access) {
  if (deleteEx != nullptr) return deleteEx(root, subKey.c_str(), access, 0);
  return RegDeleteKeyW(root, subKey.c_str());
}

// Tries the delete at once, which is enough for a key without sub keys; otherwise it empties the
// key depth first and tries again. For t with the sub keys x and y, t fails, then t\x goes with
// all below it, then t\y, and the second try at t succeeds. A child that can't be deleted ends the
// loop, and the last delete decides the result.
bool DeleteTree(RegDeleteKeyExWFn deleteEx, HKEY root, const std::wstring& subKey, DWORD access) {
  if (DeleteOneKey(deleteEx, root, subKey, access) == ERROR_SUCCESS) return true;
  HKEY key = nullptr;
  LONG result = RegOpenKeyExW(root, subKey.c_str(), 0, access | KEY_READ, &key);
  // The delete above fails for a missing key too, so that case is told apart here. Any other
  // error, such as access denied, is a failure.
  if (result != ERROR_SUCCESS) return result == ERROR_FILE_NOT_FOUND;
  const std::wstring prefix =
      (!subKey.empty() && subKey.back() == L'\\') ? subKey : subKey + L"\\";
  std::wstring previous;
  for (;;) {
    wchar_t name[261] = {0};
    DWORD length = 261;
    // The index stays 0 because each deleted sub key moves the others down: once x is gone, y is
    // at 0, and a rising index would step over it.
    if (RegEnumKeyExW(key, 0, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    // A sub key that keeps coming back was not really deleted (a view or a
    // right we lack); going on would loop for ever.
    if (!previous.empty() && previous == name) break;
    previous = name;
    if (!DeleteTree(deleteEx, root, prefix + name, access)) break;
  }
  // A deleted key lingers until its last handle is closed, so this handle has to go before the key
  // is deleted.
  RegCloseKey(key);
  return DeleteOneKey(deleteEx, root, subKey, access) == ERROR_SUCCESS;
}

}  // namespace

ZNRegFile::ZNRegFile() : m_key(nullptr), m_lastError(0) {}

ZNRegFile::~ZNRegFile() { CloseKey(); }

bool ZNRegFile::Check(LONG result) {
  if (result == ERROR_SUCCESS) return true;
  m_lastError = static_cast<DWORD>(result);
  return false;
}

void ZNRegFile::CloseKey() {
  // Setting m_key to null lets CloseKey run again without closing a handle twice, as when the
  // destructor follows an explicit call.
  if (m_key != nullptr) {
    RegCloseKey(m_key);
    m_key = nullptr;
  }
}

bool ZNRegFile::OpenKey(HKEY root, const wchar_t* subKey, DWORD access, bool create) {
  CloseKey();
  HKEY key = nullptr;
  const LONG result = RegOpenKeyExW(root, subKey, 0, access, &key);
  if (result == ERROR_SUCCESS) {
    m_key = key;
    return true;
  }
  // From `access` only the KEY_WOW64_64KEY bit goes on to CreateKey, so a key created here is open
  // with KEY_ALL_ACCESS even if KEY_READ was asked for. The not-found code is not stored;
  // m_lastError changes only if the creation fails.
  if (result == ERROR_FILE_NOT_FOUND && create) {
    return CreateKey(root, subKey, (access & KEY_WOW64_64KEY) != 0);
  }
  return Check(result);
}

bool ZNRegFile::OpenKey(const std::wstring& path, DWORD access, bool create) {
  CloseKey();
  if (path.empty()) {
    m_lastError = ERROR_INVALID_PARAMETER;
    return false;
  }
  const std::wstring::size_type slash = path.find(L'\\');
  // Without a backslash, substr(0, npos) is the whole path, so HKEY_USERS alone opens that root
  // with an empty sub path. In HKCU\Software the first part matches no entry, and the full text,
  // HKCU included, is looked up under HKEY_LOCAL_MACHINE.
  const std::wstring rootName = path.substr(0, slash);
  const std::wstring subPath = slash == std::wstring::npos ? std::wstring() : path.substr(slash + 1);
  for (const RootName& entry : kOpenKeyRoots) {
    if (rootName == entry.name) return OpenKey(entry.root, subPath.c_str(), access, create);
  }
  return OpenKey(HKEY_LOCAL_MACHINE, path.c_str(), access, create);
}

bool ZNRegFile::CreateKey(HKEY root, const wchar_t* subKey, bool wow64Key64) {
  CloseKey();
  HKEY key = nullptr;
  const REGSAM access = KEY_ALL_ACCESS | (wow64Key64 ? KEY_WOW64_64KEY : 0);
  const LONG result =
      RegCreateKeyExW(root, subKey, 0, nullptr, REG_OPTION_NON_VOLATILE, access, nullptr, &key, nullptr);
  if (result != ERROR_SUCCESS) return Check(result);
  m_key = key;
  return true;
}

bool ZNRegFile::GetValue(const wchar_t* name, DWORD& value) {
  // A value shorter than 4 bytes fills only the low bytes, and the rest stay zero from here. A
  // longer one fails with ERROR_MORE_DATA, as `size` tells the call how much room there is.
  value = 0;
  DWORD size = sizeof(value);
  return Check(RegQueryValueExW(m_key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size));
}

bool ZNRegFile::GetValue(const wchar_t* name, unsigned long long& value) {
  value = 0;
  DWORD size = sizeof(value);
  return Check(RegQueryValueExW(m_key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size));
}

bool ZNRegFile::GetValue(const wchar_t* name, std::wstring& value) {
  value.clear();
  wchar_t buffer[513] = {0};  // one unit more than read, so the text always ends
  DWORD size = 1024;
  if (!Check(RegQueryValueExW(m_key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(buffer), &size))) {
    return false;
  }
  // The assignment stops at the first NUL, so a REG_MULTI_SZ of "one" and "two" gives just "one".
  value = buffer;
  return true;
}

bool ZNRegFile::QueryBytes(const wchar_t* name, DWORD& type, std::vector<unsigned char>& bytes) {
  DWORD size = 0;
  LONG result = RegQueryValueExW(m_key, name, nullptr, &type, nullptr, &size);
  // The value may grow between the size query and the read.
  for (int attempt = 0; attempt < 8 && result == ERROR_SUCCESS; ++attempt) {
    // The two spare bytes keep data() a real pointer even for an empty value, where a null one
    // would turn the read into another size query. They are not offered to the call, and
    // resize(got) cuts them off.
    bytes.assign(size + 2, 0);
    DWORD got = size;
    result = RegQueryValueExW(m_key, name, nullptr, &type, bytes.data(), &got);
    if (result == ERROR_SUCCESS) {
      bytes.resize(got);
      return true;
    }
    // `got` now holds the size needed, so the next round allocates that much. Setting `result`
    // back to success is what keeps the loop going.
    if (result == ERROR_MORE_DATA) {
      size = got;
      result = ERROR_SUCCESS;
    }
  }
  // `result` is still success here only if the value outgrew the buffer in all eight reads, which
  // is reported as ERROR_MORE_DATA.
  return Check(result == ERROR_SUCCESS ? ERROR_MORE_DATA : result);
}

bool ZNRegFile::GetValue(const wchar_t* name, ZNRegValue* value) {
  if (value == nullptr) {
    m_lastError = ERROR_INVALID_PARAMETER;
    return false;
  }
  DWORD type = REG_NONE;
  std::vector<unsigned char> bytes;
  if (!QueryBytes(name, type, bytes)) return false;
  // The type is set first because ParseValue checks the data against it. When ParseValue refuses
  // the data, m_lastError keeps its earlier code.
  value->SetType(type);
  static const unsigned char kNoBytes[1] = {0};
  return value->ParseValue(bytes.empty() ? kNoBytes : bytes.data(), static_cast<unsigned>(bytes.size()));
}

bool ZNRegFile::SetValue(const wchar_t* name, const wchar_t* text) {
  if (text == nullptr) text = L"";
  // The registry counts bytes, not characters: "here" takes (4 + 1) * 2 = 10.
  const DWORD size = static_cast<DWORD>((std::wcslen(text) + 1) * sizeof(wchar_t));
  return Check(RegSetValueExW(m_key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text), size));
}

bool ZNRegFile::SetValue(const wchar_t* name, DWORD value) {
  return Check(RegSetValueExW(m_key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value)));
}

bool ZNRegFile::SetValue(const wchar_t* name, const ZNRegValue* value) {
  if (value == nullptr) {
    m_lastError = ERROR_INVALID_PARAMETER;
    return false;
  }
  ZNBuffer<unsigned char> bytes;
  value->ValueSerial(bytes);
  return Check(RegSetValueExW(m_key, name, 0, value->GetType(), bytes.data(), bytes.GetDataLength()));
}

bool ZNRegFile::DeleteValue(const wchar_t* name) { return Check(RegDeleteValueW(m_key, name)); }

bool ZNRegFile::EnumKeyValueName(std::vector<std::wstring>& subKeys, std::vector<std::wstring>& valueNames) {
  DWORD keyCount = 0;
  DWORD maxKeyLength = 0;
  DWORD valueCount = 0;
  DWORD maxValueLength = 0;
  const LONG info = RegQueryInfoKeyW(m_key, nullptr, nullptr, nullptr, &keyCount, &maxKeyLength, nullptr,
                                     &valueCount, &maxValueLength, nullptr, nullptr, nullptr);
  if (info == ERROR_ACCESS_DENIED) return true;
  if (!Check(info)) return false;

  LONG last = ERROR_SUCCESS;
  subKeys.clear();
  // The reported maximum leaves out the terminating NUL, which the enumeration also writes, hence
  // one unit more.
  std::vector<wchar_t> name(maxKeyLength + 1);
  for (DWORD i = 0; i < keyCount; ++i) {
    // Set again in each round, because the call replaces it with the length of the name it
    // returned.
    DWORD length = maxKeyLength + 1;
    last = RegEnumKeyExW(m_key, i, name.data(), &length, nullptr, nullptr, nullptr, nullptr);
    if (last == ERROR_SUCCESS) subKeys.emplace_back(name.data(), length);
  }
  valueNames.clear();
  name.assign(maxValueLength + 1, L'\0');
  for (DWORD i = 0; i < valueCount; ++i) {
    DWORD length = maxValueLength + 1;
    last = RegEnumValueW(m_key, i, name.data(), &length, nullptr, nullptr, nullptr, nullptr);
    if (last == ERROR_SUCCESS) valueNames.emplace_back(name.data(), length);
  }
  return Check(last);
}

bool ZNRegFile::IsExist(HKEY root, const wchar_t* subKey, bool& exists) {
  HKEY key = nullptr;
  const LONG result = RegOpenKeyExW(root, subKey, 0, KEY_READ, &key);
  if (result == ERROR_SUCCESS) {
    RegCloseKey(key);
    exists = true;
    return true;
  }
  if (result == ERROR_FILE_NOT_FOUND) {
    exists = false;
    return true;
  }
  // With any other error, such as access denied, `exists` stays as the caller set it.
  return false;
}

bool ZNRegFile::DeleteKey(HKEY root, const wchar_t* subKey) {
  return RegDeleteKeyW(root, subKey) == ERROR_SUCCESS;
}

bool ZNRegFile::DeleteKeyEx(HKEY root, const wchar_t* subKey, DWORD access) {
  // An empty sub key names the root itself: the walk would empty the whole
  // hive, so it is refused.
  if (subKey == nullptr || subKey[0] == L'\0') return false;
  return DeleteTree(BindRegDeleteKeyEx(), root, subKey, access);
}

// Mounts the hive file as a key below `root` and does not use m_key. Windows asks for the backup
// and restore privileges.
bool ZNRegFile::LoadKey(HKEY root, const wchar_t* subKey, const wchar_t* file) {
  return Check(RegLoadKeyW(root, subKey, file));
}

// Windows does not save over an existing file, so `file` must name a new one.
bool ZNRegFile::SaveKey(const wchar_t* file) { return Check(RegSaveKeyW(m_key, file, nullptr)); }

bool ZNRegFile::RestoreKey(const wchar_t* file, DWORD flags) {
  return Check(RegRestoreKeyW(m_key, file, flags));
}

}  // namespace ZnLib
