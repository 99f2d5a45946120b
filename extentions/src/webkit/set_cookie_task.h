#ifndef EXTENTIONS_SRC_WEBKIT_SET_COOKIE_TASK_H_
#define EXTENTIONS_SRC_WEBKIT_SET_COOKIE_TASK_H_

#include <cstdint>
#include <string>

#include "platform/cef/cef_task.h"
#include "platform/cef/cef_types.h"

namespace ZnLib {

// Hands the login's session cookie to the browser's cookie store, which only
// the runtime's IO thread may change. The cookie is a host cookie of the
// address's host for every path. The server gives no Secure attribute, so a
// cookie handed over for an https address is made secure: it never goes
// over http, not even to the same host after a redirect that leaves https.
class SetCookieTask : public CefTask {
 public:
  // `expiry` in seconds since 1970-01-01 UTC.
  SetCookieTask(const std::wstring& url, const std::wstring& name, const std::wstring& value,
                int64_t expiry);

  // IO thread: sets the cookie through the global cookie manager.
  void Execute() override;

  // True for an https address (the scheme in any case).
  static bool IsHttps(const std::wstring& url);

  // The record Execute sets, for an expiry instant and the time `now` (both
  // seconds since 1970). An expiry that is not after `now` makes a session
  // cookie: a stale expiry from the server must not leave the browser
  // logged out.
  static CefCookie BuildCookie(const std::wstring& name, const std::wstring& value, int64_t expiry,
                               int64_t now);

 private:
  std::wstring url_;
  std::wstring name_;
  std::wstring value_;
  int64_t expiry_;
};

// Posts a SetCookieTask to the runtime's IO thread. Loads posted after it see
// the cookie.
void PostSetCookieTask(const std::wstring& url, const std::wstring& name,
                       const std::wstring& value, int64_t expiry);

}  // namespace ZnLib

#endif  // EXTENTIONS_SRC_WEBKIT_SET_COOKIE_TASK_H_
