/*
 * Plain text surgery on an address: finds the first ".com" and prints what follows it behind the
 * agent's address and port.
 */
#include "src/client/qv_agent_url.h"

#include "common/foundation/zn_string_utils.h"

namespace ZnLib {

std::wstring RewriteUrlForAgent(const std::wstring& url, const std::wstring& agent_ip, int port) {
  const std::wstring::size_type at = ZNStringUtils::FindNoCase(url, L".com", 0);
  if (at == std::wstring::npos || at >= url.size()) return url;
  std::wstring result;
  // The 4 skips ".com" itself.
  ZNStringUtils::Format(result, L"%s:%d%s", agent_ip.c_str(), port, url.substr(at + 4).c_str());
  return result;
}

}  // namespace ZnLib
