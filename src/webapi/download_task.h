#ifndef SRC_WEBAPI_DOWNLOAD_TASK_H_
#define SRC_WEBAPI_DOWNLOAD_TASK_H_

#include <windows.h>

#include <cstdint>
#include <string>

namespace ZnLib {

enum QVDownloadKind {
  kQVDownloadExamResource = 1,
  kQVDownloadHeadImage = 2,
  kQVDownloadScanTool = 3,
};

// One file for the download queue. A plain value: the queue holds copies and
// every message carries a heap copy that the receiving window deletes.
struct DownloadTask {
  // Given by the download queue when the task is added; names it for a
  // cancel, through retries and copies.
  uint64_t id = 0;
  int kind = 0;          // QVDownloadKind
  std::wstring url;
  // Empty when the address was refused a local path: such a task fails
  // at once, so whoever waits for it hears of it as of any failed file.
  std::wstring save_path;
  // Names the part file of the resumable download; nothing checks the bytes
  // against it.
  std::wstring md5;
  int64_t size = 0;      // carried for the caller; the queue does not read it
  int max_tries = 3;
  int tries = 0;         // failed attempts so far
  bool first = false;    // set by the paper parser on image resources; carried
  bool progress = false; // post WM_QV_DOWNLOAD_PROGRESS while this one runs
  HWND window = nullptr;
};

}  // namespace ZnLib

#endif  // SRC_WEBAPI_DOWNLOAD_TASK_H_
