#ifndef COMMON_FOUNDATION_ZN_REG_KEY_H_
#define COMMON_FOUNDATION_ZN_REG_KEY_H_

#include <windows.h>

#include <string>
#include <vector>

#include "common/foundation/zn_buffer.h"
#include "common/foundation/zn_export.h"
#include "common/foundation/zn_reg_value.h"

namespace ZnLib {

// An in-memory registry key tree: a root, the path below it, the values in
// the order they were read, the sub keys, and a remove flag for a key that an
// installation deletes. It is what .reg text fills, what the registry
// installation applies and undoes, and what the installer keeps in binary
// form (Serial / Deserial). Copies are deep.
//
// Only six roots have names here: HKEY_CURRENT_USER, HKEY_CURRENT_CONFIG,
// HKEY_USERS, HKEY_LOCAL_MACHINE, HKEY_PERFORMANCE_DATA and HKEY_DYN_DATA.
// HKEY_CLASSES_ROOT is not among them: a key under it has no full path and
// no binary form that reads back.
class ZN_API ZNRegKey {
 public:
  // "[-]ROOT\sub\path"; a path that names no known root leaves the key at
  // HKEY_CURRENT_USER with an empty sub path.
  explicit ZNRegKey(const std::wstring& fullPath);
  explicit ZNRegKey(HKEY root = HKEY_CURRENT_USER, const std::wstring& subPath = std::wstring());

  HKEY GetRoot() const { return m_root; }
  const std::wstring& GetSubPath() const { return m_subPath; }
  void SetSubPath(const std::wstring& subPath) { m_subPath = subPath; }
  bool GetRemoveFlag() const { return m_remove; }
  void SetRemoveFlag(bool remove) { m_remove = remove; }
  std::vector<ZNRegValue>& GetValues() { return m_values; }
  const std::vector<ZNRegValue>& GetValues() const { return m_values; }
  std::vector<ZNRegKey>& GetSubKeys() { return m_subKeys; }
  const std::vector<ZNRegKey>& GetSubKeys() const { return m_subKeys; }

  // Root name, then "\" and the sub path when there is one; with
  // `markRemoved` a key to be removed gets a leading "-". Empty when the root
  // has no name.
  std::wstring GetRegFullPath(bool markRemoved) const;

  static std::wstring HKEYToString(const HKEY& root);
  // Ignoring case.
  static bool StringToHKEY(const std::wstring& name, HKEY& root);
  // a + b when a ends with "\", else a + "\" + b.
  static std::wstring JoinPath(const std::wstring& a, const std::wstring& b);
  // A root name (exact case) that is the whole path or is followed by "\";
  // false with the outputs untouched when the path starts with no such name.
  static bool SplitRegKey(const std::wstring& fullPath, HKEY& root, std::wstring& subPath);

  // The binary form: u32 path length and the UTF-16 path (GetRegFullPath
  // with the remove mark), u32 sub key count and per sub key a u32 length and
  // its record, u32 value count and per value a u32 name length, the name, a
  // u16 type (255 for a value to be removed), a u32 data length and the
  // registry bytes. Little-endian throughout.
  ZNBuffer<unsigned char> Serial() const;
  unsigned SerialSize() const;
  // Replaces this key with the one the record describes. False, the key
  // unchanged, for an unknown root, a value whose bytes do not fit its type,
  // a record that runs past `size`, or sub keys nested deeper than the
  // registry allows.
  bool Deserial(const unsigned char* data, unsigned size);

 private:
  bool ParseRegFullPath(const std::wstring& fullPath);

  std::vector<ZNRegValue> m_values;
  std::vector<ZNRegKey> m_subKeys;
  HKEY m_root;
  std::wstring m_subPath;
  bool m_remove;
};

}  // namespace ZnLib

#endif  // COMMON_FOUNDATION_ZN_REG_KEY_H_
