/*
 * Feeds whole command lines to the parser and compares the resulting record field by field. One
 * test uses the guardian's full layout, one mixes the case of the names and leaves a switch out,
 * and one passes lines with nothing usable in them.
 */
#include "crashreport/crash_report_params.h"

#include <gtest/gtest.h>

#include <string>

namespace ZnLib {
namespace {

// The command line exactly as the guardian writes it: quoted values, a blank
// and two TABs before -local_server_port, a blank at the end, and the
// program path with "bin//".
std::wstring GuardianCommandLine(const std::wstring& dump, const std::wstring& log) {
  // The program path comes first, quoted because it holds a blank, and must not be taken for a
  // switch.
  return L"\"C:\\Program Files\\Quavera\\bin//Crashlet.exe\" -log=\"" + log + L"\" -dump=\"" +
         dump +
         L"\" -version=\"1.6.4.1084\" -description=\"老师端崩溃！\" -windows=\"Windows 7\" "
         L"-mac_addr=\"00-1A-2B-3C-4D-5E\" -type=\"teacher\" -enable_agent=0 -agent_ip=\"\" "
         L"-server_version=\"\" \t\t-local_server_port=9183 -agent_req_port=9500 "
         L"-agent_download_port=9501 -agent_upload_port=9502 ";
}

TEST(CrashReportParamsTest, ReadsTheGuardiansCommandLine) {
  // The paths hold a blank and the dump's name a dash, so neither may end a value or begin a new
  // switch inside the quotes.
  const std::wstring line = GuardianCommandLine(L"C:\\users\\a b\\Temp\\9f1c-e2.dmp",
                                                L"C:\\users\\a b\\Temp\\QuaveraLog\\qv.log");
  const CrashReportParams params = CrashReportParams::FromCommandLine(line.c_str());
  EXPECT_EQ(L"C:\\users\\a b\\Temp\\QuaveraLog\\qv.log", params.log_path);
  EXPECT_EQ(L"C:\\users\\a b\\Temp\\9f1c-e2.dmp", params.dump_path);
  EXPECT_EQ(L"1.6.4.1084", params.version);
  EXPECT_EQ(L"老师端崩溃！", params.description);
  EXPECT_EQ(L"Windows 7", params.windows);
  EXPECT_EQ(L"00-1A-2B-3C-4D-5E", params.mac);
  EXPECT_EQ(L"teacher", params.type);
  EXPECT_EQ(0, params.enable_agent);
  EXPECT_EQ(L"", params.agent_ip);
  // This switch follows the TABs and the ignored -local_server_port, so reading 9500 rather than
  // 9183 shows that both were passed over correctly.
  EXPECT_EQ(9500, params.agent_req_port);
  EXPECT_EQ(9501, params.agent_download_port);
  EXPECT_EQ(9502, params.agent_upload_port);
}

TEST(CrashReportParamsTest, AgentSwitchesAndNamesInAnyCase) {
  const CrashReportParams params = CrashReportParams::FromCommandLine(
      L"Crashlet.exe -ENABLE_AGENT=1 -Agent_Ip=\"192.168.1.5\" -AGENT_REQ_PORT=8080 "
      L"-agent_upload_port=8082 -Type=\"teacher\"");
  EXPECT_EQ(1, params.enable_agent);
  EXPECT_EQ(L"192.168.1.5", params.agent_ip);
  EXPECT_EQ(8080, params.agent_req_port);
  // The download port is left out of the line above, while its neighbours are given.
  EXPECT_EQ(0, params.agent_download_port);
  EXPECT_EQ(8082, params.agent_upload_port);
  EXPECT_EQ(L"teacher", params.type);
}

TEST(CrashReportParamsTest, MissingSwitchesReadAsEmptyAndZero) {
  // In turn: a program path alone, an empty text, and a switch that the record does not know.
  for (const wchar_t* line : {L"\"C:\\x\\bin//Crashlet.exe\"", L"", L"Crashlet.exe -foo=1"}) {
    const CrashReportParams params = CrashReportParams::FromCommandLine(line);
    EXPECT_EQ(L"", params.dump_path) << line;
    EXPECT_EQ(L"", params.log_path) << line;
    EXPECT_EQ(L"", params.version) << line;
    EXPECT_EQ(L"", params.mac) << line;
    EXPECT_EQ(0, params.enable_agent) << line;
    EXPECT_EQ(0, params.agent_upload_port) << line;
  }
  // Null is tested apart from the loop, since streaming a null line into the failure message would
  // be invalid.
  EXPECT_EQ(L"", CrashReportParams::FromCommandLine(nullptr).dump_path);
}

}  // namespace
}  // namespace ZnLib
