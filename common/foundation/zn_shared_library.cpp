#include "common/foundation/zn_shared_library.h"

#include <memory>

namespace ZnLib {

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
  HINSTANCE module = LoadLibraryExW(path.c_str(), nullptr, flags);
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
