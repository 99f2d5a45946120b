#ifndef SRC_WEBAPI_QV_TEACHER_LOGIN_RSP_H_
#define SRC_WEBAPI_QV_TEACHER_LOGIN_RSP_H_

#include <cstdint>
#include <string>

namespace ZnLib {

// The teacher login reply (request type 4, message 1056). A plain value:
// copies are deep, so the session's record never shares storage with a
// message payload. code stays -1 until a reply is read; 200 is an accepted
// login.
struct QVTeacherLoginRsp {
  int code = -1;
  std::wstring cookie_name;
  std::wstring cookie_value;
  int64_t ex_time = 0;
  // 1 while an exam of this classroom is running.
  int room_state = 0;
  int64_t start_time = 0;
  std::wstring nickname;
  std::wstring account;
  int64_t admin_id = 0;
  int64_t record_id = 0;
  int64_t paper_id = 0;
  std::wstring school_name;
  std::wstring school_address;
  std::wstring classroom_name;
  std::wstring msg;
};

}  // namespace ZnLib

#endif  // SRC_WEBAPI_QV_TEACHER_LOGIN_RSP_H_
