/*
 * Carries one cookie from the calling thread to the browser's global cookie store.
 * PostSetCookieTask puts the values into a task and queues it on the IO thread, where Execute
 * builds the record and stores it. The caller gets no result: a refusal only reaches the log.
 */
#include "extentions/src/webkit/set_cookie_task.h"

#include <ctime>
#include <cwctype>

#include "common/foundation/zn_log.h"
#include "platform/cef/cef_cookie.h"

namespace ZnLib {

SetCookieTask::SetCookieTask(const std::wstring& url, const std::wstring& name,
                             const std::wstring& value, int64_t expiry)
    : url_(url), name_(name), value_(value), expiry_(expiry) {}

CefCookie SetCookieTask::BuildCookie(const std::wstring& name, const std::wstring& value,
                                     int64_t expiry, int64_t now) {
  CefCookie cookie;
  cookie.name = name;
  cookie.value = value;
  cookie.path = L"/";
  cookie.secure = 0;
  cookie.httponly = 0;
  // The comparison is strict: with now at 1600000000, an expiry of 1600000000 gives 0 and
  // 1600000001 gives 1.
  cookie.has_expires = expiry > now ? 1 : 0;
  if (cookie.has_expires) cef_time_from_timet(static_cast<time_t>(expiry), &cookie.expires);
  return cookie;
}

bool SetCookieTask::IsHttps(const std::wstring& url) {
  static const wchar_t kHttps[] = L"https://";
  // Keeps url[i] in range in the loop, which reads exactly eight characters.
  if (url.size() < 8) return false;
  for (size_t i = 0; i < 8; ++i) {
    if (towlower(url[i]) != kHttps[i]) return false;
  }
  return true;
}

void SetCookieTask::Execute() {
  // The clock is read when the task runs, so an expiry that passes while it is queued gives a
  // session cookie.
  CefCookie cookie = BuildCookie(name_, value_, expiry_, static_cast<int64_t>(time(nullptr)));
  cookie.secure = IsHttps(url_) ? 1 : 0;
  CefRefPtr<CefCookieManager> manager = CefCookieManager::GetGlobalManager();
  if (!manager || !manager->SetCookie(url_, cookie)) {
    ZN_LOG_WARN(L"SetCookieTask: the cookie store refused the cookie " << name_);
  }
}

void PostSetCookieTask(const std::wstring& url, const std::wstring& name,
                       const std::wstring& value, int64_t expiry) {
  CefPostTask(TID_IO, new SetCookieTask(url, name, value, expiry));
}

}  // namespace ZnLib
