#ifndef CRASHREPORT_QV_CRASH_RECORD_H_
#define CRASHREPORT_QV_CRASH_RECORD_H_

#include <string>

#include "crashreport/crash_report_params.h"

namespace ZnLib {

// The form body that records one crash with the web API:
//   version=..&description=..&windows=..&dump_url=..&log_url=..&mac=..&type=..
// Each value has "%", "&", "=", "+" and the control characters
// percent-encoded, so no value can end its field early or smuggle in another
// one (a Windows name or a description may hold any of them); every other
// character stays as it is, so ordinary text, Chinese included, reaches the
// web API byte for byte as before. The body is sent in UTF-8.
class QVCrashRecord {
 public:
  QVCrashRecord() = delete;

  static std::wstring EncodeValue(const std::wstring& value);
  static std::wstring FormatBody(const CrashReportParams& params, const std::wstring& dump_url,
                                 const std::wstring& log_url);
  static std::string FormatBodyUtf8(const CrashReportParams& params, const std::wstring& dump_url,
                                    const std::wstring& log_url);
};

}  // namespace ZnLib

#endif  // CRASHREPORT_QV_CRASH_RECORD_H_
