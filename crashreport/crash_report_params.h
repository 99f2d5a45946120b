#ifndef CRASHREPORT_CRASH_REPORT_PARAMS_H_
#define CRASHREPORT_CRASH_REPORT_PARAMS_H_

#include <string>

namespace ZnLib {

// What the guardian tells the crash report sender about one crash, read from
// the sender's command line. A switch that is missing reads as an empty text
// or 0; the report is attempted with whatever arrived.
struct CrashReportParams {
  std::wstring version;
  std::wstring description;
  std::wstring windows;
  std::wstring dump_path;
  std::wstring log_path;
  std::wstring mac;
  std::wstring type;
  int enable_agent = 0;
  std::wstring agent_ip;
  int agent_req_port = 0;
  int agent_download_port = 0;  // kept for completeness: nothing is downloaded
  int agent_upload_port = 0;

  // Reads the twelve switches (-log, -dump, -version, -description,
  // -windows, -mac_addr, -type, -enable_agent, -agent_ip, -agent_req_port,
  // -agent_download_port, -agent_upload_port; names without regard to case).
  // The guardian's -server_version and -local_server_port are ignored. A
  // null text gives the empty record.
  static CrashReportParams FromCommandLine(const wchar_t* command_line);
};

}  // namespace ZnLib

#endif  // CRASHREPORT_CRASH_REPORT_PARAMS_H_
