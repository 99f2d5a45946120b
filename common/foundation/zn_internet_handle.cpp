/*
 * Holds one WinINet handle and closes it once: Close clears the pointer afterwards, and assigning
 * the handle already held changes nothing, so it stays open.
 */
#include "common/foundation/zn_internet_handle.h"

#include <windows.h>
#include <wininet.h>

namespace ZnLib {

ZNInternetHandle::ZNInternetHandle() : handle_(nullptr) {}

ZNInternetHandle::~ZNInternetHandle() { Close(); }

ZNInternetHandle& ZNInternetHandle::operator=(void* handle) {
  if (handle != handle_) {
    Close();
    handle_ = handle;
  }
  return *this;
}

void ZNInternetHandle::Close() {
  if (handle_ != nullptr) {
    InternetCloseHandle(handle_);
    handle_ = nullptr;
  }
}

}  // namespace ZnLib
