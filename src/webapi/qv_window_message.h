#ifndef SRC_WEBAPI_QV_WINDOW_MESSAGE_H_
#define SRC_WEBAPI_QV_WINDOW_MESSAGE_H_

// The messages that the teacher client's worker threads, its page bridge and
// its child windows post to its windows (WM_USER + 1 to WM_USER + 47).
// "Payload" below means a heap object allocated by the sender with new; the
// receiving window deletes it after handling, whatever the outcome. A sender
// whose PostMessage fails deletes the payload itself.
//
// The updater reuses 1026-1031 with meanings of its own (QVUpdateMessage);
// the two programs never exchange them.

namespace ZnLib {

enum QVWindowMessage {
  // Settings window: its clearing thread has removed the folders. No payload.
  WM_QV_CLEAR_DONE = 1025,

  // Download queue. wParam: payload DownloadTask (1026, 1027); percent (1028).
  WM_QV_DOWNLOAD_FAILED = 1026,
  WM_QV_DOWNLOAD_DONE = 1027,
  WM_QV_DOWNLOAD_PROGRESS = 1028,
  // Upload queue. wParam: payload UploadTask; lParam of 1031: percent.
  WM_QV_UPLOAD_DONE = 1029,
  WM_QV_UPLOAD_FAILED = 1030,
  WM_QV_UPLOAD_PROGRESS = 1031,
  // Browser client handler: wParam load state, lParam the handler.
  WM_QV_BROWSER_LOAD_STATE = 1032,
  // Tray icon: wParam icon id, lParam the mouse message.
  WM_QV_TRAY_ICON = 1033,
  // Local HTTP server to the main window, which owns the databases.
  // 1035: payload {file GUID, local path}; 1036: payload QVStudentAnswer;
  // 1037: wParam paper id.
  WM_QV_DB_SAVE_UPLOAD = 1035,
  WM_QV_DB_SAVE_ANSWER = 1036,
  WM_QV_DB_DELETE_ANSWER = 1037,
  // Online-install window: payload DownloadTask of the installer.
  WM_QV_OPEN_FILE = 1038,
  WM_QV_INSTALL_FAILED = 1039,
  // Page bridge. 1042: payload QVStartExamParam; 1047, 1048: payload wide
  // text; the others carry plain values.
  WM_QV_JS_START_EXAM = 1042,
  WM_QV_JS_STOP_EXAM = 1043,
  WM_QV_JS_RELOGIN = 1044,
  WM_QV_JS_PASSWORD_CHANGED = 1045,
  WM_QV_JS_RES_DOWNLOAD = 1046,
  WM_QV_JS_USER_INFO = 1047,
  WM_QV_JS_SCAN_TOOL = 1048,
  // Request thread: a transfer failed. wParam request type, lParam the
  // libcurl code.
  WM_QV_REQUEST_FAILED = 1051,
  // Request thread results; wParam is the payload reply record unless noted.
  WM_QV_SERVER_CFG_REPLY = 1052,           // QVConfigInfo
  WM_QV_LOGIN_REPLY = 1056,                // QVTeacherLoginRsp
  WM_QV_VERIFICATION_MSG_REPLY = 1057,     // QVVerificationMessageRsp
  WM_QV_VERIFICATION_CHECK_REPLY = 1058,   // QVVerificationCheckRsp
  WM_QV_PASSWORD_CHANGE_REPLY = 1059,      // QVPasswordChangeRsp
  WM_QV_STUDENT_INFO_REPLY = 1060,         // QVStudentInfoCheckRsp
  WM_QV_STUDENT_LOGIN_REPLY = 1061,        // QVStudentLoginRsp
  // 1062, 1063: wParam an error code (0 success), lParam payload
  // std::vector<DownloadTask*> whose tasks are payloads too.
  WM_QV_PAPER_REPLY = 1062,
  WM_QV_QUESTION_REPLY = 1063,
  WM_QV_EXAM_STATE_REPLY = 1064,           // QVExamStateRsp
  WM_QV_EXAM_RESULT_LIST_REPLY = 1065,     // QVExamResultRsp
  WM_QV_EXAM_RESULT_REPLY = 1066,          // QVExamResultRsp
  WM_QV_UPDATE_REPLY = 1068,               // QVUpdateCheckRsp, start-up check
  WM_QV_UPDATE_REPLY_MANUAL = 1069,        // QVUpdateCheckRsp, menu check
  WM_QV_LOG_REPORT_REPLY = 1070,           // QVLogUploadRsp

  WM_QV_MESSAGE_FIRST = 1025,
  WM_QV_MESSAGE_LAST = 1071,
};

}  // namespace ZnLib

#endif  // SRC_WEBAPI_QV_WINDOW_MESSAGE_H_
