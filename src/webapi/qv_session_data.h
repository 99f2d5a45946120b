#ifndef SRC_WEBAPI_QV_SESSION_DATA_H_
#define SRC_WEBAPI_QV_SESSION_DATA_H_

#include "src/webapi/qv_teacher_login_rsp.h"

namespace ZnLib {

// The teacher client's login state for the whole process: the edition it
// works with and the last teacher login reply that reached the main window,
// failed ones included. Values only; no lock: the platform kind is written
// once at start-up before any worker starts, and the login record is written
// and read on the UI thread.
class QVSessionData {
 public:
  // The one instance, created on first use.
  static QVSessionData& Instance();

  QVSessionData() = default;
  QVSessionData(const QVSessionData&) = delete;
  QVSessionData& operator=(const QVSessionData&) = delete;

  // A copy: changing it leaves the session's record as it is.
  QVTeacherLoginRsp GetTeacherLoginRsp() const { return teacher_login_; }
  void SetTeacherLoginRsp(const QVTeacherLoginRsp& rsp) { teacher_login_ = rsp; }

  // 1 normal edition, 2 inner edition (test servers and data folders); 0
  // until start-up sets it.
  int platform_kind = 0;

 private:
  QVTeacherLoginRsp teacher_login_;
};

}  // namespace ZnLib

#endif  // SRC_WEBAPI_QV_SESSION_DATA_H_
