#ifndef PLATFORM_CEF_CEF_TYPES_H_
#define PLATFORM_CEF_CEF_TYPES_H_

#include <windows.h>

#include <cstdint>
#include <ctime>

#include "platform/cef/cef_string.h"

// Plain records and enumerations of the runtime.

enum cef_log_severity_t {
  LOGSEVERITY_DEFAULT = 0,
  LOGSEVERITY_VERBOSE = 1,
  LOGSEVERITY_INFO = 2,
  LOGSEVERITY_WARNING = 3,
  LOGSEVERITY_ERROR = 4,
  LOGSEVERITY_DISABLE = 99,
};

// Runtime-wide settings given to CefInitialize. Empty texts and zero numbers
// take the runtime's defaults.
struct cef_settings_t {
  size_t size = sizeof(cef_settings_t);
  int single_process = 0;
  int no_sandbox = 0;
  CefString browser_subprocess_path;
  // 1: the runtime runs its UI thread itself. This runtime knows no other
  // mode; CefInitialize refuses 0.
  int multi_threaded_message_loop = 0;
  // Empty: cookies and storage live in memory only.
  CefString cache_path;
  CefString user_agent;
  CefString locale;
  CefString log_file;
  cef_log_severity_t log_severity = LOGSEVERITY_DEFAULT;
  // How long one evaluation of page script (a script element, an
  // ExecuteJavaScript, a timer, a call into the page) may run before it is
  // stopped with an error; 0 or less: 3000. Native calls it makes count up to
  // four times the limit more, so an evaluation ends within five times it.
  int script_time_limit_ms = 3000;
  // What page script may hold in the render side's script heap, in MiB; 0 or
  // less: 256; more than 1024: 1024, said in the log. An allocation past it
  // fails in the script as a RangeError.
  int script_heap_limit_mb = 256;
};
using CefSettings = cef_settings_t;

enum cef_state_t {
  STATE_DEFAULT = 0,
  STATE_ENABLED = 1,
  STATE_DISABLED = 2,
};

// Per-browser settings. This runtime keeps them with the browser; it renders
// nothing, so none of them changes what it does.
struct cef_browser_settings_t {
  size_t size = sizeof(cef_browser_settings_t);
  cef_state_t caret_browsing = STATE_DEFAULT;
  cef_state_t plugins = STATE_DEFAULT;
  cef_state_t file_access_from_file_urls = STATE_DEFAULT;
  cef_state_t universal_access_from_file_urls = STATE_DEFAULT;
  cef_state_t web_security = STATE_DEFAULT;
  cef_state_t text_area_resize = STATE_DEFAULT;
  cef_state_t application_cache = STATE_DEFAULT;
  cef_state_t webgl = STATE_DEFAULT;
  cef_state_t javascript = STATE_DEFAULT;
};
using CefBrowserSettings = cef_browser_settings_t;

// Where a browser's window goes: a child of `parent_window` or a popup owned
// by it.
struct CefWindowInfo {
  DWORD ex_style = 0;
  CefString window_name;
  DWORD style = 0;
  int x = CW_USEDEFAULT;
  int y = CW_USEDEFAULT;
  int width = CW_USEDEFAULT;
  int height = CW_USEDEFAULT;
  HWND parent_window = nullptr;
  HMENU menu = nullptr;

  void SetAsChild(HWND parent, const RECT& rect) {
    style = WS_CHILD | WS_CLIPCHILDREN | WS_CLIPSIBLINGS | WS_TABSTOP | WS_VISIBLE;
    parent_window = parent;
    x = rect.left;
    y = rect.top;
    width = rect.right - rect.left;
    height = rect.bottom - rect.top;
  }
  void SetAsPopup(HWND parent, const CefString& title) {
    style = WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN | WS_CLIPSIBLINGS | WS_VISIBLE;
    parent_window = parent;
    x = y = width = height = CW_USEDEFAULT;
    window_name = title;
  }
};

// Calendar time in UTC.
struct cef_time_t {
  int year = 0;          // four digits
  int month = 0;         // 1 to 12
  int day_of_week = 0;   // 0 (Sunday) to 6
  int day_of_month = 0;  // 1 to 31
  int hour = 0;
  int minute = 0;
  int second = 0;
  int millisecond = 0;
};
using CefTime = cef_time_t;

// Both return 0 on failure (a record out of range), else 1.
int cef_time_to_timet(const cef_time_t* cef_time, time_t* time);
int cef_time_from_timet(time_t time, cef_time_t* cef_time);

struct cef_cookie_t {
  CefString name;
  CefString value;
  // Empty: a host cookie of the address it is set for. A leading dot makes a
  // domain cookie.
  CefString domain;
  CefString path;
  int secure = 0;
  int httponly = 0;
  cef_time_t creation;
  cef_time_t last_access;
  int has_expires = 0;
  cef_time_t expires;
};
using CefCookie = cef_cookie_t;

enum CefThreadId {
  TID_UI = 0,
  TID_FILE = 2,
  TID_IO = 6,
  TID_RENDERER = 7,
};

enum CefProcessId {
  PID_BROWSER = 0,
  PID_RENDERER = 1,
};

enum cef_errorcode_t {
  ERR_NONE = 0,
  ERR_FAILED = -2,
  ERR_ABORTED = -3,
  ERR_TIMED_OUT = -7,
  ERR_INSUFFICIENT_RESOURCES = -12,
  ERR_CONNECTION_REFUSED = -102,
  ERR_CONNECTION_RESET = -101,
  ERR_CONNECTION_FAILED = -104,
  ERR_NAME_NOT_RESOLVED = -105,
  ERR_EMPTY_RESPONSE = -324,
  ERR_UNKNOWN_URL_SCHEME = -302,
  ERR_TOO_MANY_REDIRECTS = -310,
};
using ErrorCode = cef_errorcode_t;

enum cef_termination_status_t {
  TS_ABNORMAL_TERMINATION = 0,
  TS_PROCESS_WAS_KILLED = 1,
  TS_PROCESS_CRASHED = 2,
};
using TerminationStatus = cef_termination_status_t;

enum cef_key_event_type_t {
  KEYEVENT_RAWKEYDOWN = 0,
  KEYEVENT_KEYDOWN = 1,
  KEYEVENT_KEYUP = 2,
  KEYEVENT_CHAR = 3,
};

struct cef_key_event_t {
  cef_key_event_type_t type = KEYEVENT_RAWKEYDOWN;
  uint32_t modifiers = 0;
  int windows_key_code = 0;
  int native_key_code = 0;
  int is_system_key = 0;
  wchar_t character = 0;
  wchar_t unmodified_character = 0;
  int focus_on_editable_field = 0;
};
using CefKeyEvent = cef_key_event_t;
using CefEventHandle = MSG*;

enum cef_context_menu_type_flags_t {
  CM_TYPEFLAG_NONE = 0,
  CM_TYPEFLAG_PAGE = 1 << 0,
  CM_TYPEFLAG_FRAME = 1 << 1,
  CM_TYPEFLAG_LINK = 1 << 2,
  CM_TYPEFLAG_MEDIA = 1 << 3,
  CM_TYPEFLAG_SELECTION = 1 << 4,
  CM_TYPEFLAG_EDITABLE = 1 << 5,
};

enum cef_menu_id_t {
  MENU_ID_BACK = 100,
  MENU_ID_FORWARD = 101,
  MENU_ID_RELOAD = 102,
  MENU_ID_UNDO = 110,
  MENU_ID_CUT = 112,
  MENU_ID_COPY = 113,
  MENU_ID_PASTE = 114,
  MENU_ID_SELECT_ALL = 117,
  MENU_ID_PRINT = 131,
  MENU_ID_VIEW_SOURCE = 132,
  MENU_ID_USER_FIRST = 26500,
  MENU_ID_USER_LAST = 28500,
};

enum cef_drag_operations_mask_t {
  DRAG_OPERATION_NONE = 0,
  DRAG_OPERATION_COPY = 1,
  DRAG_OPERATION_LINK = 2,
  DRAG_OPERATION_GENERIC = 4,
  DRAG_OPERATION_PRIVATE = 8,
  DRAG_OPERATION_MOVE = 16,
  DRAG_OPERATION_DELETE = 32,
  DRAG_OPERATION_EVERY = 0x7fffffff,
};
using DragOperationsMask = cef_drag_operations_mask_t;

enum cef_value_type_t {
  VTYPE_INVALID = 0,
  VTYPE_NULL,
  VTYPE_BOOL,
  VTYPE_INT,
  VTYPE_DOUBLE,
  VTYPE_STRING,
};
using CefValueType = cef_value_type_t;

struct CefPoint {
  int x = 0;
  int y = 0;
  CefPoint() = default;
  CefPoint(int x_in, int y_in) : x(x_in), y(y_in) {}
};

struct CefRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

#endif  // PLATFORM_CEF_CEF_TYPES_H_
