/*
 * Drives the progress display of a taskbar button through the shell's ITaskbarList3. The
 * constructor joins COM and decides once whether the system has the feature; Init then creates the
 * interface to which both setters forward. Where the feature is absent, Init and the setters
 * report success without asking for an interface.
 */
#include "common/system/zn_taskbar_utils.h"

#include <string>

#include "common/system/zn_system_info.h"

namespace ZnLib {

ZNTaskbarUtils::ZNTaskbarUtils() : supported_(false), taskbar_(nullptr), comInitialized_(false) {
  const HRESULT result = CoInitialize(nullptr);
  // S_FALSE still counts one initialisation to undo; RPC_E_CHANGED_MODE (a
  // caller's multi-threaded apartment) counts none.
  comInitialized_ = result == S_OK || result == S_FALSE;
  CheckWindowsVersion();
}

ZNTaskbarUtils::~ZNTaskbarUtils() {
  // Released before CoUninitialize, which may unload the server the interface lives in.
  if (taskbar_ != nullptr) taskbar_->Release();
  if (comInitialized_) CoUninitialize();
}

void ZNTaskbarUtils::CheckWindowsVersion() {
  std::wstring name;
  unsigned major = 0;
  unsigned minor = 0;
  // Major version 5 and a failed version query both leave the object unsupported.
  supported_ = ZNSystemInfo::GetWindowsVersion(name, major, minor) && major > 5;
}

bool ZNTaskbarUtils::Init() {
  if (!supported_) return true;
  // A repeated Init drops the old reference first, so the object owns at most one.
  if (taskbar_ != nullptr) {
    taskbar_->Release();
    taskbar_ = nullptr;
  }
  ITaskbarList3* taskbar = nullptr;
  if (FAILED(CoCreateInstance(CLSID_TaskbarList, nullptr, CLSCTX_INPROC_SERVER, IID_ITaskbarList3,
                              reinterpret_cast<void**>(&taskbar))) ||
      taskbar == nullptr) {
    return false;
  }
  taskbar_ = taskbar;
  return SUCCEEDED(taskbar_->HrInit());
}

bool ZNTaskbarUtils::SetProgressState(HWND window, TBPFLAG state) {
  if (!supported_) return true;
  if (taskbar_ == nullptr) return false;
  return SUCCEEDED(taskbar_->SetProgressState(window, state));
}

bool ZNTaskbarUtils::SetProgressValue(HWND window, unsigned long long completed, unsigned long long total) {
  if (!supported_) return true;
  if (taskbar_ == nullptr) return false;
  return SUCCEEDED(taskbar_->SetProgressValue(window, completed, total));
}

}  // namespace ZnLib
