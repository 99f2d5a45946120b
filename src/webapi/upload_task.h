#ifndef SRC_WEBAPI_UPLOAD_TASK_H_
#define SRC_WEBAPI_UPLOAD_TASK_H_

#include <windows.h>

#include <string>

namespace ZnLib {

enum QVUploadKind {
  // A file whose reply carries "code", "msg" and "data"."url".
  kQVUploadFile = 2,
  // The package of the log files; its reply carries "img_path".
  kQVUploadLogPackage = 3,
};

// One file for the upload queue. A plain value: the queue holds copies and
// every message carries a heap copy that the receiving window deletes.
struct UploadTask {
  int kind = 0;            // QVUploadKind
  int reply_code = -1;     // kind 2: the reply's code once reported
  std::wstring url;        // address of the upload form
  std::wstring local_path; // the file to send
  // The stored file's address; for kind 2 with a non-zero code the reply's
  // message.
  std::wstring result;
  int max_tries = 3;
  int tries = 0;           // failed attempts so far
  HWND window = nullptr;
};

}  // namespace ZnLib

#endif  // SRC_WEBAPI_UPLOAD_TASK_H_
