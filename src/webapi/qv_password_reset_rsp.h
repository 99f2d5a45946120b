#ifndef SRC_WEBAPI_QV_PASSWORD_RESET_RSP_H_
#define SRC_WEBAPI_QV_PASSWORD_RESET_RSP_H_

#include <string>

namespace ZnLib {

// Replies of the three steps of a password reset by SMS code (request types
// 5, 6 and 7; messages 1057, 1058 and 1059). code 0 is success; msg carries
// the server's reason otherwise.

// Step 1: the SMS code was sent; admin_id names the account to reset.
struct QVVerificationMessageRsp {
  int code = -1;
  std::wstring admin_id;
  std::wstring msg;
};

// Step 2: the SMS code was accepted.
struct QVVerificationCheckRsp {
  int code = -1;
  std::wstring msg;
};

// Step 3: the new password was stored.
struct QVPasswordChangeRsp {
  int code = -1;
  std::wstring msg;
};

}  // namespace ZnLib

#endif  // SRC_WEBAPI_QV_PASSWORD_RESET_RSP_H_
