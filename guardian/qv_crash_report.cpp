/*
 * Turns the path of a crash dump into a running report sender. OnCrashDumpRequest drives the three
 * steps in order: CollectValues fills a plain struct, FormatArguments turns it into one line of
 * switches, and LaunchCrashReport starts the sender with that line. The class holds no state of
 * its own; the values come from the machine, the path utilities and the process-wide UDP client
 * manager. A failed start is logged and goes no further.
 */
#include "guardian/qv_crash_report.h"

#include <windows.h>

#include <algorithm>

#include "common/foundation/zn_file_name.h"
#include "common/foundation/zn_log.h"
#include "common/foundation/zn_singleton.h"
#include "common/system/zn_network_adapter.h"
#include "common/system/zn_system_info.h"
#include "guardian/qv_process_launcher.h"
#include "guardian/qv_udp_client_manager.h"
#include "src/client/qv_path_utils.h"

namespace ZnLib {

namespace {

// The value is taken by copy so that its quotes can be removed without touching the caller's
// string: name dump and value a"b give -dump="ab". An empty value still yields a switch, such as
// -agent_ip="".
std::wstring Quoted(const wchar_t* name, std::wstring value) {
  value.erase(std::remove(value.begin(), value.end(), L'"'), value.end());
  return std::wstring(L"-") + name + L"=\"" + value + L"\"";
}

// Numbers go out without quotes, for example -local_server_port=9183.
std::wstring Number(const wchar_t* name, int value) {
  return std::wstring(L"-") + name + L"=" + std::to_wstring(value);
}

}  // namespace

void QVCrashReport::OnCrashDumpRequest(const std::wstring& dump_path) {
  const std::wstring arguments = FormatArguments(CollectValues(dump_path));
  if (!LaunchCrashReport(arguments)) {
    ZN_LOGF_ERROR(L"QVCrashReport: the crash report sender did not start (%lu), dump kept at %s",
                  GetLastError(), dump_path.c_str());
  }
}

QVCrashReportValues QVCrashReport::CollectValues(const std::wstring& dump_path) {
  QVCrashReportValues values;
  values.mac_address = ZNNetworkAdapter().SelectMacAddress();
  // The call takes both numbers as well, but only the Windows name goes into the report.
  unsigned major = 0;
  unsigned minor = 0;
  ZNSystemInfo::GetWindowsVersion(values.windows, major, minor);
  values.version = QVPathUtils::GetClientVersion();
  values.log_path = QVPathUtils::GetLogFilePath();
  values.dump_path = dump_path;
  // These three are fixed, since this path reports the teacher client alone. agent_ip is not set
  // here and so stays empty.
  values.description = L"老师端崩溃！";
  values.type = L"teacher";
  values.enable_agent = 0;
  // This is the manager inside the guardian's own process, not the one of the client that crashed,
  // so its version and ports need not match what that client was using.
  QVUdpClientManager& manager = ZNSingleton<QVUdpClientManager>::Instance();
  values.server_version = manager.GetServerVersion();
  values.local_server_port = manager.GetLocalServerPort();
  values.agent_req_port = manager.GetAgentReqPort();
  values.agent_download_port = manager.GetAgentDownloadPort();
  values.agent_upload_port = manager.GetAgentUploadPort();
  return values;
}

// Each switch is written whatever its value, so their order and number are the same for every
// crash.
std::wstring QVCrashReport::FormatArguments(const QVCrashReportValues& values) {
  return Quoted(L"log", values.log_path) + L" " + Quoted(L"dump", values.dump_path) + L" " +
         Quoted(L"version", values.version) + L" " + Quoted(L"description", values.description) +
         L" " + Quoted(L"windows", values.windows) + L" " + Quoted(L"mac_addr", values.mac_address) +
         L" " + Quoted(L"type", values.type) + L" " + Number(L"enable_agent", values.enable_agent) +
         L" " + Quoted(L"agent_ip", values.agent_ip) + L" " +
         Quoted(L"server_version", values.server_version) + L" \t\t" +
         Number(L"local_server_port", values.local_server_port) + L" " +
         Number(L"agent_req_port", values.agent_req_port) + L" " +
         Number(L"agent_download_port", values.agent_download_port) + L" " +
         Number(L"agent_upload_port", values.agent_upload_port) + L" ";
}

bool QVCrashReport::LaunchCrashReport(const std::wstring& arguments) {
  wchar_t module[MAX_PATH] = {};
  const DWORD length = GetModuleFileNameW(nullptr, module, MAX_PATH);
  // A path that does not fit is cut and reported with the buffer's size, so a length of MAX_PATH
  // counts as failure; a cut path would name the wrong folder.
  if (length == 0 || length >= MAX_PATH) return false;
  // "bin//" as the sender has always been found; Windows reads it as one
  // separator.
  const std::wstring program =
      ZNFileName::GetDirectory(std::wstring(module, length)) + L"bin//" + L"Crashlet.exe";
  return QVProcessLauncher::Start(program, arguments);
}

}  // namespace ZnLib
