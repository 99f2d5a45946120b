#include "src/client/qv_url_host.h"

#include <cwctype>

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

}  // namespace

std::wstring QVUrlHost::AuthorityOf(const std::wstring& address) {
  size_t start = address.find(L"://");
  if (start == std::wstring::npos) return std::wstring();
  start += 3;
  const size_t end = address.find_first_of(L"/?#\\", start);
  std::wstring authority =
      address.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start);
  // "user:password@" names no place; what follows the last '@' does.
  const size_t at = authority.rfind(L'@');
  if (at != std::wstring::npos) authority.erase(0, at + 1);
  return authority;
}

bool QVUrlHost::Parse(const std::wstring& address, QVUrlHost* out) {
  const size_t separator = address.find(L"://");
  if (separator == std::wstring::npos) return false;
  const std::wstring scheme = Lower(address.substr(0, separator));
  if (scheme != L"http" && scheme != L"https") return false;
  std::wstring host;
  int port = 0;
  SplitHostPort(Lower(AuthorityOf(address)), &host, &port);
  if (host.empty() || port < 0) return false;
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
