#ifndef COMMON_FOUNDATION_ZN_SHARED_LIBRARY_H_
#define COMMON_FOUNDATION_ZN_SHARED_LIBRARY_H_

#include <windows.h>

#include <string>

#include "common/foundation/zn_export.h"

namespace ZnLib {

// Owner of one module reference taken with LoadLibrary: optional system DLLs
// and outside engines bound at run time, and functions looked up in them by
// name. The destructor releases the reference.
//
// A bare name ("xldl.dll") is found through the normal DLL search order, which
// includes the current folder: whoever loads a module of its own passes a full
// path. Load failures leave the Windows error for GetLastError.
//
// An object belongs to one thread.
class ZN_API ZNSharedLibrary {
 public:
  // How a looked-up function comes back (GetProcAddress's own type);
  // callers cast it to the real type.
  typedef FARPROC SharedLibProc;

  ZNSharedLibrary();
  ~ZNSharedLibrary();

  ZNSharedLibrary(const ZNSharedLibrary&) = delete;
  ZNSharedLibrary& operator=(const ZNSharedLibrary&) = delete;

  // On success a module held before is released and the new one held; on
  // failure the object keeps what it had.
  bool LoadSharedLib(const std::wstring& path);
  // The same through LoadLibraryExW with `flags`. Where the system knows no
  // LOAD_LIBRARY_SEARCH_* flag (XP, Vista and 7 without the loader update),
  // a bare name given such flags is loaded from the system folder instead,
  // a full path as it is, both with LOAD_WITH_ALTERED_SEARCH_PATH so that
  // the library's own imports are looked for beside it; a relative path or
  // an empty name then fails.
  bool LoadSharedLibEx(const std::wstring& path, unsigned long flags);
  // False when nothing is held or FreeLibrary fails (the module then stays).
  bool UnloadSharedLib();
  bool IsLoaded() const;
  HINSTANCE GetHandle() const;
  // Null when nothing is held, the name is null or the module lacks it.
  SharedLibProc GetSharedLibProc(const char* name) const;

  // The module's full path (null: the running program); empty on failure and
  // for paths longer than 260 characters.
  static std::wstring GetModuleFullName(HINSTANCE module);

  // What LoadSharedLibEx calls in place of LoadLibraryExW; null restores it.
  // Lets a test answer as an older system does.
  using LoadFunction = HMODULE(WINAPI*)(LPCWSTR name, HANDLE file, DWORD flags);
  static void SetLoadFunctionForTesting(LoadFunction load);

 private:
  void Hold(HINSTANCE module);

  HINSTANCE module_;
};

}  // namespace ZnLib

#endif  // COMMON_FOUNDATION_ZN_SHARED_LIBRARY_H_
