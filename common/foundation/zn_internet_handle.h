#ifndef COMMON_FOUNDATION_ZN_INTERNET_HANDLE_H_
#define COMMON_FOUNDATION_ZN_INTERNET_HANDLE_H_

#include "common/foundation/zn_export.h"

namespace ZnLib {

// Owner of one WinINet handle of any kind (connection, request, URL). Owners
// of a parent and a child handle close the child first; declaring the child
// after the parent gets that order from the destructors.
class ZN_API ZNInternetHandle {
 public:
  ZNInternetHandle();
  ~ZNInternetHandle();

  ZNInternetHandle(const ZNInternetHandle&) = delete;
  ZNInternetHandle& operator=(const ZNInternetHandle&) = delete;

  // Closes the held handle first, then takes `handle` (null allowed).
  ZNInternetHandle& operator=(void* handle);
  // InternetCloseHandle when a handle is held; empty afterwards.
  void Close();

  operator void*() const { return handle_; }

 private:
  void* handle_;
};

}  // namespace ZnLib

#endif  // COMMON_FOUNDATION_ZN_INTERNET_HANDLE_H_
