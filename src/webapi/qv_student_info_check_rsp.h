#ifndef SRC_WEBAPI_QV_STUDENT_INFO_CHECK_RSP_H_
#define SRC_WEBAPI_QV_STUDENT_INFO_CHECK_RSP_H_

#include <string>

namespace ZnLib {

// A student's information check (request type 8, message 1060). The teacher
// client queues no such request itself, but reads the reply when one arrives.
struct QVStudentInfoCheckRsp {
  int code = -1;
  int number = 1;
  // Local path of the student's head image; the parser queues its download
  // when the file is not there yet.
  std::wstring head_img;
  std::wstring student_name;
  // Read only when the data part is not (a failed check).
  std::wstring msg;
};

}  // namespace ZnLib

#endif  // SRC_WEBAPI_QV_STUDENT_INFO_CHECK_RSP_H_
