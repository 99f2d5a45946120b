/*
 * Opens a WinINet session on construction, passes options to it while it lives and closes it on
 * destruction.
 */
#include "common/foundation/zn_internet_session.h"

#include <windows.h>
#include <wininet.h>

namespace ZnLib {

ZNInternetSession::ZNInternetSession()
    : ZNInternetSession(nullptr, INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0) {}

ZNInternetSession::ZNInternetSession(const wchar_t* agent, unsigned long accessType,
                                     const wchar_t* proxy, const wchar_t* proxyBypass,
                                     unsigned long flags)
    : handle_(InternetOpenW(agent, accessType, proxy, proxyBypass, flags)) {}

ZNInternetSession::~ZNInternetSession() {
  if (handle_ != nullptr) InternetCloseHandle(handle_);
}

void ZNInternetSession::SetOption(unsigned long option, unsigned long value) {
  // InternetSetOptionW takes an address, so the value needs a local variable of exactly the size
  // passed.
  DWORD dword = value;
  SetOption(option, &dword, sizeof(dword));
}

void ZNInternetSession::SetOption(unsigned long option, const wchar_t* text) {
  // The length leaves out the terminating NUL, so "abc" is passed as 3; a null text goes with
  // length 0.
  SetOption(option, const_cast<wchar_t*>(text), text ? lstrlenW(text) : 0);
}

void ZNInternetSession::SetOption(unsigned long option, void* buffer, unsigned long length) {
  if (handle_ != nullptr) InternetSetOptionW(handle_, option, buffer, length);
}

}  // namespace ZnLib
