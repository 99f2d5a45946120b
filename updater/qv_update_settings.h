#ifndef UPDATER_QV_UPDATE_SETTINGS_H_
#define UPDATER_QV_UPDATE_SETTINGS_H_

#include <windows.h>

#include <string>

namespace ZnLib {
namespace updater {

// What the command line tells one update run. The teacher client writes
// "-version=%s -url=%s -pid=%d -hwnd=%d -bUseAgent=0"; other callers may ask
// for agent mode with "-bUseAgent=1 -agentIp=... -downloadPort=..." (and
// "-reqPort", "-uploadPort", kept but unused). A missing switch reads as an
// empty text, a missing or unparsable number as 0.
struct QVUpdateSettings {
  HWND owner = nullptr;
  int pid = 0;
  std::wstring version;
  std::wstring url;  // already rewritten for the agent in agent mode
  int use_agent = 0;
  std::wstring agent_ip;
  int req_port = 0;
  int download_port = 0;
  int upload_port = 0;

  static QVUpdateSettings FromCommandLine(const wchar_t* command_line);
  // The address of a file download, rewritten in agent mode.
  std::wstring DownloadUrl(const std::wstring& url) const;
};


// The value of a process environment variable; empty when it is not set.
std::wstring GetEnvironmentVariableString(const std::wstring& name);

}  // namespace updater
}  // namespace ZnLib

#endif  // UPDATER_QV_UPDATE_SETTINGS_H_
