#ifndef SRC_WEBAPI_HTTP_REQUEST_TASK_H_
#define SRC_WEBAPI_HTTP_REQUEST_TASK_H_

#include <windows.h>

#include <string>

namespace ZnLib {

// The request types of the web API: each selects the reply's parser and the
// message that carries its record to the receiving window.
enum QVRequestType {
  kQVRequestServerCfg = 1,          // 1052, QVConfigInfo
  kQVRequestTeacherLogin = 4,       // 1056, QVTeacherLoginRsp
  kQVRequestVerificationMsg = 5,    // 1057, QVVerificationMessageRsp
  kQVRequestVerificationCheck = 6,  // 1058, QVVerificationCheckRsp
  kQVRequestPasswordChange = 7,     // 1059, QVPasswordChangeRsp
  kQVRequestStudentInfoCheck = 8,   // 1060, QVStudentInfoCheckRsp
  kQVRequestStudentLogin = 9,       // 1061, QVStudentLoginRsp
  kQVRequestExamQuestions = 10,     // 1062, vector of DownloadTask pointers
  kQVRequestSingleQuestion = 11,    // 1063, vector of DownloadTask pointers
  kQVRequestExamByPaperId = 12,     // 1062, vector of DownloadTask pointers
  kQVRequestExamState = 13,         // 1064, QVExamStateRsp
  kQVRequestExamResultList = 14,    // 1065, QVExamResultRsp
  kQVRequestExamResult = 15,        // 1066, QVExamResultRsp
  kQVRequestUpdateCheck = 17,       // 1068, QVUpdateCheckRsp
  kQVRequestUpdateCheckManual = 18, // 1069, QVUpdateCheckRsp
  kQVRequestLogReport = 19,         // 1070, QVLogUploadRsp
};

// The state sent with an exam state report (its integer value).
enum QVExamState {
  // A student's results have reached the web API; the local server's
  // forwarding reports it.
  kQVExamStateFinished = 2,
};

enum QVRequestMethod {
  kQVRequestGet = 0,
  kQVRequestPost = 1,
};

// One queued web request. A plain value: the queue holds copies and the
// request thread works on its own.
struct HttpRequestTask {
  int method = kQVRequestGet;
  int type = 0;           // QVRequestType
  std::wstring url;       // complete address with its query, unescaped
  std::string response;   // the reply body, filled by the request thread
  HWND window = nullptr;  // receiver of the result; none: nothing is posted
  std::wstring extra;     // selector handed to the exam paper parser (type 10)
};

}  // namespace ZnLib

#endif  // SRC_WEBAPI_HTTP_REQUEST_TASK_H_
