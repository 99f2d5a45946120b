#ifndef GUARDIAN_QV_CRASH_REPORT_H_
#define GUARDIAN_QV_CRASH_REPORT_H_

#include <string>

namespace ZnLib {

// What the crash report sender is told about one crash.
struct QVCrashReportValues {
  std::wstring log_path;
  std::wstring dump_path;
  std::wstring version;
  std::wstring description;
  std::wstring windows;
  std::wstring mac_address;
  std::wstring type;
  int enable_agent = 0;
  std::wstring agent_ip;
  std::wstring server_version;
  int local_server_port = 0;
  int agent_req_port = 0;
  int agent_download_port = 0;
  int agent_upload_port = 0;
};

// Turns a dump written by the crash-dump server into a run of the crash
// report sender, bin\Crashlet.exe beside the guardian.
class QVCrashReport {
 public:
  QVCrashReport() = delete;

  // The dump callback's work: collects the values and starts the sender.
  static void OnCrashDumpRequest(const std::wstring& dump_path);

  // The values of a crash of the teacher client whose dump is `dump_path`:
  // the log file, the client version, the machine's Windows name and MAC
  // address, and the version and ports of the UDP client manager.
  static QVCrashReportValues CollectValues(const std::wstring& dump_path);

  // The sender's argument text. Its spacing is what the sender's parser
  // has always been given: a blank and two TABs before -local_server_port
  // and a blank at the end. Quoted values lose any double quote, which no
  // path can hold and which would otherwise end the value and let the rest
  // of it pass as switches.
  static std::wstring FormatArguments(const QVCrashReportValues& values);

  // Starts "<guardian folder>bin//Crashlet.exe" with `arguments` and does
  // not wait; false when it could not be started (the dump stays).
  static bool LaunchCrashReport(const std::wstring& arguments);
};

}  // namespace ZnLib

#endif  // GUARDIAN_QV_CRASH_REPORT_H_
