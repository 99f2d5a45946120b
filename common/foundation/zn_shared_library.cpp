#include "common/foundation/zn_shared_library.h"

#include <memory>

namespace ZnLib {

namespace {

// LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR up to LOAD_LIBRARY_SEARCH_DEFAULT_DIRS.
const unsigned long kSearchFlags = 0x00001F00;

ZNSharedLibrary::LoadFunction g_loadLibraryEx = &LoadLibraryExW;

bool IsSlash(wchar_t c) { return c == L'\\' || c == L'/'; }

// "X:\..." or "\\server\..." (also "\\?\..."): nothing in it depends on
// the current folder or drive.
bool IsFullPath(const std::wstring& path) {
  if (path.size() >= 3 && ((path[0] >= L'A' && path[0] <= L'Z') || (path[0] >= L'a' && path[0] <= L'z')) &&
      path[1] == L':' && IsSlash(path[2])) {
    return true;
  }
  return path.size() >= 2 && IsSlash(path[0]) && IsSlash(path[1]);
}

}  // namespace

void ZNSharedLibrary::SetLoadFunctionForTesting(LoadFunction load) {
  g_loadLibraryEx = load != nullptr ? load : &LoadLibraryExW;
}

ZNSharedLibrary::ZNSharedLibrary() : module_(nullptr) {}

ZNSharedLibrary::~ZNSharedLibrary() {
  if (module_) FreeLibrary(module_);
}

void ZNSharedLibrary::Hold(HINSTANCE module) {
  // Should the old reference refuse to go, it is dropped: the new module is
  // what the caller asked for.
  if (module_) FreeLibrary(module_);
  module_ = module;
}

bool ZNSharedLibrary::LoadSharedLib(const std::wstring& path) {
  HINSTANCE module = LoadLibraryW(path.c_str());
  if (!module) return false;
  Hold(module);
  return true;
}

bool ZNSharedLibrary::LoadSharedLibEx(const std::wstring& path, unsigned long flags) {
  HINSTANCE module = g_loadLibraryEx(path.c_str(), nullptr, flags);
  // XP, and Vista and 7 without the loader update, know none of the search
  // flags and refuse the call. A bare name is then loaded from the system
  // folder by its full path, which keeps the current folder out as the flags
  // would; its own imports are looked for beside it first, as they are for
  // a full path given.
  if (!module && (flags & kSearchFlags) != 0 && GetLastError() == ERROR_INVALID_PARAMETER) {
    // Only a bare name or a full path: any other name would be looked for
    // from the current folder once the flags are dropped.
    if (path.empty()) return false;
    if (path.find_first_of(L"\\/:") == std::wstring::npos) {
      wchar_t system[MAX_PATH] = {0};
      const UINT length = GetSystemDirectoryW(system, MAX_PATH);
      if (length == 0 || length >= MAX_PATH) return false;
      const std::wstring full = std::wstring(system, length) + L"\\" + path;
      module = g_loadLibraryEx(full.c_str(), nullptr, (flags & ~kSearchFlags) | LOAD_WITH_ALTERED_SEARCH_PATH);
    } else if (IsFullPath(path)) {
      module = g_loadLibraryEx(path.c_str(), nullptr, (flags & ~kSearchFlags) | LOAD_WITH_ALTERED_SEARCH_PATH);
    } else {
      SetLastError(ERROR_INVALID_PARAMETER);
      return false;
    }
  }
  if (!module) return false;
  Hold(module);
  return true;
}

bool ZNSharedLibrary::UnloadSharedLib() {
  if (!module_ || !FreeLibrary(module_)) return false;
  module_ = nullptr;
  return true;
}

bool ZNSharedLibrary::IsLoaded() const { return module_ != nullptr; }

HINSTANCE ZNSharedLibrary::GetHandle() const { return module_; }

ZNSharedLibrary::SharedLibProc ZNSharedLibrary::GetSharedLibProc(const char* name) const {
  if (!module_ || !name) return nullptr;
  return GetProcAddress(module_, name);
}

std::wstring ZNSharedLibrary::GetModuleFullName(HINSTANCE module) {
  if (!module) module = GetModuleHandleW(nullptr);
  wchar_t buffer[MAX_PATH];
  const DWORD length = GetModuleFileNameW(module, buffer, MAX_PATH);
  if (length == 0) return std::wstring();
  if (length < MAX_PATH) return std::wstring(buffer, length);

  // A full buffer may still hold a path of exactly MAX_PATH characters: one
  // more character of room tells.
  std::unique_ptr<wchar_t[]> larger(new wchar_t[MAX_PATH + 1]);
  const DWORD again = GetModuleFileNameW(module, larger.get(), MAX_PATH + 1);
  if (again == 0 || again >= MAX_PATH + 1) return std::wstring();
  return std::wstring(larger.get(), again);
}

}  // namespace ZnLib
