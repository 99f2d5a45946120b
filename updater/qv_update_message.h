#ifndef UPDATER_QV_UPDATE_MESSAGE_H_
#define UPDATER_QV_UPDATE_MESSAGE_H_

#include <windows.h>

namespace ZnLib {
namespace updater {

// Messages that the updater's worker threads post to its window. Both
// parameters are plain values except for WM_QV_UPDATE_LIST_READY, whose
// wParam is a heap QVXmlDownloadRsp the window deletes.
enum QVUpdateMessage : UINT {
  // wParam: request id (21 update list, 22 statistics); lParam: the code.
  WM_QV_UPDATE_REQUEST_FAILED = WM_USER + 2,  // 1026
  WM_QV_UPDATE_DOWNLOAD_FAILED = WM_USER + 3,  // 1027
  WM_QV_UPDATE_DOWNLOAD_DONE = WM_USER + 4,    // 1028
  // wParam: percent of all bytes.
  WM_QV_UPDATE_PROGRESS = WM_USER + 5,         // 1029
  WM_QV_UPDATE_LIST_READY = WM_USER + 6,       // 1030
  WM_QV_UPDATE_STATISTICS_DONE = WM_USER + 7,  // 1031
};

}  // namespace updater
}  // namespace ZnLib

#endif  // UPDATER_QV_UPDATE_MESSAGE_H_
