#include "guardian/qv_crash_report.h"

#include <string>

#include <gtest/gtest.h>

#include "src/client/qv_path_utils.h"

namespace ZnLib {
namespace {

QVCrashReportValues Sample() {
  QVCrashReportValues values;
  values.log_path = L"C:\\Temp\\QuaveraLog\\qv.log";
  values.dump_path = L"C:\\Temp\\a b.dmp";
  values.version = L"1.6.4.1084";
  values.description = L"老师端崩溃！";
  values.windows = L"Windows 7";
  values.mac_address = L"0011223344ab";
  values.type = L"teacher";
  values.enable_agent = 0;
  values.server_version = L"";
  values.local_server_port = 9183;
  values.agent_req_port = 9500;
  values.agent_download_port = 9501;
  values.agent_upload_port = 9502;
  return values;
}

// The sender's parser has always been given exactly this text.
TEST(QVCrashReportTest, ArgumentTextIsExact) {
  EXPECT_EQ(
      L"-log=\"C:\\Temp\\QuaveraLog\\qv.log\" -dump=\"C:\\Temp\\a b.dmp\" -version=\"1.6.4.1084\" "
      L"-description=\"老师端崩溃！\" -windows=\"Windows 7\" -mac_addr=\"0011223344ab\" "
      L"-type=\"teacher\" -enable_agent=0 -agent_ip=\"\" -server_version=\"\" \t\t"
      L"-local_server_port=9183 -agent_req_port=9500 -agent_download_port=9501 "
      L"-agent_upload_port=9502 ",
      QVCrashReport::FormatArguments(Sample()));
}

// A teacher's announcement reaches the text through the server version: a
// quote in it must not end the value and smuggle in switches.
TEST(QVCrashReportTest, QuotesCannotEndAValue) {
  QVCrashReportValues values = Sample();
  values.server_version = L"9\" -dump=\"C:\\secret.txt";
  const std::wstring text = QVCrashReport::FormatArguments(values);
  EXPECT_NE(std::wstring::npos, text.find(L"-server_version=\"9 -dump=C:\\secret.txt\" \t\t"));
  EXPECT_EQ(text.find(L"-dump=\""), text.rfind(L"-dump=\""));
}

// Nothing starts the guardian's UDP client, so a crash reports its defaults.
TEST(QVCrashReportTest, CollectsTheClientsDefaults) {
  const QVCrashReportValues values = QVCrashReport::CollectValues(L"C:\\Temp\\x.dmp");
  EXPECT_EQ(L"C:\\Temp\\x.dmp", values.dump_path);
  EXPECT_EQ(QVPathUtils::GetLogFilePath(), values.log_path);
  EXPECT_EQ(L"1.6.4.1084", values.version);
  EXPECT_EQ(L"老师端崩溃！", values.description);
  EXPECT_EQ(L"teacher", values.type);
  EXPECT_FALSE(values.windows.empty());
  EXPECT_EQ(0, values.enable_agent);
  EXPECT_EQ(L"", values.agent_ip);
  EXPECT_EQ(L"", values.server_version);
  EXPECT_EQ(9183, values.local_server_port);
  EXPECT_EQ(9500, values.agent_req_port);
  EXPECT_EQ(9501, values.agent_download_port);
  EXPECT_EQ(9502, values.agent_upload_port);
}

}  // namespace
}  // namespace ZnLib
