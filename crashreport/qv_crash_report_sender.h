#ifndef CRASHREPORT_QV_CRASH_REPORT_SENDER_H_
#define CRASHREPORT_QV_CRASH_REPORT_SENDER_H_

#include <string>

#include "crashreport/crash_report_params.h"
#include "crashreport/qv_crashlet_addresses.h"

namespace ZnLib {

// How one report went. Transfer results are libcurl codes; -1 means the step
// was not reached.
struct QVCrashReportResult {
  int dump_upload = -1;
  int log_upload = -1;
  int record_post = -1;
  std::wstring dump_url;    // "img_path" of the dump upload's reply
  std::wstring log_url;     // "img_path" of the log upload's reply
  std::string record_body;  // the record as posted (UTF-8)
  bool dump_deleted = false;
};

// Sends one crash report, synchronously on the calling thread: uploads the
// dump, then the log file (multipart, file part "userfile"), then posts the
// crash record naming the two stored files. With the agent enabled in
// `params` the uploads go through the agent's upload port and the record
// through its request port.
//
// A failed upload (a transfer error, a cut reply, or a reply whose status
// is not 2xx: 22 then) ends the report at once: nothing further is sent and
// the dump stays. A record post fails the same ways. The dump is deleted
// only when both sides succeeded: the file store's 2xx reply gave the dump
// an address and the record naming it was posted with a 2xx reply. A dump
// kept so is not sent again by anything: it stays where the guardian wrote
// it (the user's temporary folder), for support to collect by hand, until
// the guardian's own bound on kept dumps or the temporary folder's cleaning
// removes it. The log file is never deleted.
class QVCrashReportSender {
 public:
  QVCrashReportSender() = delete;

  static QVCrashReportResult Send(const CrashReportParams& params,
                                  const QVCrashletAddresses& addresses);

  // True for a dump the guardian wrote: a file of the guardian's naming
  // (IsQVCrashDumpName: a name of its own, since a GUID alone is how other
  // programs name their dumps there) straight in the temporary folder (where the guardian writes, with the
  // environment the sender inherits from it), given by its full path as
  // GetTempPath spells the folder, and no link. The path comes from the
  // command line: whoever starts the sender must not get it to remove
  // anything else, whether the report is sent or declined.
  static bool IsOurDump(const std::wstring& path);
};

}  // namespace ZnLib

#endif  // CRASHREPORT_QV_CRASH_REPORT_SENDER_H_
