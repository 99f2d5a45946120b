#ifndef SRC_WEBAPI_QV_STUDENT_LOGIN_RSP_H_
#define SRC_WEBAPI_QV_STUDENT_LOGIN_RSP_H_

#include <cstdint>
#include <string>

namespace ZnLib {

// The student login reply (request type 9, message 1061). The teacher client
// queues no such request itself, but reads the reply when one arrives.
struct QVStudentLoginRsp {
  int code = -1;
  int exam_state = 0;
  int64_t record_id = 0;
  int64_t student_id = 0;
  int time_type = 0;
  // Seconds since 1970 (UTC): the moment the reply was read plus its time
  // limit.
  int64_t deadline = 0;
  std::wstring school_name;
  std::wstring school_address;
  std::wstring classroom_name;
  std::wstring paper_name;
  std::wstring teacher_name;
  std::wstring instrument;
  std::wstring msg;
};

}  // namespace ZnLib

#endif  // SRC_WEBAPI_QV_STUDENT_LOGIN_RSP_H_
