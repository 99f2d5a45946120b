#ifndef COMMON_FOUNDATION_ZN_REG_FILE_H_
#define COMMON_FOUNDATION_ZN_REG_FILE_H_

#include <windows.h>

#include <string>
#include <vector>

#include "common/foundation/zn_export.h"

namespace ZnLib {

class ZNRegValue;

// Owner of one open registry key. Every operation reports by its bool result
// and a failing registry call leaves its Win32 error for LastError (a success
// leaves the stored error as it was). Nothing throws. Names and texts are
// UTF-16; the wide registry functions are called.
class ZN_API ZNRegFile {
 public:
  ZNRegFile();
  ~ZNRegFile();

  ZNRegFile(const ZNRegFile&) = delete;
  ZNRegFile& operator=(const ZNRegFile&) = delete;

  // Closes a key held before. A missing key (and only a missing one) is
  // created when `create` is set, in the 64-bit view when `access` asks for
  // it.
  bool OpenKey(HKEY root, const wchar_t* subKey, DWORD access, bool create);
  // "ROOT\sub\path", ROOT one of HKEY_LOCAL_MACHINE, HKEY_CLASSES_ROOT,
  // HKEY_CURRENT_USER, HKEY_USERS, HKEY_CURRENT_CONFIG (exact case). Any
  // other first part, HKCU for one, opens the whole path under
  // HKEY_LOCAL_MACHINE.
  bool OpenKey(const std::wstring& path, DWORD access, bool create);
  // Creates the key or opens an existing one, with KEY_ALL_ACCESS.
  bool CreateKey(HKEY root, const wchar_t* subKey, bool wow64Key64);
  void CloseKey();

  HKEY GetKey() const { return m_key; }
  DWORD LastError() const { return m_lastError; }

  // The first 4 (8) bytes of the value, whatever its type; zero first.
  bool GetValue(const wchar_t* name, DWORD& value);
  bool GetValue(const wchar_t* name, unsigned long long& value);
  // Up to the first NUL of at most 1024 bytes; a longer value fails with
  // ERROR_MORE_DATA. Emptied on failure.
  bool GetValue(const wchar_t* name, std::wstring& value);
  // Type and data into `value` (name untouched); false also when the data
  // does not fit the type (ZNRegValue::ParseValue).
  bool GetValue(const wchar_t* name, ZNRegValue* value);

  // REG_SZ with its terminating NUL.
  bool SetValue(const wchar_t* name, const wchar_t* text);
  bool SetValue(const wchar_t* name, DWORD value);
  // The value's own type and registry bytes.
  bool SetValue(const wchar_t* name, const ZNRegValue* value);
  bool DeleteValue(const wchar_t* name);

  // The names of the open key's sub keys and values. Access denied counts as
  // success and leaves both lists untouched; otherwise each list is replaced.
  // A name that vanishes while being listed is skipped.
  bool EnumKeyValueName(std::vector<std::wstring>& subKeys, std::vector<std::wstring>& valueNames);

  // Result true with `exists` set when the question could be answered.
  static bool IsExist(HKEY root, const wchar_t* subKey, bool& exists);
  // A key without sub keys.
  static bool DeleteKey(HKEY root, const wchar_t* subKey);
  // The whole tree below and including the key; a missing key counts as
  // deleted. `access` selects the view (KEY_WOW64_64KEY / KEY_WOW64_32KEY).
  // An empty sub key (the root itself) is refused.
  static bool DeleteKeyEx(HKEY root, const wchar_t* subKey, DWORD access);

  bool LoadKey(HKEY root, const wchar_t* subKey, const wchar_t* file);
  bool SaveKey(const wchar_t* file);
  bool RestoreKey(const wchar_t* file, DWORD flags);

 private:
  bool Check(LONG result);
  bool QueryBytes(const wchar_t* name, DWORD& type, std::vector<unsigned char>& bytes);

  HKEY m_key;
  DWORD m_lastError;
};

}  // namespace ZnLib

#endif  // COMMON_FOUNDATION_ZN_REG_FILE_H_
