#ifndef COMMON_FOUNDATION_ZN_FILE_INFO_H_
#define COMMON_FOUNDATION_ZN_FILE_INFO_H_

#include <windows.h>

#include <string>

#include "common/foundation/zn_export.h"

namespace ZnLib {

// One directory entry as a search reports it: name without folder, size,
// attributes and the three times. A plain value; a new one has an empty name
// and zeros everywhere. The attribute tests look at the low 32 bits, which
// hold the Win32 attributes (a search leaves the high half 0).
class ZN_API ZNFileInfo {
 public:
  ZNFileInfo();

  const std::wstring& GetFileName() const;
  unsigned long long GetSize() const;
  unsigned long long GetAttribuite() const;
  FILETIME GetCreateTime() const;
  FILETIME GetAccessTime() const;
  FILETIME GetModifyTime() const;

  void SetFileName(const std::wstring& name);
  void SetSize(unsigned long long size);
  void SetAttribuite(unsigned long long attributes);
  void SetCreateTime(const FILETIME& time);
  void SetAccessTime(const FILETIME& time);
  void SetModifyTime(const FILETIME& time);

  bool IsReadOnly() const;
  bool IsHidden() const;
  bool IsSystem() const;
  bool IsDir() const;
  bool IsArchived() const;
  bool IsNormal() const;
  bool IsTemporary() const;
  bool IsCompressed() const;
  bool IsEncrypted() const;
  // A junction, a symbolic link or another reparse point: walkers must not
  // descend into such a folder, or a link can lead them out of the tree.
  bool IsReparsePoint() const;
  // A folder named exactly "." or "..".
  bool IsDots() const;

 private:
  bool HasAttribute(DWORD bit) const;

  unsigned long long size_;
  FILETIME createTime_;
  FILETIME accessTime_;
  FILETIME modifyTime_;
  unsigned long long attributes_;
  std::wstring name_;
};

}  // namespace ZnLib

#endif  // COMMON_FOUNDATION_ZN_FILE_INFO_H_
