#include "src/client/qv_url_host.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <cwctype>
#include <string>

namespace ZnLib {
namespace {

std::wstring Lower(std::wstring text) {
  for (wchar_t& c : text) c = static_cast<wchar_t>(std::towlower(c));
  return text;
}

int DefaultPort(const std::wstring& scheme) { return scheme == L"https" ? 443 : 80; }

// "name" and the port of "name:port" or "[v6]:port"; port 0 when none is
// written, -1 when what is written is not a port.
void SplitHostPort(const std::wstring& authority, std::wstring* host, int* port) {
  size_t colon = std::wstring::npos;
  if (!authority.empty() && authority[0] == L'[') {
    const size_t close = authority.find(L']');
    if (close != std::wstring::npos && close + 1 < authority.size() &&
        authority[close + 1] == L':') {
      colon = close + 1;
    }
  } else {
    colon = authority.rfind(L':');
  }
  *host = authority.substr(0, colon);
  *port = 0;
  if (colon == std::wstring::npos) return;
  const std::wstring digits = authority.substr(colon + 1);
  if (digits.empty() || digits.size() > 5) {
    *port = -1;
    return;
  }
  int value = 0;
  for (wchar_t c : digits) {
    if (c < L'0' || c > L'9') {
      *port = -1;
      return;
    }
    value = value * 10 + (c - L'0');
  }
  *port = value >= 1 && value <= 65535 ? value : -1;
}

// The authority of an http(s) address as libcurl (which fetches it) reads
// it: user info dropped, the host lower case, the port as written (0 when
// none is). False for an address whose authority a browser and libcurl could
// read as two places: a '\\' in it (a browser ends the host there, libcurl
// takes it into the user info), more than one '@', a '%' escape, white space
// or a control character anywhere, characters outside ASCII, or other than
// two slashes after the scheme.
bool ReadAuthority(const std::wstring& address, std::wstring* scheme, std::wstring* host,
                   int* port) {
  const size_t separator = address.find(L"://");
  if (separator == std::wstring::npos || separator == 0) return false;
  for (wchar_t c : address) {
    if (c <= L' ' || c == 0x7f) return false;
  }
  const size_t start = separator + 3;
  const size_t end = address.find_first_of(L"/?#", start);
  const std::wstring authority =
      address.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start);
  if (authority.empty()) return false;
  if (std::count(authority.begin(), authority.end(), L'@') > 1) return false;
  for (wchar_t c : authority) {
    if (c > 0x7e || c == L'\\' || c == L'%') return false;
  }
  *scheme = Lower(address.substr(0, separator));
  if (*scheme != L"http" && *scheme != L"https") return false;
  // Only the scheme and the authority go to libcurl: they are ASCII, and the
  // rest of the address does not move where the authority ends.
  const std::string text(scheme->begin(), scheme->end());
  const std::string narrow = text + "://" + std::string(authority.begin(), authority.end()) + "/";
  CURLU* url = curl_url();
  if (url == nullptr) return false;
  bool ok = curl_url_set(url, CURLUPART_URL, narrow.c_str(), 0) == CURLUE_OK;
  char* part = nullptr;
  std::string read_host;
  if (ok && curl_url_get(url, CURLUPART_HOST, &part, 0) == CURLUE_OK && part != nullptr) {
    read_host = part;
  } else {
    ok = false;
  }
  curl_free(part);
  part = nullptr;
  long read_port = 0;
  if (ok) {
    const CURLUcode code = curl_url_get(url, CURLUPART_PORT, &part, 0);
    if (code == CURLUE_OK && part != nullptr) {
      read_port = std::strtol(part, nullptr, 10);
      if (read_port < 1 || read_port > 65535) ok = false;
    } else if (code != CURLUE_NO_PORT) {
      ok = false;
    }
    curl_free(part);
  }
  curl_url_cleanup(url);
  if (!ok || read_host.empty()) return false;
  *host = Lower(std::wstring(read_host.begin(), read_host.end()));
  *port = static_cast<int>(read_port);
  return true;
}

}  // namespace

std::wstring QVUrlHost::AuthorityOf(const std::wstring& address) {
  std::wstring scheme;
  std::wstring host;
  int port = 0;
  if (!ReadAuthority(address, &scheme, &host, &port)) return std::wstring();
  return port == 0 ? host : host + L":" + std::to_wstring(port);
}

bool QVUrlHost::Parse(const std::wstring& address, QVUrlHost* out) {
  std::wstring scheme;
  std::wstring host;
  int port = 0;
  if (!ReadAuthority(address, &scheme, &host, &port)) return false;
  out->scheme = scheme;
  out->host = host;
  out->port = port == 0 ? DefaultPort(scheme) : port;
  return true;
}

bool QVUrlHost::IsOnHosts(const std::wstring& address, const std::vector<std::wstring>& hosts) {
  QVUrlHost target;
  if (!Parse(address, &target)) return false;
  for (const std::wstring& entry : hosts) {
    std::wstring host;
    int port = 0;
    SplitHostPort(Lower(entry), &host, &port);
    if (host.empty() || port < 0) continue;
    if (port == 0) port = DefaultPort(target.scheme);
    if (host == target.host && port == target.port) return true;
  }
  return false;
}

std::wstring QVUrlHost::OriginOf(const std::wstring& address) {
  QVUrlHost place;
  if (!Parse(address, &place)) return std::wstring();
  return place.scheme + L"://" + place.host + L":" + std::to_wstring(place.port);
}

bool QVUrlHost::IsAtOrigins(const std::wstring& address, const std::vector<std::wstring>& origins) {
  QVUrlHost target;
  if (!Parse(address, &target)) return false;
  for (const std::wstring& entry : origins) {
    QVUrlHost origin;
    if (!Parse(entry, &origin)) continue;
    if (origin.scheme == target.scheme && origin.host == target.host &&
        origin.port == target.port) {
      return true;
    }
  }
  return false;
}

}  // namespace ZnLib
