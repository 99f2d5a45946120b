#ifndef SRC_WEBAPI_QV_USER_INFO_H_
#define SRC_WEBAPI_QV_USER_INFO_H_

#include <cstdint>
#include <string>

namespace ZnLib {

// One row of the user database's table User: a teacher who logged in on this
// machine. Used is 1 for the current user only.
struct QVUserInfo {
  int64_t UserId = 0;
  std::wstring UserName;
  std::wstring Password;
  int SavePassword = 0;
  int AutoLogin = 0;
  int Used = 0;
  // Seconds since 1970 of the last clean-up of the download folder.
  int64_t ClearTimestamp = 0;
};

}  // namespace ZnLib

#endif  // SRC_WEBAPI_QV_USER_INFO_H_
