#ifndef EXTENTIONS_SRC_WEBKIT_QV_BROWSER_MESSAGES_H_
#define EXTENTIONS_SRC_WEBKIT_QV_BROWSER_MESSAGES_H_

#include <windows.h>

namespace ZnLib {

// Posted by the browser client handler to the main window on every load
// state change of its main browser: wParam a QVLoadState, lParam the
// handler, so that the browser control can tell its own browser's messages.
// No heap payload.
constexpr UINT WM_QV_BROWSER_LOAD_STATE = WM_USER + 8;  // 1032

enum QVLoadState : WPARAM {
  kQVLoadStarted = 0,
  kQVLoadSucceeded = 1,  // HTTP status 200
  kQVLoadFailed = 2,     // an error, or another status
};

}  // namespace ZnLib

#endif  // EXTENTIONS_SRC_WEBKIT_QV_BROWSER_MESSAGES_H_
