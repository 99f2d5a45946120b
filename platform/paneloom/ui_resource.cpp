/*
 * Finds the module that holds the resources and reads strings and raw bytes from it, handing out
 * bytes in place without copying them.
 */
#include "platform/paneloom/ui_resource.h"

#include <atomic>

namespace Paneloom {
namespace {

std::atomic<HINSTANCE> g_resource_instance{nullptr};

}  // namespace

void SetResourceInstance(HINSTANCE instance) { g_resource_instance = instance; }

HINSTANCE GetResourceInstance() {
  // Read once, so the null test and the returned handle agree even if another thread sets it in
  // between.
  HINSTANCE instance = g_resource_instance;
  return instance != nullptr ? instance : GetModuleHandleW(nullptr);
}

std::wstring LoadStr(UINT id) {
  // With a zero buffer size LoadStringW hands out a pointer into the resource
  // itself, so strings of any length load whole.
  const wchar_t* text = nullptr;
  int length = LoadStringW(GetResourceInstance(), id, reinterpret_cast<LPWSTR>(&text), 0);
  if (length <= 0 || text == nullptr) return {};
  // Strings in the resource table are not null-terminated, so the length must be passed along.
  return std::wstring(text, static_cast<size_t>(length));
}

bool LoadResourceBytes(HINSTANCE instance, UINT id, const wchar_t* type, const BYTE** data,
                       DWORD* size) {
  *data = nullptr;
  *size = 0;
  HRSRC info = FindResourceW(instance, MAKEINTRESOURCEW(id), type);
  if (info == nullptr) return false;
  HGLOBAL handle = LoadResource(instance, info);
  if (handle == nullptr) return false;
  const void* bytes = LockResource(handle);
  DWORD length = SizeofResource(instance, info);
  // A resource of zero length counts as missing, so success means at least one byte.
  if (bytes == nullptr || length == 0) return false;
  *data = static_cast<const BYTE*>(bytes);
  *size = length;
  return true;
}

}  // namespace Paneloom
