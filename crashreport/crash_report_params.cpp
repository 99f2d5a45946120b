/*
 * Parses a command line once and copies the switches into a plain record by name, converting the
 * agent flag and ports to integers.
 */
#include "crashreport/crash_report_params.h"

#include "common/foundation/zn_cmd_line_parser.h"
#include "common/foundation/zn_string_utils.h"

namespace ZnLib {

namespace {

// Port values pass through as converted, with no range check here.
int ReadInt(const ZNCmdLineParser& parser, const wchar_t* name) {
  return ZNStringUtils::ConvertStringToInt32(parser.GetValue(name).c_str());
}

}  // namespace

CrashReportParams CrashReportParams::FromCommandLine(const wchar_t* command_line) {
  CrashReportParams params;
  // Returns before the parser is built, so the parser is not given a null text.
  if (command_line == nullptr) return params;
  const ZNCmdLineParser parser(command_line, false);
  params.log_path = parser.GetValue(L"log");
  params.dump_path = parser.GetValue(L"dump");
  params.version = parser.GetValue(L"version");
  params.description = parser.GetValue(L"description");
  params.windows = parser.GetValue(L"windows");
  // The switch name differs from the field here: -mac_addr fills mac.
  params.mac = parser.GetValue(L"mac_addr");
  params.type = parser.GetValue(L"type");
  params.enable_agent = ReadInt(parser, L"enable_agent");
  params.agent_ip = parser.GetValue(L"agent_ip");
  params.agent_req_port = ReadInt(parser, L"agent_req_port");
  params.agent_download_port = ReadInt(parser, L"agent_download_port");
  params.agent_upload_port = ReadInt(parser, L"agent_upload_port");
  return params;
}

}  // namespace ZnLib
