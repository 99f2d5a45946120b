/*
 * Reads one update run's settings from the command line and rewrites addresses when the run goes
 * through an agent. The list address is rewritten once while parsing, file addresses later through
 * DownloadUrl, both with the same agent address and download port.
 */
#include "updater/qv_update_settings.h"

#include <cwchar>
#include <cwctype>

#include "common/foundation/zn_cmd_line_parser.h"
#include "src/client/qv_agent_url.h"

namespace ZnLib {
namespace updater {
namespace {

// Parsing stops at the first character that is no digit: "12ab" reads as 12, "abc" as 0.
long long ReadNumber(const ZNCmdLineParser& parser, const wchar_t* name) {
  const std::wstring text = parser.GetValue(name);
  return text.empty() ? 0 : std::wcstoll(text.c_str(), nullptr, 10);
}

}  // namespace

QVUpdateSettings QVUpdateSettings::FromCommandLine(const wchar_t* command_line) {
  QVUpdateSettings settings;
  ZNCmdLineParser parser(command_line != nullptr ? command_line : L"");
  // Window handles are 32-bit values even in a 64-bit process.
  settings.owner = reinterpret_cast<HWND>(
      static_cast<LONG_PTR>(static_cast<int>(ReadNumber(parser, L"-hwnd"))));
  settings.version = parser.GetValue(L"-version");
  settings.pid = static_cast<int>(ReadNumber(parser, L"-pid"));
  settings.use_agent = static_cast<int>(ReadNumber(parser, L"-bUseAgent"));
  settings.url = parser.GetValue(L"-url");
  // Without agent mode the agent switches are not read, and their fields keep the defaults even
  // when the switches are given.
  if (settings.use_agent != 0) {
    settings.agent_ip = parser.GetValue(L"-agentIp");
    settings.req_port = static_cast<int>(ReadNumber(parser, L"-reqPort"));
    settings.download_port = static_cast<int>(ReadNumber(parser, L"-downloadPort"));
    settings.upload_port = static_cast<int>(ReadNumber(parser, L"-uploadPort"));
    // Must follow the reads of agent_ip and download_port, which it uses.
    settings.url = RewriteUrlForAgent(settings.url, settings.agent_ip, settings.download_port);
  }
  return settings;
}

std::wstring QVUpdateSettings::DownloadUrl(const std::wstring& url) const {
  return use_agent != 0 ? RewriteUrlForAgent(url, agent_ip, download_port) : url;
}

std::wstring GetEnvironmentVariableString(const std::wstring& name) {
  const DWORD size = GetEnvironmentVariableW(name.c_str(), nullptr, 0);
  if (size == 0) return {};
  std::wstring value(size, L'\0');
  const DWORD got = GetEnvironmentVariableW(name.c_str(), &value[0], size);
  // The first call counts the terminating null, the second does not: "a;b;c" gives 6, then 5. If
  // the value grew in between, `got` is not below `size` and the result is empty.
  value.resize(got < size ? got : 0);
  return value;
}

}  // namespace updater
}  // namespace ZnLib
