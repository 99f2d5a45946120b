/*
 * Switches redirection off in the constructor and back in the destructor, keeping the earlier
 * state in between.
 */
#include "common/system/zn_wow_fs_redirection_helper.h"

#include <windows.h>

#include "common/system/zn_software_detect.h"

namespace ZnLib {

namespace {
typedef BOOL(WINAPI* DisableFn)(PVOID*);
typedef BOOL(WINAPI* RevertFn)(PVOID);
}  // namespace

ZNWowFsRedirectionHelper::ZNWowFsRedirectionHelper()
    : disable_(nullptr), state_(nullptr), revert_(nullptr), wow64_(ZNSoftwareDetect::IsWow64()) {
  if (!wow64_) return;
  HMODULE kernel = GetModuleHandleW(L"kernel32");
  if (kernel == nullptr) return;
  // Looked up at run time, because a direct import would stop the program from starting on a
  // Windows whose kernel32 lacks these functions.
  disable_ = reinterpret_cast<void*>(GetProcAddress(kernel, "Wow64DisableWow64FsRedirection"));
  revert_ = reinterpret_cast<void*>(GetProcAddress(kernel, "Wow64RevertWow64FsRedirection"));
  if (disable_ != nullptr) reinterpret_cast<DisableFn>(disable_)(&state_);
}

ZNWowFsRedirectionHelper::~ZNWowFsRedirectionHelper() {
  if (wow64_ && revert_ != nullptr) reinterpret_cast<RevertFn>(revert_)(state_);
}

}  // namespace ZnLib
