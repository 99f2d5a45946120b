#ifndef PLATFORM_CEF_CEF_COOKIE_H_
#define PLATFORM_CEF_CEF_COOKIE_H_

#include <vector>

#include "platform/cef/cef_base.h"
#include "platform/cef/cef_types.h"

// The cookie store, in memory only. Loads send every matching cookie that
// has not expired; cookies in responses are not taken in (this runtime keeps
// only what the program sets).
class CefCookieManager : public virtual CefBase {
 public:
  static CefRefPtr<CefCookieManager> GetGlobalManager();

  // Schemes whose addresses may carry cookies; "http" and "https" until set.
  virtual void SetSupportedSchemes(const std::vector<CefString>& schemes) = 0;
  // IO thread only. False off the IO thread, for an address without host or
  // of an unsupported scheme, a domain the host doesn't belong to, or a
  // cookie already expired (which also removes a stored one of that name).
  // A cookie with the same name, domain and path replaces the stored one.
  virtual bool SetCookie(const CefString& url, const CefCookie& cookie) = 0;
  // IO thread only. Removes the cookies of `url` (all when empty) with the
  // name (all when empty).
  virtual bool DeleteCookies(const CefString& url, const CefString& cookie_name) = 0;
};

#endif  // PLATFORM_CEF_CEF_COOKIE_H_
