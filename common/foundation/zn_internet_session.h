#ifndef COMMON_FOUNDATION_ZN_INTERNET_SESSION_H_
#define COMMON_FOUNDATION_ZN_INTERNET_SESSION_H_

#include "common/foundation/zn_export.h"

namespace ZnLib {

// Owner of one WinINet session (InternetOpenW), for callers that run several
// transfers on one session. A session that failed to open holds null, which
// the transfers given it report as failure.
class ZN_API ZNInternetSession {
 public:
  // No agent name, the system's proxy settings (INTERNET_OPEN_TYPE_PRECONFIG).
  ZNInternetSession();
  // InternetOpenW with exactly these values.
  ZNInternetSession(const wchar_t* agent, unsigned long accessType, const wchar_t* proxy,
                    const wchar_t* proxyBypass, unsigned long flags);
  ~ZNInternetSession();

  ZNInternetSession(const ZNInternetSession&) = delete;
  ZNInternetSession& operator=(const ZNInternetSession&) = delete;

  // InternetSetOptionW with a 4-byte value; the result is not reported.
  void SetOption(unsigned long option, unsigned long value);
  // InternetSetOptionW with the text and its length in characters.
  void SetOption(unsigned long option, const wchar_t* text);

  bool IsOpen() const { return handle_ != nullptr; }
  void* GetHandle() const { return handle_; }

 private:
  void SetOption(unsigned long option, void* buffer, unsigned long length);

  void* handle_;
};

}  // namespace ZnLib

#endif  // COMMON_FOUNDATION_ZN_INTERNET_SESSION_H_
