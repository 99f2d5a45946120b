/*
 * Turns each reply into fields of the caller's record by parsing the root, testing its code where
 * the reply type depends on it, then copying members out of data or the root. The parsers share no
 * state and write to nothing but that record and the log. Results of the single member reads are
 * mostly ignored, which is how an absent member keeps its earlier value. The local helpers add the
 * number conversions and the gate that both logins pass through before a field is touched.
 */
#include "src/webapi/qv_reply_parser.h"

#include <ctime>

#include "common/foundation/zn_json_reader.h"
#include "common/foundation/zn_json_value.h"
#include "common/foundation/zn_log.h"
#include "common/foundation/zn_string_convert.h"
#include "common/foundation/zn_string_utils.h"
#include "common/foundation/zn_version_utils.h"
#include "src/client/qv_path_utils.h"
#include "src/webapi/internal/qv_json_member.h"

namespace ZnLib {

namespace {

using internal::Member;
using internal::ParseRoot;
using internal::ReadAnsi;
using internal::ReadInt;
using internal::ReadUtf8;

// Goes through the 32-bit ReadInt and widens the result, so an integer such as 4294967296 is
// refused and out keeps its value.
bool ReadInt64(const ZNJsonValue& obj, const char* name, int64_t& out) {
  int value = 0;
  if (!ReadInt(obj, name, value)) return false;
  out = value;
  return true;
}

// A decimal text read like AsInt: optional sign, leading digits, else 0.
bool ReadDecimalText(const ZNJsonValue& obj, const char* name, int& out) {
  ZNJsonValue member;
  if (!Member(obj, name, ZNJsonValue::kString, member)) return false;
  // A string without leading digits still counts as read: "abc" stores 0 over the default, while a
  // missing or non-string member has already returned false.
  out = member.AsInt();
  return true;
}

// Leading digits as an unsigned 64-bit value, no sign.
bool ReadUInt64Text(const ZNJsonValue& obj, const char* name, int64_t& out) {
  ZNJsonValue member;
  if (!Member(obj, name, ZNJsonValue::kString, member)) return false;
  out = static_cast<int64_t>(ZNStringUtils::ConvertStringToUInt64(member.AsString().c_str()));
  return true;
}

// The gate of both login replies: the root's code is the integer 0 and data
// is an object.
bool OpenLoginData(const std::string& reply, ZNJsonValue& root, ZNJsonValue& data) {
  if (!ParseRoot(reply, root)) return false;
  int code = -1;
  // This code stays local. When the gate closes, the record's own code keeps its earlier value
  // instead of taking the root's.
  if (!ReadInt(root, "code", code) || code != 0) return false;
  return Member(root, "data", ZNJsonValue::kObject, data);
}

}  // namespace

void QVReplyParser::ParseServerCfgRsp(std::string reply, QVConfigInfo& rsp) {
  ZN_LOG_INFO(L"QVHttpRequestManager::ParseServerCfgRsp()");
  ZNJsonValue root;
  if (!ParseRoot(reply, root)) return;
  ReadInt(root, "code", rsp.code);
  ZNJsonValue data;
  if (Member(root, "data", ZNJsonValue::kObject, data)) {
    // Only the text form is accepted: "80" is stored, while a bare 80 leaves the deviation the
    // record came with.
    ReadDecimalText(data, "rhythm_deviation", rsp.rhythm_deviation);
  }
}

void QVReplyParser::ParseTeacherLoginRsp(std::string reply, QVTeacherLoginRsp& rsp) {
  ZN_LOG_INFO(L"QVHttpRequestManager::ParseTeacherLoginRsp()");
  ZNJsonValue root;
  ZNJsonValue data;
  if (!OpenLoginData(reply, root, data)) return;
  // The root's code 0 only opens the gate. The outcome of the login is this inner code, which can
  // be 401 under a root code of 0.
  ReadInt(data, "code", rsp.code);
  ReadAnsi(data, "cookie_name", rsp.cookie_name);
  ReadAnsi(data, "cookie_value", rsp.cookie_value);
  // The two times and admin_id arrive as text and are read in 64 bits, while record_id and
  // paper_id arrive as JSON integers and must fit in 32.
  ReadUInt64Text(data, "ex_time", rsp.ex_time);
  ReadDecimalText(data, "room_state", rsp.room_state);
  ReadUInt64Text(data, "start_time", rsp.start_time);
  ReadUtf8(data, "nickname", rsp.nickname);
  ReadUtf8(data, "account", rsp.account);
  ReadUInt64Text(data, "admin_id", rsp.admin_id);
  ReadInt64(data, "record_id", rsp.record_id);
  ReadInt64(data, "paper_id", rsp.paper_id);
  ReadUtf8(data, "school_name", rsp.school_name);
  ReadUtf8(data, "school_address", rsp.school_address);
  ReadUtf8(data, "classroom_name", rsp.classroom_name);
  ReadUtf8(data, "msg", rsp.msg);
}

void QVReplyParser::ParseVerificationMsgRsp(std::string reply, QVVerificationMessageRsp& rsp) {
  ZN_LOG_INFO(L"QVHttpRequestManager::ParseVerificationMsgRsp()");
  ZNJsonValue root;
  if (!ParseRoot(reply, root)) return;
  // The branch below tests this local, not rsp.code. A reply without an integer code therefore
  // counts as a failure and still delivers its msg, whatever the record held before.
  int code = -1;
  if (ReadInt(root, "code", code)) rsp.code = code;
  if (code == 0) {
    ZNJsonValue data;
    // Without a text admin_id the record still ends with code 0, so code alone does not prove that
    // an account was named.
    if (Member(root, "data", ZNJsonValue::kObject, data)) ReadAnsi(data, "admin_id", rsp.admin_id);
  } else {
    ReadUtf8(root, "msg", rsp.msg);
  }
}

void QVReplyParser::ParseVerificationCheckRsp(std::string reply, QVVerificationCheckRsp& rsp) {
  ZN_LOG_INFO(L"QVHttpRequestManager::ParseVerificationCheckRsp()");
  ZNJsonValue root;
  if (!ParseRoot(reply, root)) return;
  // Starting at -1 sends a missing or non-integer code down the failure path, where msg is read.
  int code = -1;
  if (ReadInt(root, "code", code)) rsp.code = code;
  if (code != 0) ReadUtf8(root, "msg", rsp.msg);
}

void QVReplyParser::ParsePasswordChangeRsp(std::string reply, QVPasswordChangeRsp& rsp) {
  ZN_LOG_INFO(L"QVHttpRequestManager::ParsePasswordChangeRsp()");
  ZNJsonValue root;
  if (!ParseRoot(reply, root)) return;
  int code = -1;
  if (ReadInt(root, "code", code)) rsp.code = code;
  if (code != 0) ReadUtf8(root, "msg", rsp.msg);
}

void QVReplyParser::ParseStudentLoginRsp(std::string reply, QVStudentLoginRsp& rsp) {
  ZN_LOG_INFO(L"QVHttpRequestManager::ParseStudentLoginRsp()");
  ZNJsonValue root;
  ZNJsonValue data;
  if (!OpenLoginData(reply, root, data)) return;
  ReadInt(data, "code", rsp.code);
  ReadInt(data, "exam_state", rsp.exam_state);
  // Here record_id is text, unlike the integer in the teacher login. The temporary keeps the field
  // unchanged when the member is missing, and the signed conversion lets "-15" become -15.
  std::wstring recordId;
  if (ReadAnsi(data, "record_id", recordId)) {
    rsp.record_id = ZNStringUtils::ConvertStringToInt32(recordId.c_str());
  }
  ReadInt64(data, "student_id", rsp.student_id);
  ReadInt(data, "time_type", rsp.time_type);
  int timeLimit = 0;
  if (ReadInt(data, "time_limit", timeLimit)) {
    // Turns a span in seconds into a point on this machine's clock: 600 parsed at 1700000000 gives
    // 1700000600. Widening before the addition keeps the sum in 64 bits. Without time_limit the
    // deadline is not touched.
    rsp.deadline = static_cast<int64_t>(std::time(nullptr)) + timeLimit;
  }
  ReadUtf8(data, "school_name", rsp.school_name);
  ReadUtf8(data, "school_address", rsp.school_address);
  ReadUtf8(data, "classroom_name", rsp.classroom_name);
  ReadUtf8(data, "paper_name", rsp.paper_name);
  ReadUtf8(data, "teacher_name", rsp.teacher_name);
  ReadAnsi(data, "instrument", rsp.instrument);
  ReadUtf8(data, "msg", rsp.msg);
}

void QVReplyParser::ParseExamStateRsp(std::string reply, QVExamStateRsp& rsp) {
  ZN_LOG_INFO(L"QVHttpRequestManager::ParseExamStateRsp()");
  ZNJsonValue root;
  if (!ParseRoot(reply, root)) return;
  int code = -1;
  if (ReadInt(root, "code", code)) rsp.code = code;
  ZNJsonValue data;
  // The local code, not the record's, decides here, so a stale 0 in rsp cannot let data through.
  if (code == 0 && Member(root, "data", ZNJsonValue::kObject, data)) {
    ReadInt(data, "exam_state", rsp.exam_state);
  }
}

void QVReplyParser::ParseExamResultRsp(std::string reply, QVExamResultRsp& rsp) {
  ZN_LOG_INFO(L"QVHttpRequestManager::ParseExamResultRsp()");
  ZNJsonValue root;
  if (!ParseRoot(reply, root)) return;
  // Shares its record type with the parser below, but leaves score and msg as they were even when
  // the reply carries them.
  ReadInt(root, "code", rsp.code);
}

void QVReplyParser::ParseExamResultSignalRsp(std::string reply, QVExamResultRsp& rsp) {
  ZN_LOG_INFO(L"QVHttpRequestManager::ParseExamResultSignalRsp()");
  ZNJsonValue root;
  if (!ParseRoot(reply, root)) return;
  int code = -1;
  if (ReadInt(root, "code", code)) rsp.code = code;
  ZNJsonValue data;
  // A failed reply yields its code alone; its msg is not stored, unlike in the password reset
  // replies.
  if (code == 0 && Member(root, "data", ZNJsonValue::kObject, data)) {
    ReadInt(data, "score", rsp.score);
    // The message travels beside data, as in every other reply.
    ReadUtf8(root, "msg", rsp.msg);
  }
}

void QVReplyParser::ParseUpdateCheckRsp(std::string reply, QVUpdateCheckRsp& rsp) {
  ZN_LOG_INFO(L"QVHttpRequestManager::ParseUpdateCheckRsp()");
  ZNJsonValue root;
  if (!ParseRoot(reply, root)) return;
  int code = -1;
  if (ReadInt(root, "code", code)) rsp.code = code;
  ZNJsonValue data;
  if (code != 0 || !Member(root, "data", ZNJsonValue::kObject, data)) return;
  // Stored before the comparison, so the caller sees the server's version even when no update is
  // offered.
  ReadAnsi(data, "number", rsp.number);
  if (ZNVersionUtils::VersionCompare(rsp.number, QVPathUtils::GetClientVersion()) > 0) {
    // Set but never cleared here, so the record has to arrive with has_update false. It can be
    // true with an empty url when the reply's url is not a string.
    rsp.has_update = true;
    ReadAnsi(data, "url", rsp.url);
  }
}

void QVReplyParser::ParseLogUploadRsp(std::string reply, QVLogUploadRsp& rsp) {
  ZN_LOG_INFO(L"QVHttpRequestManager::ParseLogUploadRsp()");
  ZNJsonValue root;
  if (!ParseRoot(reply, root)) return;
  ReadInt(root, "code", rsp.code);
}

}  // namespace ZnLib
