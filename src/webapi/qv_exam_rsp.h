#ifndef SRC_WEBAPI_QV_EXAM_RSP_H_
#define SRC_WEBAPI_QV_EXAM_RSP_H_

#include <string>

namespace ZnLib {

// The exam progress report's reply (request type 13, message 1064).
struct QVExamStateRsp {
  int code = -1;
  int exam_state = 0;
};

// The reply to a list of results (type 14, message 1065) or to a single
// result (type 15, message 1066); only the single result's reply carries a
// score and a message.
struct QVExamResultRsp {
  int code = -1;
  int score = 0;
  std::wstring msg;
};

}  // namespace ZnLib

#endif  // SRC_WEBAPI_QV_EXAM_RSP_H_
