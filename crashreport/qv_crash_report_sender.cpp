#include "crashreport/qv_crash_report_sender.h"

#include "common/foundation/zn_file_path_utils.h"
#include "common/foundation/zn_json_reader.h"
#include "common/foundation/zn_json_value.h"
#include "common/foundation/zn_log.h"
#include "common/foundation/zn_string_convert.h"
#include "crashreport/qv_crash_record.h"
#include "src/client/qv_crash_dump_name.h"
#include "src/client/qv_agent_url.h"
#include "src/client/qv_http_client.h"

namespace ZnLib {

namespace {

// The stored file's address from the file store's reply; empty when the
// reply is not a JSON object with a string "img_path".
std::wstring StoredAddress(const std::string& reply) {
  ZNJsonValue root;
  if (!ZNJsonReader().Parse(reply, root, true)) return std::wstring();
  if (!root.IsObject() || !root.IsMember("img_path")) return std::wstring();
  const ZNJsonValue path = root["img_path"];
  return path.IsUIString() ? path.AsUIString() : std::wstring();
}

// libcurl's code for a reply whose status is no success.
constexpr int kNotStored = 22;

// Uploads one file; the libcurl code, with the stored address in `address`.
// Only a 2xx reply stores a file: an error page from a proxy or an ailing
// file store is a failed upload whatever its body says.
int UploadFile(const std::string& url, const std::wstring& path, std::wstring* address) {
  std::string reply;
  QVHttpClient client;
  int result = client.Upload(url, path, &reply, nullptr);
  const long status = client.LastStatus();
  if (result == 0 && (status < 200 || status > 299)) result = kNotStored;
  const std::wstring wide_url = ZNStringConvert::CharToZNString(url.c_str());
  const std::wstring wide_reply = ZNStringConvert::Utf8ToZNString(reply.c_str());
  if (result != 0) {
    ZN_LOGF_DEBUG(L"Crashlet upload file failed, file_path:%s, url:%s, error_code:%d, response:%s",
                  path.c_str(), wide_url.c_str(), result, wide_reply.c_str());
    return result;
  }
  ZN_LOGF_DEBUG(L"Crashlet upload file successfully, file_path:%s, url:%s, response:%s",
                path.c_str(), wide_url.c_str(), wide_reply.c_str());
  *address = StoredAddress(reply);
  return result;
}

}  // namespace

QVCrashReportResult QVCrashReportSender::Send(const CrashReportParams& params,
                                              const QVCrashletAddresses& addresses) {
  QVCrashReportResult outcome;
  std::wstring upload_url = addresses.upload_url;
  std::wstring record_url = addresses.record_url;
  if (params.enable_agent != 0) {
    upload_url = RewriteUrlForAgent(upload_url, params.agent_ip, params.agent_upload_port);
    record_url = RewriteUrlForAgent(record_url, params.agent_ip, params.agent_req_port);
  }
  const std::string upload = ZNStringConvert::ZNStringToZNStringA(upload_url);
  const std::string record = ZNStringConvert::ZNStringToZNStringA(record_url);

  outcome.dump_upload = UploadFile(upload, params.dump_path, &outcome.dump_url);
  if (outcome.dump_upload != 0) return outcome;
  outcome.log_upload = UploadFile(upload, params.log_path, &outcome.log_url);
  if (outcome.log_upload != 0) return outcome;

  outcome.record_body = QVCrashRecord::FormatBodyUtf8(params, outcome.dump_url, outcome.log_url);
  std::string reply;
  QVHttpClient client;
  outcome.record_post = client.Post(record, outcome.record_body, &reply, 5, 10);
  // As for the uploads: an error page is no record.
  const long record_status = client.LastStatus();
  if (outcome.record_post == 0 && (record_status < 200 || record_status > 299)) outcome.record_post = kNotStored;
  const std::wstring body = ZNStringConvert::Utf8ToZNString(outcome.record_body.c_str());
  if (outcome.record_post == 0) {
    ZN_LOGF_DEBUG(L"Crashlet successfully, url:%s%s", record_url.c_str(), body.c_str());
  } else {
    ZN_LOGF_DEBUG(L"Crashlet failed, url:%s%s", record_url.c_str(), body.c_str());
  }

  // The dump goes only once the crash is recorded naming its stored copy.
  // Without a stored address the record names no dump (the file store did
  // not keep it); without a record nobody knows the stored copy. Either way
  // the copy here is the one that counts, and it stays.
  if (outcome.dump_url.empty()) {
    ZN_LOGF_DEBUG(L"Crashlet keeps the dump, the file store gave it no address: %s",
                  params.dump_path.c_str());
  } else if (outcome.record_post != 0) {
    ZN_LOGF_DEBUG(L"Crashlet keeps the dump, the crash was not recorded: %s", params.dump_path.c_str());
  } else if (!IsOurDump(params.dump_path)) {
    ZN_LOGF_DEBUG(L"Crashlet keeps %s, it is no dump of ours", params.dump_path.c_str());
  } else {
    outcome.dump_deleted = ZNFilePathUtils::RemoveFile(params.dump_path);
  }
  return outcome;
}

bool QVCrashReportSender::IsOurDump(const std::wstring& path) {
  wchar_t temp[MAX_PATH + 1] = {};
  const DWORD length = GetTempPathW(MAX_PATH + 1, temp);
  if (length == 0 || length > MAX_PATH || temp[length - 1] != L'\\') return false;
  if (path.size() <= length ||
      CompareStringOrdinal(path.c_str(), static_cast<int>(length), temp, static_cast<int>(length), TRUE) !=
          CSTR_EQUAL) {
    return false;
  }
  const std::wstring name = path.substr(length);
  if (name.find_first_of(L"\\/:") != std::wstring::npos || !IsQVCrashDumpName(name.c_str())) return false;
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES &&
         (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
}

}  // namespace ZnLib
