/*
 * Keeps cookies in one process-wide list in memory and picks those that belong to a given address.
 * Setting a cookie parses the address, checks the cookie's text and domain, fills in a default
 * path and then replaces, adds or removes an entry. Reading applies expiry, the secure flag and
 * the host and path rules, then orders the result for the Cookie header. A single lock guards the
 * list and the supported schemes, since reads and resets aren't tied to the IO thread as setting
 * and deleting are.
 */
#include "platform/cef/cef_cookie.h"

#include <algorithm>
#include <cwctype>
#include <mutex>

#include "platform/cef/cef_task.h"
#include "platform/cef/internal/runtime.h"

namespace {

std::wstring Lower(std::wstring text) {
  for (wchar_t& c : text) c = static_cast<wchar_t>(towlower(c));
  return text;
}

struct Address {
  std::wstring scheme;
  std::wstring host;  // lower case, without port
  std::wstring path;  // begins with '/'
};

// Fails without "://" or with an empty host, and may then leave `out` partly filled. An authority
// of u@Host:81 gives the host "host", and a path of /a/b?x=1 gives "/a/b".
bool ParseAddress(const std::wstring& url, Address* out) {
  const size_t colon = url.find(L"://");
  if (colon == std::wstring::npos) return false;
  out->scheme = cef_internal::SchemeOf(url);
  const size_t host_start = colon + 3;
  size_t host_end = url.find_first_of(L"/?#", host_start);
  if (host_end == std::wstring::npos) host_end = url.size();
  std::wstring authority = url.substr(host_start, host_end - host_start);
  const size_t at = authority.rfind(L'@');
  if (at != std::wstring::npos) authority = authority.substr(at + 1);
  const size_t port = authority.rfind(L':');
  // The colons inside an IPv6 host such as [::1] don't start a port, so an authority with a
  // bracket isn't cut.
  if (port != std::wstring::npos && authority.find(L']') == std::wstring::npos) {
    authority = authority.substr(0, port);
  }
  out->host = Lower(authority);
  // An address that ends after its host, or goes straight on to a query or fragment, gets the path
  // "/".
  std::wstring path = host_end < url.size() && url[host_end] == L'/' ? url.substr(host_end) : L"/";
  path = path.substr(0, path.find_first_of(L"?#"));
  out->path = path.empty() ? L"/" : path;
  return !out->host.empty();
}

bool DomainMatches(const std::wstring& host, const std::wstring& domain) {
  if (host == domain) return true;
  // The character before the suffix must be a dot: "a.shop.test" matches "shop.test", but
  // "myshop.test" doesn't. The size check comes first and keeps the index in range.
  return host.size() > domain.size() &&
         host.compare(host.size() - domain.size(), domain.size(), domain) == 0 &&
         host[host.size() - domain.size() - 1] == L'.';
}

bool PathMatches(const std::wstring& request_path, const std::wstring& cookie_path) {
  // "/a" covers "/a" and "/a/b" but not "/ab". The cookie path must not be empty because its last
  // character is read below; SetCookie fills in a missing one before storing.
  if (request_path.compare(0, cookie_path.size(), cookie_path) != 0) return false;
  return request_path.size() == cookie_path.size() || cookie_path.back() == L'/' ||
         request_path[cookie_path.size()] == L'/';
}

// Names and values that would break the Cookie header of later requests
// (or smuggle another header into them) are refused, as browsers do.
bool ValidCookieText(const std::wstring& text, bool is_name) {
  for (wchar_t c : text) {
    if (c < 0x20 || c == 0x7f || c == L';') return false;
    // The first equals sign ends the name in the header, so only values may contain one.
    if (is_name && (c == L'=' || c == L' ' || c == L'\t')) return false;
  }
  return true;
}

struct StoredCookie {
  CefCookie cookie;
  std::wstring domain;  // lower case, no leading dot
  // Set when the caller names no domain: the cookie then goes to exactly that host, otherwise to
  // subdomains too.
  bool host_only;
  time_t expires;  // 0: a session cookie
};

class CookieManagerImpl : public CefCookieManager {
 public:
  void SetSupportedSchemes(const std::vector<CefString>& schemes) override {
    std::lock_guard<std::mutex> hold(lock_);
    // Stored cookies of a scheme no longer listed stay in the list, but For returns nothing for
    // such addresses.
    schemes_.clear();
    for (const CefString& scheme : schemes) schemes_.push_back(Lower(scheme));
  }

  bool SetCookie(const CefString& url, const CefCookie& cookie) override {
    if (!CefCurrentlyOn(TID_IO)) return false;
    Address address;
    if (!ParseAddress(url, &address) || cookie.name.empty()) return false;
    if (!ValidCookieText(cookie.name, true) || !ValidCookieText(cookie.value, false) ||
        !ValidCookieText(cookie.path, false) || !ValidCookieText(cookie.domain, true)) {
      return false;
    }
    std::lock_guard<std::mutex> hold(lock_);
    if (!Supported(address.scheme)) return false;
    StoredCookie stored;
    stored.cookie = cookie;
    stored.host_only = cookie.domain.empty();
    std::wstring domain = Lower(cookie.domain);
    // ".shop.test" and "shop.test" are stored alike, so either form replaces the other.
    if (!domain.empty() && domain[0] == L'.') domain.erase(0, 1);
    stored.domain = stored.host_only ? address.host : domain;
    if (!DomainMatches(address.host, stored.domain)) return false;
    if (stored.cookie.path.empty()) {
      const std::wstring& path = address.path;
      const size_t slash = path.rfind(L'/');
      // The default path is the address's path up to its last slash: "/a/b" gives "/a", "/a/"
      // gives "/a" and "/a" gives "/".
      stored.cookie.path = slash == 0 || slash == std::wstring::npos ? L"/" : path.substr(0, slash);
    }
    stored.expires = 0;
    if (cookie.has_expires) {
      time_t expires = 0;
      if (!cef_time_to_timet(&cookie.expires, &expires)) return false;
      stored.expires = expires;
    }
    // host_only is part of the identity, so a cookie for the host alone and one for the same name
    // as a domain can exist side by side.
    auto same = std::find_if(cookies_.begin(), cookies_.end(), [&](const StoredCookie& c) {
      return c.cookie.name == stored.cookie.name && c.domain == stored.domain &&
             c.host_only == stored.host_only && c.cookie.path == stored.cookie.path;
    });
    // This comes after the lookup because setting a cookie with a past date is also a way to
    // delete it; the result is false even when an entry was removed.
    if (cookie.has_expires && stored.expires <= time(nullptr)) {
      if (same != cookies_.end()) cookies_.erase(same);
      return false;
    }
    // Replacing in place keeps the cookie's position, which decides its order among paths of equal
    // length in For.
    if (same != cookies_.end()) {
      *same = stored;
    } else {
      cookies_.push_back(stored);
    }
    return true;
  }

  bool DeleteCookies(const CefString& url, const CefString& cookie_name) override {
    if (!CefCurrentlyOn(TID_IO)) return false;
    std::lock_guard<std::mutex> hold(lock_);
    Address address;
    const bool all_urls = url.empty();
    if (!all_urls && !ParseAddress(url, &address)) return false;
    // Path rules apply here too: deleting for an address with path "/" leaves a cookie stored
    // under "/a". The result is true even if nothing matched.
    cookies_.erase(std::remove_if(cookies_.begin(), cookies_.end(),
                                  [&](const StoredCookie& c) {
                                    if (!cookie_name.empty() && c.cookie.name != cookie_name) {
                                      return false;
                                    }
                                    return all_urls || Matches(c, address);
                                  }),
                   cookies_.end());
    return true;
  }

  std::vector<CefCookie> For(const std::wstring& url) {
    std::vector<CefCookie> out;
    Address address;
    if (!ParseAddress(url, &address)) return out;
    std::lock_guard<std::mutex> hold(lock_);
    if (!Supported(address.scheme)) return out;
    const time_t now = time(nullptr);
    // These pointers go into cookies_, so the lock must stay held until the cookies are copied out
    // below.
    std::vector<const StoredCookie*> matching;
    for (const StoredCookie& c : cookies_) {
      // Expired entries are only skipped here; they stay in the list until replaced or deleted.
      if (c.expires != 0 && c.expires <= now) continue;
      if (c.cookie.secure && address.scheme != L"https") continue;
      if (Matches(c, address)) matching.push_back(&c);
    }
    // Longer paths first, as browsers send them.
    std::stable_sort(matching.begin(), matching.end(),
                     [](const StoredCookie* a, const StoredCookie* b) {
                       return a->cookie.path.length() > b->cookie.path.length();
                     });
    for (const StoredCookie* c : matching) out.push_back(c->cookie);
    return out;
  }

  void Reset() {
    std::lock_guard<std::mutex> hold(lock_);
    cookies_.clear();
    schemes_ = {L"http", L"https"};
  }

 private:
  bool Supported(const std::wstring& scheme) const {
    return std::find(schemes_.begin(), schemes_.end(), scheme) != schemes_.end();
  }
  static bool Matches(const StoredCookie& c, const Address& address) {
    const bool host_ok =
        c.host_only ? address.host == c.domain : DomainMatches(address.host, c.domain);
    return host_ok && PathMatches(address.path, c.cookie.path);
  }

  std::mutex lock_;
  std::vector<std::wstring> schemes_{L"http", L"https"};
  std::vector<StoredCookie> cookies_;
};

CookieManagerImpl* Store() {
  // The static reference keeps the store alive, so the plain pointer handed out stays usable by
  // the functions below.
  static CefRefPtr<CookieManagerImpl> store = new CookieManagerImpl();
  return store.get();
}

}  // namespace

CefRefPtr<CefCookieManager> CefCookieManager::GetGlobalManager() { return Store(); }

namespace cef_internal {

std::string CookieHeaderFor(const std::wstring& url) {
  std::wstring header;
  for (const CefCookie& cookie : Store()->For(url)) {
    // Two cookies give "a=1; b=2", and none gives an empty string.
    if (!header.empty()) header += L"; ";
    header += cookie.name.ToWString() + L"=" + cookie.value.ToWString();
  }
  return CefString(header).ToString();
}

std::vector<CefCookie> CookiesFor(const std::wstring& url) { return Store()->For(url); }

void ResetCookieStore() { Store()->Reset(); }

}  // namespace cef_internal
