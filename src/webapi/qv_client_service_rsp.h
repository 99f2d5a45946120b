#ifndef SRC_WEBAPI_QV_CLIENT_SERVICE_RSP_H_
#define SRC_WEBAPI_QV_CLIENT_SERVICE_RSP_H_

#include <string>

namespace ZnLib {

// Replies of the web API's services to the client program itself.

// The school's server configuration (request type 1, message 1052).
struct QVConfigInfo {
  int code = -1;
  int rhythm_deviation = 100;
};

// The version check (types 17 and 18, messages 1068 and 1069). has_update is
// set, and url read, only when number is newer than the running client.
struct QVUpdateCheckRsp {
  int code = -1;
  bool has_update = false;
  std::wstring number;
  std::wstring url;
};

// The record of an uploaded log package (type 19, message 1070); 0 is
// success.
struct QVLogUploadRsp {
  int code = -1;
};

}  // namespace ZnLib

#endif  // SRC_WEBAPI_QV_CLIENT_SERVICE_RSP_H_
