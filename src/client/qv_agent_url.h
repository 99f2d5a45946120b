#ifndef SRC_CLIENT_QV_AGENT_URL_H_
#define SRC_CLIENT_QV_AGENT_URL_H_

#include <string>

namespace ZnLib {

// The address that reaches the same path through the teacher's agent: the
// part of `url` behind its first ".com" (found without regard to case) put
// after "<agent_ip>:<port>", with no scheme. An address without ".com" is
// returned unchanged, so only the deployed hosts are ever rerouted.
std::wstring RewriteUrlForAgent(const std::wstring& url, const std::wstring& agent_ip, int port);

}  // namespace ZnLib

#endif  // SRC_CLIENT_QV_AGENT_URL_H_
