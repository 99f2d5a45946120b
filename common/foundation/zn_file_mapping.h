#ifndef COMMON_FOUNDATION_ZN_FILE_MAPPING_H_
#define COMMON_FOUNDATION_ZN_FILE_MAPPING_H_

#include <windows.h>

#include <string>

#include "common/foundation/zn_export.h"

namespace ZnLib {

// One Win32 file-mapping object and at most one mapped view of it: a mapping
// of an open file, a named mapping backed by the paging file (memory shared
// between processes), or an existing named mapping opened by name. The
// destructor unmaps the view and closes the mapping.
//
// Create and Open on an object that already holds a mapping release it (view
// and handle) first; Mapping releases a view mapped before.
class ZN_API ZNFileMapping {
 public:
  ZNFileMapping();
  virtual ~ZNFileMapping();

  ZNFileMapping(const ZNFileMapping&) = delete;
  ZNFileMapping& operator=(const ZNFileMapping&) = delete;

  // An unnamed mapping of an open file; sizes 0 mean the file's size.
  bool Create(HANDLE file, DWORD protection, DWORD maximumSizeHigh, DWORD maximumSizeLow);
  // A named mapping backed by the paging file. When another process made it
  // first the existing one is opened: IsExist() right after tells.
  bool Create(const std::wstring& name, DWORD protection, DWORD maximumSizeHigh,
              DWORD maximumSizeLow);
  // OpenFileMappingW, not inheritable.
  bool Open(const std::wstring& name, DWORD desiredAccess);
  // Maps a view of the held mapping; `count` 0 maps to the end.
  bool Mapping(DWORD desiredAccess, DWORD offsetHigh, DWORD offsetLow, SIZE_T count);

  void* GetMapAddress() const;
  bool IsOpened() const;
  // The calling thread's last error is ERROR_ALREADY_EXISTS: meaningful only
  // right after a named Create.
  bool IsExist() const;

  // Unmaps the view and closes the mapping.
  virtual void Close();

 protected:
  void ReleaseMapping();

 private:
  HANDLE mapping_;
  void* view_;
};

}  // namespace ZnLib

#endif  // COMMON_FOUNDATION_ZN_FILE_MAPPING_H_
