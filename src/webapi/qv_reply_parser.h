#ifndef SRC_WEBAPI_QV_REPLY_PARSER_H_
#define SRC_WEBAPI_QV_REPLY_PARSER_H_

#include <string>

#include "src/webapi/qv_client_service_rsp.h"
#include "src/webapi/qv_exam_rsp.h"
#include "src/webapi/qv_password_reset_rsp.h"
#include "src/webapi/qv_student_login_rsp.h"
#include "src/webapi/qv_teacher_login_rsp.h"

namespace ZnLib {

// Reads the web API's JSON replies ({"code", "msg", "data"}) into their
// records. A base of the request manager: its worker calls these as its own
// members, and the log names them so.
//
// A member counts only when it is present with the expected JSON kind: the
// text "0" is no code, a number is no string, a real is no integer. Members
// that are missing or of another kind leave their fields as they were, so a
// record constructed with its defaults keeps them; a reply that is not a JSON
// object changes nothing. No parser reports an error of its own.
//
// Free texts (names, messages) are read as UTF-8; identifiers, numbers sent
// as text and addresses through the ANSI code page.
class QVReplyParser {
 public:
  // Type 1: code; data.rhythm_deviation (decimal text) whatever the code.
  static void ParseServerCfgRsp(std::string reply, QVConfigInfo& rsp);
  // Type 4: read only when the root's code is the integer 0 and data is an
  // object; the record's code is data.code.
  static void ParseTeacherLoginRsp(std::string reply, QVTeacherLoginRsp& rsp);
  // Type 5: code; data.admin_id on code 0, else msg.
  static void ParseVerificationMsgRsp(std::string reply, QVVerificationMessageRsp& rsp);
  // Types 6 and 7: code; msg unless the code is 0.
  static void ParseVerificationCheckRsp(std::string reply, QVVerificationCheckRsp& rsp);
  static void ParsePasswordChangeRsp(std::string reply, QVPasswordChangeRsp& rsp);
  // Type 9: the same gate as the teacher login.
  static void ParseStudentLoginRsp(std::string reply, QVStudentLoginRsp& rsp);
  // Type 13: code; data.exam_state on code 0.
  static void ParseExamStateRsp(std::string reply, QVExamStateRsp& rsp);
  // Type 14: code only.
  static void ParseExamResultRsp(std::string reply, QVExamResultRsp& rsp);
  // Type 15: code; on code 0 data.score and the root's msg.
  static void ParseExamResultSignalRsp(std::string reply, QVExamResultRsp& rsp);
  // Types 17 and 18: code; on code 0 data.number, and data.url with
  // has_update when that number is newer than the running client.
  static void ParseUpdateCheckRsp(std::string reply, QVUpdateCheckRsp& rsp);
  // Type 19: code.
  static void ParseLogUploadRsp(std::string reply, QVLogUploadRsp& rsp);

 protected:
  QVReplyParser() = default;
};

}  // namespace ZnLib

#endif  // SRC_WEBAPI_QV_REPLY_PARSER_H_
