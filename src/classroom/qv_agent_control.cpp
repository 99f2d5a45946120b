/*
 * Builds and edits a per-user copy of an nginx configuration and starts and ends the agent process
 * that reads it. CheckAgentDeployment belongs before StartAgent: it copies the templates, puts
 * local paths into the configuration in use and writes the listen ports from the settings.
 * StartAgent ends running copies and then launches a new one on that file, while StopAgent
 * launches the program once more with a quit signal. The edits are plain text replacements on a
 * whole file held in memory. The folder override for tests is plain global state without a lock.
 */
#include "src/classroom/qv_agent_control.h"

#include <windows.h>

#include <boost/shared_ptr.hpp>

#include <string>
#include <vector>

#include "common/foundation/zn_file.h"
#include "common/foundation/zn_file_name.h"
#include "common/foundation/zn_file_path_utils.h"
#include "common/foundation/zn_string_convert.h"
#include "common/foundation/zn_string_utils.h"
#include "common/foundation/zn_version_utils.h"
#include "common/system/zn_process_entry.h"
#include "common/system/zn_tool_help.h"
#include "src/client/qv_config_manager.h"
#include "src/client/qv_path_utils.h"

namespace ZnLib {

namespace {

// Working folders built by older clients have a layout the agent no longer
// reads; they are thrown away and rebuilt once.
const wchar_t kMinimumLayoutVersion[] = L"1.3.4.624";
const wchar_t kAgentImageName[] = L"QVAgent.exe";

bool g_agent_dir_overridden = false;
// Ends in a backslash when set, since file names are appended to it directly.
std::wstring g_agent_dir_override;

std::wstring AgentExePath() {
  if (g_agent_dir_overridden) return g_agent_dir_override + kAgentImageName;
  return QVPathUtils::GetAgentExePath();
}

std::wstring AgentTemplateDir() {
  if (g_agent_dir_overridden) return g_agent_dir_override + L"conf\\";
  return QVPathUtils::GetAgentConfDir();
}

// The whole file up to its first NUL byte; false when it can't be opened or
// read in full.
bool ReadWholeFile(const std::wstring& path, std::string& text) {
  ZNFile file;
  if (!file.Create(path, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING,
                   FILE_FLAG_SEQUENTIAL_SCAN)) {
    return false;
  }
  unsigned long long size = 0;
  // The limit keeps the size within size_t on 32-bit builds and within the DWORD count that Read
  // takes.
  if (!file.GetSize(size) || size > 0x7FFFFFFFull) return false;
  std::string bytes(static_cast<size_t>(size), '\0');
  size_t done = 0;
  while (done < bytes.size()) {
    DWORD got = 0;
    // A read may return less than asked, so the loop goes on from done. Zero bytes before the
    // expected size is a failure; an empty file skips the loop and succeeds with empty text.
    if (!file.Read(&bytes[done], static_cast<DWORD>(bytes.size() - done), got) || got == 0) {
      return false;
    }
    done += got;
  }
  const size_t nul = bytes.find('\0');
  if (nul != std::string::npos) bytes.resize(nul);
  text.swap(bytes);
  return true;
}

bool WriteWholeFile(const std::wstring& path, const std::string& text) {
  ZNFile file;
  // CREATE_ALWAYS empties an existing file at once, so a caller that edits a file in place must
  // have read it completely before this call.
  if (!file.Create(path, GENERIC_WRITE, FILE_SHARE_WRITE, CREATE_ALWAYS,
                   FILE_FLAG_SEQUENTIAL_SCAN)) {
    return false;
  }
  size_t done = 0;
  while (done < text.size()) {
    DWORD written = 0;
    const bool ok =
        file.Write(text.data() + done, static_cast<DWORD>(text.size() - done), written);
    done += written;
    if (!ok || written == 0) return false;
  }
  return file.Close();
}

// The agent reads backslashes in its configuration as escapes, so a Windows
// path goes in with each of them doubled, in the system code page.
std::string ConfigPathText(const std::wstring& path) {
  std::wstring doubled = path;
  ZNStringUtils::Replace(doubled, L"\\", L"\\\\");
  return ZNStringConvert::UnicodeStringToMultiByte(doubled, CP_ACP);
}

void ReplaceFirst(std::string& text, const std::string& what, const std::string& with) {
  const size_t at = text.find(what);
  if (at != std::string::npos) text.replace(at, what.size(), with);
}

void ReplaceEvery(std::string& text, const std::string& what, const std::string& with) {
  size_t at = 0;
  while ((at = text.find(what, at)) != std::string::npos) {
    text.replace(at, what.size(), with);
    // Searching goes on behind the inserted text, so a replacement that contains the searched text
    // can't loop forever.
    at += with.size();
  }
}

// Replaces what lies between the begin marker's line end and the end
// marker's comment sign. Markers out of order, or too close to enclose
// anything, leave the text as it is.
void ReplaceListenSection(std::string& text, const std::string& begin, const std::string& end,
                          int port) {
  const size_t b = text.find(begin);
  const size_t e = text.find(end);
  if (b == std::string::npos || e == std::string::npos) return;
  // The 2 skips the CR LF after the begin marker. With "#request_listen_port_begin" at the start
  // of the text, b is 1 and the marker has 25 characters, so from is 28, the first character of
  // the next line. e - 1 is the comment sign before the end marker and stays.
  const size_t from = b + begin.size() + 2;
  // Testing e first keeps e - 1 from wrapping around when the end marker is at position 0.
  if (e < 1 || from > e - 1) return;
  char line[64] = {};
  // _snprintf writes no terminator when it runs out of room; the zeroed buffer and the size less
  // one keep the line terminated. The trailing spaces indent the end marker's comment sign, whose
  // old indentation is replaced too.
  _snprintf(line, sizeof(line) - 1, "        listen %d;\r\n        ", port);
  text.replace(from, e - 1 - from, line);
}

void RunAgent(const std::wstring& arguments) {
  const std::wstring exe = AgentExePath();
  std::wstring command;
  ZNStringUtils::Format(command, L"\"%s\" %s", exe.c_str(), arguments.c_str());
  const std::wstring folder = ZNFileName::GetDirectory(exe);

  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESHOWWINDOW | STARTF_FORCEOFFFEEDBACK;
  startup.wShowWindow = SW_HIDE;
  PROCESS_INFORMATION process = {};
  // CreateProcessW may write to its command line, so it gets a mutable, terminated copy instead of
  // the string's own buffer.
  std::vector<wchar_t> line(command.begin(), command.end());
  line.push_back(L'\0');
  if (CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                     folder.empty() ? nullptr : folder.c_str(), &startup, &process)) {
    // Closing the handles doesn't end the process; it only gives up this side's hold on it.
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
  }
}

std::wstring ConfigArgument(const wchar_t* prefix) {
  std::wstring arguments;
  ZNStringUtils::Format(arguments, L"%s\"%s\"", prefix, QVPathUtils::GetNginxConfPath().c_str());
  return arguments;
}

}  // namespace

bool QVAgentControl::CheckAgentDeployment() {
  QVConfigManager& config = QVConfigManager::Instance();
  const std::wstring working = QVPathUtils::GetAppDataAgentConfDir();
  // Without a data folder every place below would be relative to the
  // current folder, which must never be removed or written.
  if (working.empty()) return true;

  if (ZNVersionUtils::VersionCompare(config.GetStringValue(L"AGENT", L"Version"),
                                     kMinimumLayoutVersion) < 0) {
    ZNFilePathUtils::RemoveAll(working);
    // The new version is saved before the folder is filled again. That is enough, because the
    // copying below depends on the folder being empty and not on the version.
    config.SetStringValue(L"AGENT", L"Version", QVPathUtils::GetClientVersion());
    config.Save();
  }
  if (!ZNFilePathUtils::IsExists(working)) ZNFilePathUtils::CreateDirectories(working);

  bool rewrite = config.GetIntValue(L"AGENT", L"NeedUpdate") != 0;
  const std::wstring conf_path = QVPathUtils::GetNginxConfPath();
  if (ZNFilePathUtils::IsEmpty(working)) {
    const std::wstring conf_name = ZNFilePathUtils::FileName(conf_path);
    std::vector<std::wstring> entries;
    ZNFilePathUtils::GetAllSons(AgentTemplateDir(), entries);
    for (const std::wstring& entry : entries) {
      const std::wstring name = ZNFilePathUtils::FileName(entry);
      const std::wstring target = working + name;
      if (ZNStringUtils::CompareNoCase(name, conf_name) == 0) {
        // Only the file that the current nginx path names gets local paths. Other entries, such as
        // the configuration of another edition, are copied unchanged.
        LocalizeAgentConfigPaths(entry, target);
      } else {
        ZNFilePathUtils::CopyPathFile(entry, target);
      }
    }
    // A fresh copy still has the template's ports, so they are written even when NeedUpdate is not
    // set.
    rewrite = true;
  }
  if (rewrite && SetAgentListenPorts(conf_path)) {
    config.SetBoolValue(L"AGENT", L"NeedUpdate", false);
    config.Save();
  }
  return true;
}

void QVAgentControl::StartAgent() {
  KillAgentProcesses();
  RunAgent(ConfigArgument(L"-c "));
}

void QVAgentControl::StopAgent() { RunAgent(ConfigArgument(L"-s quit -c ")); }

bool QVAgentControl::KillAgentProcesses() {
  ZNToolHelp help(ZNToolHelp::kProcesses, 0);
  boost::shared_ptr<ZNProcessEntry> entry(new ZNProcessEntry);
  for (bool more = help.ProcessFirst(entry); more; more = help.ProcessNext(entry)) {
    std::wstring name;
    unsigned pid = 0;
    if (!entry->GetExeName(name) || ZNStringUtils::CompareNoCase(name, kAgentImageName) != 0 ||
        !entry->GetPID(pid)) {
      continue;
    }
    // SYNCHRONIZE is needed for the wait below, PROCESS_TERMINATE for the termination.
    HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid);
    if (process == nullptr) return false;
    TerminateProcess(process, 0);
    // TerminateProcess only starts the termination. Waiting makes sure the old copy is gone before
    // StartAgent launches the next one.
    WaitForSingleObject(process, INFINITE);
    CloseHandle(process);
  }
  return true;
}

bool QVAgentControl::LocalizeAgentConfigPaths(const std::wstring& templatePath,
                                              const std::wstring& targetPath) {
  std::string text;
  if (!ReadWholeFile(templatePath, text)) return false;

  std::wstring download = QVPathUtils::GetDownloadDir();
  if (!download.empty() && download.back() == L'\\') download.pop_back();
  const std::string download_text = ConfigPathText(download);
  ReplaceFirst(text, "/usr/local/nginx/proxy_cache_dir/cache1", download_text);
  ReplaceFirst(text, "/home/html/resource", download_text);
  // This can't hit the proxy log path, where "logs/" is followed by "proxy.", so the order of the
  // two log replacements doesn't matter.
  ReplaceFirst(text, "/usr/local/nginx/logs/access.log",
               ConfigPathText(QVPathUtils::GetAccessLogPath()));
  ReplaceEvery(text, "/usr/local/nginx/logs/proxy.access.log",
               ConfigPathText(QVPathUtils::GetProxyAccessLogPath()));

  return WriteWholeFile(targetPath, text);
}

bool QVAgentControl::SetAgentListenPorts(const std::wstring& confPath) {
  std::string text;
  if (!ReadWholeFile(confPath, text)) return false;
  const QVConfigManager& config = QVConfigManager::Instance();
  ReplaceListenSection(text, "request_listen_port_begin", "request_listen_port_end",
                       config.GetIntValue(L"AGENT", L"Port1"));
  ReplaceListenSection(text, "download_listen_port_begin", "download_listen_port_end",
                       config.GetIntValue(L"AGENT", L"Port2"));
  ReplaceListenSection(text, "upload_listen_port_begin", "upload_listen_port_end",
                       config.GetIntValue(L"AGENT", L"Port3"));
  // True means that the file was read and written back, not that markers were found: a file
  // without them is written with its text unchanged.
  return WriteWholeFile(confPath, text);
}

void QVAgentControl::SetAgentDirForTesting(const std::wstring& folder) {
  g_agent_dir_overridden = !folder.empty();
  g_agent_dir_override = folder;
  // The separator is added here so that AgentExePath and AgentTemplateDir can append names as they
  // are.
  if (!folder.empty() && folder.back() != L'\\') g_agent_dir_override += L'\\';
}

QVAgentControl& AgentControlInstance() {
  // Built on the first call and shared by later callers.
  static QVAgentControl instance;
  return instance;
}

}  // namespace ZnLib
