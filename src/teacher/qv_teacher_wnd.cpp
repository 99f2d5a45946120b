/*
 * Runs the teacher client's main window: a login page and a browser page in one skin, plus tray
 * icon, timers and hot key. Results of background work and page requests arrive as window
 * messages, many carrying a heap object that HandleWindowMessage or OnPaperReply takes over and
 * frees. A login reply goes through OnLoginResult, which stores the session, starts the network
 * manager and local server and then shows the browser page. An exam runs from the page's start
 * request through the paper reply and the counted downloads to a delayed jump; its local data goes
 * once the local server has forwarded it.
 */
#include "src/teacher/qv_teacher_wnd.h"

#include <shellapi.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <memory>
#include <vector>

#include "common/foundation/zn_file_path_utils.h"
#include "common/foundation/zn_json_reader.h"
#include "common/foundation/zn_json_value.h"
#include "common/foundation/zn_log.h"
#include "common/foundation/zn_reg_file.h"
#include "common/foundation/zn_string_convert.h"
#include "common/foundation/zn_string_utils.h"
#include "common/foundation/zn_version_utils.h"
#include "common/system/zn_network_adapter.h"
#include "common/system/zn_reported_os_version.h"
#include "common/system/zn_window_utils.h"
#include "extentions/src/webkit/binding_handler.h"
#include "extentions/src/webkit/set_cookie_task.h"
#include "extentions/src/webkit/ui_webkit.h"
#include "platform/paneloom/ui_control.h"
#include "platform/paneloom/ui_dialog_builder.h"
#include "platform/paneloom/ui_label.h"
#include "platform/paneloom/ui_menu.h"
#include "platform/paneloom/ui_option.h"
#include "platform/paneloom/ui_resource.h"
#include "platform/paneloom/ui_tray_icon.h"
#include "src/classroom/qv_http_local_server.h"
#include "src/classroom/qv_network_manager.h"
#include "src/client/qv_config_manager.h"
#include "src/client/qv_messagebox.h"
#include "src/client/qv_path_utils.h"
#include "src/client/qv_url_host.h"
#include "src/teacher/qv_installer_check.h"
#include "src/teacher/qv_teacher_classroom.h"
#include "src/teacher/qv_teacher_dialogs.h"
#include "src/webapi/download_task.h"
#include "src/webapi/qv_client_service_rsp.h"
#include "src/webapi/qv_database_manager.h"
#include "src/webapi/qv_download_manager.h"
#include "src/webapi/qv_exam_manager.h"
#include "src/webapi/qv_file_upload_info.h"
#include "src/webapi/qv_http_request_manager.h"
#include "src/webapi/qv_session_data.h"
#include "src/webapi/qv_start_exam_param.h"
#include "src/webapi/qv_student_answer.h"
#include "src/webapi/qv_teacher_login_rsp.h"
#include "src/webapi/qv_upload_manager.h"
#include "src/webapi/qv_window_message.h"
#include "src/webapi/upload_task.h"

namespace ZnLib {
namespace {

constexpr wchar_t kInstallerAddressRefused[] =
    L"扫描工具的下载地址不在本系统的网站上，已拒绝下载。";
constexpr wchar_t kInstallerRefused[] = L"Lumora扫描工具安装程序未通过签名校验，已拒绝安装。";

// A page's request of one kind handled at a time. Its box's loop runs this
// window's messages, so a page calling the bridge in a loop would otherwise
// open a box inside the last one for every call; the calls that come while
// one of their kind is handled are dropped.
class PageRequestTurn {
 public:
  // The insert reports whether the kind was absent, and that becomes the turn. With
  // WM_QV_JS_SCAN_TOOL under way, a nested one gets taken_ false, while a WM_QV_JS_RELOGIN is
  // still let in. The set belongs to the window and has to outlive the turn.
  PageRequestTurn(std::set<UINT>* under_way, UINT kind)
      : under_way_(under_way), kind_(kind), taken_(under_way->insert(kind).second) {
    if (!taken_) {
      ZN_LOG_WARN(L"QVTeacherWnd: dropped page request " << kind << L" while one is open");
    }
  }
  // Only the turn that put the kind in takes it out. If a dropped call erased it too, the next
  // call would be let in while the first one's box is still open.
  ~PageRequestTurn() {
    if (taken_) under_way_->erase(kind_);
  }
  // A copy would erase the kind a second time and could end a later turn early.
  PageRequestTurn(const PageRequestTurn&) = delete;
  PageRequestTurn& operator=(const PageRequestTurn&) = delete;
  bool taken() const { return taken_; }

 private:
  std::set<UINT>* under_way_;
  UINT kind_;
  bool taken_;
};

// Every host of the URL table's current row: the places the web
// application and its web API live.
std::vector<std::wstring> WebApplicationHosts() {
  // The table is read on each call, so a changed URL row takes effect at once. HandleScanTool uses
  // the result as the list of hosts an installer may come from.
  const QVSysUrlInfo urls = QVDatabaseManager::Instance().GetSysUrl();
  std::vector<std::wstring> hosts;
  for (size_t i = 0; i < QVSysUrlInfo::kColumnCount; ++i) {
    // Each column is reached through its member pointer, so a column added to kColumns is covered
    // without a change here. Addresses that give no host are left out, and a host shared by
    // several columns is listed once.
    const std::wstring host = QVUrlHost::AuthorityOf(urls.*(QVSysUrlInfo::kColumns[i].field));
    if (!host.empty() && std::find(hosts.begin(), hosts.end(), host) == hosts.end()) {
      hosts.push_back(host);
    }
  }
  return hosts;
}

// Only the school's web application gets the page's "client" object: the
// origins of the pages this window shows, with the scheme the URL table
// gives them (so an https site's http pages get nothing).
void ConfigurePageBridge(const QVSysUrlInfo& urls) {
  // SwitchPage calls this before it loads the start page, because the bridge has to know the
  // allowed origins by the time a page runs. The settings replace those of the previous login.
  binding_handler::BridgeConfig config;
  config.hosts =
      binding_handler::OriginsOf({urls.HomepageUrl, urls.ExamMonitorUrl, urls.WebLoginUrl});
  config.local_server_port = QVConfigManager::Instance().GetIntValue(L"LOCALSERVER", L"Port");
  config.inner_edition = QVSessionData::Instance().platform_kind == 2;
  binding_handler::SetBridgeConfig(config);
}

constexpr UINT kSkinId = 101;
constexpr UINT kIconId = 100;
constexpr UINT kTitleString = 1000;
constexpr UINT kWelcomeString = 1001;
constexpr UINT kExamClockString = 1003;

// Controls of the skin.
constexpr UINT kMinimizeId = 501, kMaximizeId = 502, kRestoreId = 503, kCloseId = 504;
constexpr UINT kMenuButtonId = 505, kBackgroundId = 506, kLoginLayoutId = 509;
constexpr UINT kLoginButtonId = 514, kAccountEditId = 515, kPasswordEditId = 516;
constexpr UINT kBrowserLayoutId = 517, kEditionLabelId = 518, kClassroomLabelId = 519;
constexpr UINT kRememberOptionId = 1000, kAutoLoginOptionId = 1001;
constexpr UINT kWelcomeLabelId = 1002, kRoomCaptionId = 1003, kExamClockId = 1004;
constexpr UINT kMonitorButtonId = 1005, kForgotPasswordId = 1006, kWebkitId = 1007;
constexpr UINT kWebLoginButtonId = 1021, kRoomNameId = 1022;

// Menu commands.
constexpr UINT kCmdSettings = 5000, kCmdFeedback = 5001, kCmdHelp = 5002, kCmdAbout = 5003;
constexpr UINT kCmdShowMain = 5004, kCmdExit = 5005, kCmdCheckUpdate = 5006;
constexpr UINT kCmdIntroduction = 5007, kCmdSwitchAccount = 5008, kCmdWebLogin = 5009;

// Timers.
constexpr UINT_PTR kExamClockTimer = 100, kIntroductionTimer = 101, kExamStartTimer = 102;
constexpr UINT_PTR kPortCheckTimer = 103, kOtherTeacherTimer = 104, kExamCleanupTimer = 105;

// Adding the same string again yields the same atom while a reference to it exists. That lets
// OnDestroy work out the hot key's id from this name instead of keeping the atom in a field.
constexpr wchar_t kHotKeyAtom[] = L"Hotkey-Send-Log";
constexpr wchar_t kPaperFailed[] = L"试卷加载失败，请重试！";
constexpr wchar_t kTitle[] = L"提示";
constexpr int64_t kDownloadKeepSeconds = 1296000;  // 15 days

// Not an owner: the window deletes itself in OnFinalMessage. The destructor clears the pointer
// only while it still refers to the dying window, so another window set in the meantime stays
// registered.
QVTeacherWnd* g_main_window = nullptr;
// Both have to be set before the window is constructed, since InitWindow reads them while the
// window is being created. The system path alone decides: when it is empty, the user path is
// ignored and the default databases are opened.
std::wstring g_user_db_for_testing;
std::wstring g_sys_db_for_testing;

Paneloom::UITrayIcon& TrayIcon() {
  // Built on first use and shared, so the icon InitWindow adds is the one OnDestroy removes.
  static Paneloom::UITrayIcon tray;
  return tray;
}

// Holds at most 1023 characters. A longer text makes _vsnwprintf return a negative count without
// writing a terminator, so the last element is set by hand and the first 1023 characters are
// returned. Some callers take the format from a string resource: the placeholders there have to
// match the arguments in number, order and type.
std::wstring Format(const wchar_t* format, ...) {
  wchar_t buffer[1024];
  va_list args;
  va_start(args, format);
  const int n = _vsnwprintf(buffer, 1023, format, args);
  va_end(args);
  buffer[1023] = L'\0';
  return n < 0 ? std::wstring(buffer) : std::wstring(buffer, static_cast<size_t>(n));
}

std::wstring Utf8ToWide(const std::string& text) {
  return ZNStringConvert::MultiByteToUnicodeString(text, CP_UTF8);
}

int64_t Now() { return _time64(nullptr); }

// Gives the width in pixels, or 0 when no device context is to be had. A null font measures with
// the context's default font. The previous font is selected back before the release, so that the
// caller's font is not left selected in the context.
int TextWidth(HWND window, HFONT font, const std::wstring& text) {
  HDC dc = GetDC(window);
  if (dc == nullptr) return 0;
  HGDIOBJ old = font != nullptr ? SelectObject(dc, font) : nullptr;
  SIZE size = {0, 0};
  GetTextExtentPoint32W(dc, text.c_str(), static_cast<int>(text.size()), &size);
  if (old != nullptr) SelectObject(dc, old);
  ReleaseDC(window, dc);
  return size.cx;
}

// Drops the heap payloads of a paper reply.
void FreePaperTasks(std::vector<DownloadTask*>* tasks) {
  // A paper reply may carry no list at all, and deleting a null element does nothing, so neither
  // needs a test at the caller.
  if (tasks == nullptr) return;
  for (DownloadTask* task : *tasks) delete task;
  delete tasks;
}

}  // namespace

// The comparison is case-sensitive: the layout has to spell the element exactly "Webkit".
// GetWebkit later finds the control by its id and casts it back to this class.
Paneloom::UIControl* QVDialogBuilderCallbackEx::CreateControl(const wchar_t* class_name) {
  if (class_name != nullptr && std::wstring(class_name) == L"Webkit") return new UIWebkit();
  return nullptr;
}

QVTeacherWnd* QVTeacherWnd::MainWindow() { return g_main_window; }
void QVTeacherWnd::SetMainWindow(QVTeacherWnd* window) { g_main_window = window; }

void QVTeacherWnd::SetDatabasePathsForTesting(const std::wstring& user_db,
                                              const std::wstring& sys_db) {
  g_user_db_for_testing = user_db;
  g_sys_db_for_testing = sys_db;
}

// The creation runs OnCreate, and with it InitWindow, before the constructor returns, so
// databases, managers and timers are already going by then. A failed creation is only logged, and
// the caller still gets an object. WS_EX_APPWINDOW keeps the taskbar button although OnCreate
// takes the caption away.
QVTeacherWnd::QVTeacherWnd() {
  const std::wstring title = Paneloom::LoadStr(kTitleString);
  if (Create(nullptr, title.c_str(), WS_CLIPSIBLINGS | WS_CLIPCHILDREN | WS_MINIMIZEBOX,
             WS_EX_APPWINDOW) == nullptr) {
    ZN_LOGF_ERROR(L"QVTeacherWnd: window creation failed (%lu)", GetLastError());
  }
}

QVTeacherWnd::~QVTeacherWnd() {
  // Each Release joins its worker; the order keeps the databases closed
  // before the workers that could still post rows for them are gone, as
  // the program always did.
  QVDatabaseManager::Instance().Release();
  QVDownloadManager::Instance().Release();
  QVUploadManager::Instance().Release();
  QVHttpRequestManager::Instance().Release();
  QVExamManager::Instance().Release();
  ReleasePortCheck();
  QVNetworkManager::Instance().Release();
  StopAgentProgram();
  ZNSingleton<QVHttpLocalServer>::Instance().Quit();
  ZN_LOG_INFO(L"QVTeacherWnd::~QVTeacherWnd() managers released");
  if (g_main_window == this) g_main_window = nullptr;
}

const wchar_t* QVTeacherWnd::GetWindowClassName() const { return L"QVTeacherWnd"; }

// The last message the window gets. The object must therefore come from new, and nobody may touch
// it once its window is gone.
void QVTeacherWnd::OnFinalMessage(HWND) { delete this; }

LRESULT QVTeacherWnd::OnCreate(UINT uMsg, WPARAM wParam, LPARAM lParam, bool& handled) {
  SetIcon(kIconId);
  SetWindowLongW(hwnd_, GWL_STYLE, GetWindowLongW(hwnd_, GWL_STYLE) & ~WS_CAPTION);

  // The paint manager needs the window before the builder makes controls for it, and the notifier
  // is added before InitWindow so that clicks reach Notify from the start.
  paint_manager_.Init(hwnd_);
  Paneloom::UIDialogBuilder builder;
  Paneloom::UIControl* root =
      builder.Create(L"QVTeacherWnd", kSkinId, L"XML", &builder_callback_, &paint_manager_);
  if (root == nullptr) {
    ZN_LOG_ERROR(L"QVTeacherWnd: layout \"QVTeacherWnd\" missing from XML resource " << kSkinId);
  } else {
    paint_manager_.AttachDialog(root);
  }
  paint_manager_.AddNotifier(this);

  // Comes after the layout is attached, because SwitchPage and UpdateVersionLabels look their
  // controls up by id. Every lookup there is tested, so a control missing from the skin is passed
  // over.
  InitWindow();

  SetWindowPos(hwnd_, HWND_TOPMOST, 0, 0, -1, -1, SWP_NOZORDER);
  CenterWindow();
  return UIWindowImplBase::OnCreate(uMsg, wParam, lParam, handled);
}

void QVTeacherWnd::InitWindow() {
  OSVERSIONINFOW version;
  ReadReportedOsVersion(&version);
  wchar_t agent[512];
  _snwprintf(agent, 511,
             L"Mozilla/5.0 (Windows NT %d.%d; WOW64) AppleWebKit/537.1 (KHTML, like Gecko) "
             L"Chrome/21.0.1180.91 Safari/537.1 /QV %s",
             static_cast<int>(version.dwMajorVersion), static_cast<int>(version.dwMinorVersion),
             QVPathUtils::GetClientVersion().c_str());
  // _snwprintf writes no terminator when the text fills all 511 characters. The agent string goes
  // out later with the login request.
  agent[511] = L'\0';
  user_agent_ = agent;

  // Mouse events on the icon come back as WM_QV_TRAY_ICON, with the mouse message in lParam, and
  // end in OnTrayIcon. Without an icon the program goes on.
  if (!TrayIcon().ShellTrayIcon(Paneloom::GetResourceInstance(), hwnd_, L"", kIconId,
                                WM_QV_TRAY_ICON, Paneloom::LoadStr(kTitleString), 1000, L"")) {
    ZN_LOG_WARN(L"QVTeacherWnd: no tray icon");
  }

  QVDatabaseManager& db = QVDatabaseManager::Instance();
  if (!g_sys_db_for_testing.empty()) {
    db.Init(g_user_db_for_testing, g_sys_db_for_testing);
  } else {
    db.Init();
  }
  QVUploadManager::Instance().Init();
  QVDownloadManager::Instance().Init();
  QVHttpRequestManager::Instance().Init();

  // The databases have to be open for this read, and school_ has to be filled before the labels
  // show the classroom and the update check sends the school's id.
  school_ = db.GetSchoolInfo();
  SwitchPage(kLoginPage);
  UpdateVersionLabels();

  QVHttpRequestManager::Instance().SendUpdateCheckReq(school_.SchoolId, 1, hwnd_);

  // The port check is one-shot: OnTimer kills its timer at the first tick, five seconds in. The
  // other timer ticks every 15 seconds for the window's whole life, but acts only while the
  // browser page is shown.
  SetTimer(hwnd_, kPortCheckTimer, 5000, nullptr);
  SetTimer(hwnd_, kOtherTeacherTimer, 15000, nullptr);

  const ATOM atom = GlobalAddAtomW(kHotKeyAtom);
  // String atoms lie between 0xC000 and 0xFFFF, while a program's hot key ids must stay below
  // 0xC000. The subtraction maps one range into the other: atom 0xC123 gives id 0x0123. OnDestroy
  // has to use the same formula.
  hotkey_registered_ =
      RegisterHotKey(hwnd_, atom - 0xC000, MOD_ALT | MOD_CONTROL | MOD_SHIFT, 'P') != FALSE;
  if (!hotkey_registered_) {
    // Another program holds the keys: the hot key stays inert, and the atom
    // taken here is given back.
    GlobalDeleteAtom(atom);
    ZN_LOG_WARN(L"QVTeacherWnd: log hot key not registered");
  }
}

// Null when the skin has no such control or it is of another class, so callers test the result
// before use.
UIWebkit* QVTeacherWnd::GetWebkit() {
  return dynamic_cast<UIWebkit*>(paint_manager_.FindControl(kWebkitId));
}

// Sets up everything the two pages differ in, and may be called again for the page already shown.
// The login page is filled from the current user's row, the browser page from the stored login
// reply, so OnLoginResult has to store both before it calls this. page_ changes first because
// OnSize and the 15-second timer go by it.
void QVTeacherWnd::SwitchPage(int page) {
  page_ = page;
  auto show = [this](UINT id, bool visible) {
    if (Paneloom::UIControl* control = paint_manager_.FindControl(id)) control->SetVisible(visible);
  };
  auto text_color = [this](UINT id, DWORD argb) {
    if (auto* label = dynamic_cast<Paneloom::UILabel*>(paint_manager_.FindControl(id))) {
      label->SetTextColor(argb);
    }
  };
  show(kLoginLayoutId, page == kLoginPage);
  show(kBrowserLayoutId, page == kBrowserPage);
  show(kWebkitId, page == kBrowserPage);
  show(kMenuButtonId, page == kBrowserPage);
  show(kWebLoginButtonId, page != kBrowserPage);

  Paneloom::UIControl* background = paint_manager_.FindControl(kBackgroundId);
  if (page == kLoginPage) {
    if (background != nullptr) {
      background->SetBkImage(Format(L"res='%d' restype='PNG' corner='3,80,3,20'", 500));
    }
    const QVUserInfo user = QVDatabaseManager::Instance().GetCurrentUser();
    if (Paneloom::UIControl* account = paint_manager_.FindControl(kAccountEditId)) {
      account->SetText(user.UserName);
    }
    if (auto* option =
            dynamic_cast<Paneloom::UIOption*>(paint_manager_.FindControl(kRememberOptionId))) {
      option->Selected(user.SavePassword != 0);
    }
    if (auto* option =
            dynamic_cast<Paneloom::UIOption*>(paint_manager_.FindControl(kAutoLoginOptionId))) {
      option->Selected(user.AutoLogin != 0);
    }
    if (Paneloom::UIControl* password = paint_manager_.FindControl(kPasswordEditId)) {
      // SavePassword decides, not whether the row has a password: OnLoginResult keeps the password
      // in the row in memory even when the teacher did not ask to save it. Setting the empty text
      // also clears what the previous user typed.
      password->SetText(user.SavePassword != 0 ? user.Password : std::wstring());
    }
    show(kRoomCaptionId, false);
    show(kRoomNameId, false);
    show(kExamClockId, false);
    show(kMonitorButtonId, false);
    // TickExamClock makes the exam controls visible, so one more tick would bring them back on the
    // login page.
    KillTimer(hwnd_, kExamClockTimer);
    // Results still on their way stay for the next login's reload.
    KillTimer(hwnd_, kExamCleanupTimer);
    text_color(kEditionLabelId, 0xFF3F6575);
    text_color(kClassroomLabelId, 0xFF3F6575);
    show(kClassroomLabelId, true);
    // Has to follow the line that shows the classroom label: it hides that label again when no
    // classroom is named.
    UpdateVersionLabels();
  } else if (page == kBrowserPage) {
    if (background != nullptr) {
      background->SetBkImage(Format(L"res='%d' restype='PNG' corner='400,80,100,20'", 507));
    }
    const QVTeacherLoginRsp reply = QVSessionData::Instance().GetTeacherLoginRsp();
    if (Paneloom::UIControl* welcome = paint_manager_.FindControl(kWelcomeLabelId)) {
      const std::wstring text = Format(Paneloom::LoadStr(kWelcomeString).c_str(),
                                       reply.nickname.c_str(), school_.SchoolName.c_str());
      welcome->SetText(text);
      HFONT font = paint_manager_.GetDefaultFont();
      if (auto* label = dynamic_cast<Paneloom::UILabel*>(welcome)) {
        // Measures with the font the label names for itself, or with the default one when it names
        // none. A text 120 pixels wide gives a label of 124.
        if (!label->GetFont().empty()) font = paint_manager_.GetFont(label->GetFont());
      }
      welcome->SetFixedWidth(TextWidth(hwnd_, font, text) + 4);
    }
    // The teacher has logged in while an exam runs. The clock goes on from the start time in the
    // reply, in seconds since 1970, so an exam begun 600 seconds ago shows ten minutes at the
    // first tick.
    if (reply.room_state == 1) {
      exam_start_time_ = reply.start_time;
      SetTimer(hwnd_, kExamClockTimer, 1000, nullptr);
    }
    const QVSysUrlInfo urls = QVDatabaseManager::Instance().GetSysUrl();
    ConfigurePageBridge(urls);
    // With an exam running the browser opens on the monitoring page instead of the home page.
    const std::wstring start = reply.room_state == 1 ? urls.ExamMonitorUrl : urls.HomepageUrl;
    if (UIWebkit* webkit = GetWebkit()) {
      webkit->SetHomePage(start);
      // Posted ahead of the load below; in the other order the start page could be requested
      // without the login's cookie. The cookie is set for the home page's address even when the
      // monitoring page comes first.
      PostSetCookieTask(urls.HomepageUrl, reply.cookie_name, reply.cookie_value, reply.ex_time);
      // The start address, not the page shown before: after a change of
      // account that page belongs to the previous login.
      webkit->LoadHomePage();
    }
    text_color(kEditionLabelId, 0xFFFFFFFF);
    show(kClassroomLabelId, false);
  }

  // The login page gets a zero size box and neither the maximize nor the restore button. The
  // browser page shows the one of the two that fits the window's present state; OnSize keeps the
  // pair right after that.
  if (page == kBrowserPage) {
    paint_manager_.SetSizeBox(RECT{3, 2, 3, 3});
    paint_manager_.SetRoundCorner(5, 5);
    show(kMaximizeId, !IsZoomed(hwnd_));
    show(kRestoreId, IsZoomed(hwnd_) != FALSE);
  } else {
    paint_manager_.SetSizeBox(RECT{0, 0, 0, 0});
    paint_manager_.SetRoundCorner(0, 0);
    show(kMaximizeId, false);
    show(kRestoreId, false);
  }
  paint_manager_.UpdateAndInvalidate();
}

// The edition label is touched only for platform kind 2; for other kinds it stays as the skin
// defines it. The classroom label follows school_, so this has to run again whenever the login
// page returns with other school data.
void QVTeacherWnd::UpdateVersionLabels() {
  if (QVSessionData::Instance().platform_kind == 2) {
    if (Paneloom::UIControl* label = paint_manager_.FindControl(kEditionLabelId)) {
      label->SetText(Format(L"测试版本：%s", QVPathUtils::GetClientVersion().c_str()));
      label->SetVisible(true);
    }
  }
  if (Paneloom::UIControl* label = paint_manager_.FindControl(kClassroomLabelId)) {
    label->SetText(Format(L"教室：%s", school_.ClassroomName.c_str()));
    label->SetVisible(!school_.ClassroomName.empty());
  }
}

// A minimized window matches neither state, so both buttons are hidden until the next size
// message. On the login page the page test keeps them hidden whatever the size.
LRESULT QVTeacherWnd::OnSize(UINT uMsg, WPARAM wParam, LPARAM lParam, bool& handled) {
  Paneloom::UIControl* maximize = paint_manager_.FindControl(kMaximizeId);
  Paneloom::UIControl* restore = paint_manager_.FindControl(kRestoreId);
  const bool browser = page_ == kBrowserPage;
  if (maximize != nullptr) maximize->SetVisible(browser && wParam == SIZE_RESTORED);
  if (restore != nullptr) restore->SetVisible(browser && wParam == SIZE_MAXIMIZED);
  return UIWindowImplBase::OnSize(uMsg, wParam, lParam, handled);
}

LRESULT QVTeacherWnd::OnNcActivate(UINT, WPARAM wParam, LPARAM, bool& handled) {
  // Keeps the skin's own non-client look: nothing of the system frame.
  handled = true;
  return IsIconic(hwnd_) ? FALSE : TRUE;
  (void)wParam;
}

// With the rectangle left as it came, 0 makes the client area cover the whole window. No system
// frame is left to draw, and the skin paints right to the edge.
LRESULT QVTeacherWnd::OnNcCalcSize(UINT, WPARAM, LPARAM, bool&) { return 0; }

LRESULT QVTeacherWnd::OnNcPaint(UINT, WPARAM, LPARAM, bool&) { return 0; }

// Clearing handled leaves the command unanswered here, so that minimize, maximize and restore,
// which OnClick sends this way, can go on to further handling.
LRESULT QVTeacherWnd::OnSysCommand(UINT, WPARAM, LPARAM, bool& handled) {
  handled = false;
  return 0;
}

// Enter in the account or password field does the same as the login button. The sender is tested
// first because its id is needed for either case.
void QVTeacherWnd::Notify(Paneloom::UINotifyMsg& msg) {
  if (msg.sender == nullptr) return;
  const UINT id = msg.sender->GetId();
  if (msg.type == Paneloom::kNotifyClick) {
    OnClick(id);
  } else if (msg.type == Paneloom::kNotifyReturn &&
             (id == kAccountEditId || id == kPasswordEditId)) {
    SubmitLogin();
  }
}

void QVTeacherWnd::OnClick(UINT id) {
  switch (id) {
    case kMinimizeId:
      SendMessage(WM_SYSCOMMAND, SC_MINIMIZE, 0);
      break;
    case kMaximizeId:
      SendMessage(WM_SYSCOMMAND, SC_MAXIMIZE, 0);
      break;
    case kRestoreId:
      SendMessage(WM_SYSCOMMAND, SC_RESTORE, 0);
      break;
    case kCloseId:
      Close();
      break;
    case kMenuButtonId: {
      Paneloom::UIControl* button = paint_manager_.FindControl(kMenuButtonId);
      if (Paneloom::UIMenu* menu = Paneloom::UIMenu::Create(hwnd_, L"MainMenu", kSkinId, L"xml")) {
        POINT pt = {0, 0};
        // The menu opens at the middle of the button: edges 900 and 930 across, 10 and 40 down,
        // give the client point (915, 25), which is then turned into screen coordinates. Without a
        // button the window's client origin serves.
        if (button != nullptr) {
          const RECT pos = button->GetPos();
          pt = POINT{(pos.left + pos.right) / 2, (pos.top + pos.bottom) / 2};
        }
        ClientToScreen(hwnd_, &pt);
        menu->Popup(pt);
      }
      break;
    }
    case kLoginButtonId:
      SubmitLogin();
      break;
    case kMonitorButtonId:
      if (UIWebkit* webkit = GetWebkit()) {
        webkit->ExecuteJavaScript(
            L"document.getElementById('container').contentWindow.jumpMonitor()");
      }
      break;
    case kForgotPasswordId: {
      const auto& hook = GetTeacherDialogHooks().show_password_reset;
      if (!hook) {
        ZN_LOG_WARN(L"QVTeacherWnd: no password reset window");
        break;
      }
      // An empty result from the hook leaves the typed password alone; any other result empties
      // the field.
      if (!hook(*this).empty()) {
        if (Paneloom::UIControl* edit = paint_manager_.FindControl(kPasswordEditId)) {
          edit->SetText(std::wstring());
        }
      }
      break;
    }
    case kWebLoginButtonId:
      OpenWebLogin();
      break;
    default:
      break;
  }
}

// Opens the page through the shell, in the system's browser and not in the window's own control,
// so it works before a login too. With no address in the URL table the click does nothing.
void QVTeacherWnd::OpenWebLogin() {
  const std::wstring url = QVDatabaseManager::Instance().GetSysUrl().WebLoginUrl;
  if (url.empty()) return;
  ShellExecuteW(nullptr, L"open", url.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

void QVTeacherWnd::ShowMainWindow() { ZNWindowUtils::ShowWindowEx(hwnd_); }

// Returns only after the box is closed, but the box's loop keeps running this window's messages.
// Other handlers can therefore run in between, and members may have changed when a caller goes on.
// The result may be null when the answer does not matter.
void QVTeacherWnd::ShowMessage(const std::wstring& text, int mode, int* result) {
  QVMessagebox box(hwnd_, mode, 0, kTitle, text);
  box.ShowModal();
  if (result != nullptr) *result = box.GetResult();
}

LRESULT QVTeacherWnd::OnCommand(UINT, WPARAM wParam, LPARAM, bool& handled) {
  const QVTeacherDialogHooks& hooks = GetTeacherDialogHooks();
  // A hook nobody installed turns its menu entry into a log line and nothing more.
  auto run = [this](const std::function<void(QVTeacherWnd&)>& hook, const wchar_t* what) {
    if (hook) {
      hook(*this);
    } else {
      ZN_LOG_WARN(L"QVTeacherWnd: no " << what << L" window");
    }
  };
  switch (LOWORD(wParam)) {
    case kCmdSettings:
      run(hooks.show_settings, L"settings");
      break;
    case kCmdFeedback:
      if (UIWebkit* webkit = GetWebkit()) {
        webkit->ExecuteJavaScript(
            L"document.getElementById('container').contentWindow.jumpFeedback()");
      }
      // The command may come from the tray menu while the window is hidden, so the window is shown
      // for the page the script opens.
      ShowMainWindow();
      break;
    case kCmdAbout:
      run(hooks.show_about, L"about");
      break;
    case kCmdShowMain:
      ShowMainWindow();
      break;
    case kCmdExit:
      // The quit code keeps OnClose from merely hiding the window. Posting lets the menu command
      // finish before the close begins.
      PostMessage(WM_CLOSE, kQuitCodeProgram, 0);
      break;
    case kCmdCheckUpdate:
      QVHttpRequestManager::Instance().SendUpdateCheckReq(school_.SchoolId, 1, true, hwnd_);
      break;
    case kCmdIntroduction:
      run(hooks.show_introduction, L"introduction");
      break;
    case kCmdSwitchAccount:
      // The stored login reply keeps its code 200 after this, so the flag is what tells OnTrayIcon
      // that nobody is logged in. Network, agent and local server stop here and are started again
      // by the next successful login.
      logged_out_ = true;
      QVNetworkManager::Instance().Release();
      StopAgentProgram();
      ZNSingleton<QVHttpLocalServer>::Instance().Quit();
      // The login page has no restore button, so a maximized window is brought back to normal size
      // before that page appears.
      SendMessage(WM_SYSCOMMAND, SC_RESTORE, 0);
      SwitchPage(kLoginPage);
      ShowMainWindow();
      break;
    case kCmdWebLogin:
      OpenWebLogin();
      break;
    default:
      handled = false;
      return 0;
  }
  handled = true;
  return 0;
}

void QVTeacherWnd::OnTrayIcon(LPARAM mouse_message) {
  if (mouse_message == WM_LBUTTONDOWN) {
    ShowMainWindow();
    return;
  }
  // A modal box disables the window it belongs to. While that lasts, no menu opens, and so no
  // command can start underneath the box.
  if (mouse_message != WM_RBUTTONDOWN || !IsWindowEnabled(hwnd_)) return;
  Paneloom::UIMenu* menu = Paneloom::UIMenu::Create(hwnd_, L"TrayMenu", kSkinId, L"xml");
  if (menu == nullptr) return;
  // Both parts are needed: the reply alone still says 200 after a change of account, and the flag
  // alone says nothing about a login that failed. The entries that need a session are hidden
  // otherwise; the menu's others stay.
  const bool logged_in = QVSessionData::Instance().GetTeacherLoginRsp().code == 200 && !logged_out_;
  for (UINT id : {kCmdSettings, kCmdFeedback, kCmdHelp, kCmdAbout, kCmdSwitchAccount}) {
    menu->SetItemVisible(id, logged_in);
  }
  POINT pt;
  GetCursorPos(&pt);
  // The menu window takes the foreground so that a click elsewhere closes it.
  SetForegroundWindow(hwnd_);
  menu->Popup(pt);
}

LRESULT QVTeacherWnd::OnTimer(UINT, WPARAM wParam, LPARAM, bool& handled) {
  handled = true;
  switch (wParam) {
    case kExamClockTimer:
      TickExamClock();
      break;
    case kIntroductionTimer: {
      // Killed before the hook runs: its window may stay open longer than the interval, and the
      // timer would then fire into it again.
      KillTimer(hwnd_, kIntroductionTimer);
      QVConfigManager& config = QVConfigManager::Instance();
      const std::wstring client_version = QVPathUtils::GetClientVersion();
      if (IsNewVersionFirstRun(config.GetStringValue(L"VERSION", L"CurVersion"), client_version)) {
        const auto& hook = GetTeacherDialogHooks().show_introduction;
        if (hook) hook(*this);
      }
      // Written only after the check above has used the old value. In the other order no version
      // would count as new and the introduction would never be shown. An unchanged version saves
      // nothing.
      if (ZNVersionUtils::VersionCompare(config.GetStringValue(L"VERSION", L"CurVersion"),
                                         client_version) != 0) {
        config.SetStringValue(L"VERSION", L"CurVersion", client_version);
        config.Save();
      }
      break;
    }
    case kExamStartTimer:
      // One-shot, set when a paper's last file has been counted. StopExamPreparation can still
      // kill it during that second and so keep the page from jumping.
      KillTimer(hwnd_, kExamStartTimer);
      if (UIWebkit* webkit = GetWebkit()) {
        webkit->LoadPaperSuccess(std::wstring());
        webkit->StartExamJump(paper_id_, exam_text_);
      }
      // The exam's clock starts here, with the jump, and not when the page asked for the paper, so
      // the download time is not counted.
      exam_start_time_ = Now();
      SetTimer(hwnd_, kExamClockTimer, 1000, nullptr);
      break;
    case kPortCheckTimer:
      KillTimer(hwnd_, kPortCheckTimer);
      StartPortCheck(QVSessionData::Instance().platform_kind, hwnd_);
      break;
    case kOtherTeacherTimer:
      if (page_ == kBrowserPage) CheckOtherTeacher();
      break;
    case kExamCleanupTimer:
      ClearForwardedExamData();
      break;
    default:
      handled = false;
      break;
  }
  return 0;
}

// The first tick after a page switch or a stopped exam finds the controls hidden and sets the
// room's text; later ticks change only the clock. Hiding the room label is thus what makes the
// next exam pick up a changed classroom name.
void QVTeacherWnd::TickExamClock() {
  auto* caption = paint_manager_.FindControl(kRoomCaptionId);
  if (caption != nullptr) caption->SetVisible(true);
  if (Paneloom::UIControl* room = paint_manager_.FindControl(kRoomNameId)) {
    if (!room->IsVisible()) {
      room->SetVisible(true);
      room->SetText(school_.ClassroomName);
      room->SetToolTip(school_.ClassroomName);
      const int width = TextWidth(hwnd_, paint_manager_.GetDefaultFont(), school_.ClassroomName);
      // A name of at most 100 pixels shrinks the label to its text. A longer one leaves the skin's
      // width as it is, and the tool tip still gives the full name.
      if (width <= 100) room->SetFixedWidth(width);
    }
  }
  if (Paneloom::UIControl* clock = paint_manager_.FindControl(kExamClockId)) {
    clock->SetText(Format(Paneloom::LoadStr(kExamClockString).c_str(),
                          FormatElapsedTime(exam_start_time_).c_str()));
    clock->SetVisible(true);
  }
  if (Paneloom::UIControl* button = paint_manager_.FindControl(kMonitorButtonId)) {
    if (!button->IsVisible()) button->SetVisible(true);
  }
}

// Has three outcomes. No other address known: the page is sent an empty text with "0". An address
// of this very machine: nothing is sent. Any other address: the page gets the warning text with
// "1".
void QVTeacherWnd::CheckOtherTeacher() {
  UIWebkit* webkit = GetWebkit();
  const std::wstring address = QVNetworkManager::Instance().GetOnlineTeacherIp();
  if (address.empty()) {
    if (webkit != nullptr) webkit->NewClientMsg(std::wstring(), L"0");
    return;
  }
  std::vector<ZNNetworkAdapterInfo> adapters;
  ZNNetworkAdapter().GetPhysicalNicInfoList(adapters);
  // Without a list of its own adapters the machine cannot tell whether the address is its own, so
  // it gives no warning.
  if (adapters.empty()) return;
  for (const ZNNetworkAdapterInfo& adapter : adapters) {
    // The teacher found online is this client itself.
    if (ZNStringUtils::CompareNoCase(adapter.ipAddress, address) == 0) return;
  }
  if (webkit != nullptr) {
    webkit->NewClientMsg(
        Format(L"局域网内存在其它已登录的老师端(%s)，可能会引起考试异常，请确保当前环境有且仅有一台老师端工作。",
               address.c_str()),
        L"1");
  }
}

// Picks the string by the largest unit that is not zero. 3725 seconds give 1 hour, then 125 left
// over for 2 minutes, and 5 seconds; 65 give the minutes form with 1 and 5; 42 give the seconds
// form alone. A start time ahead of this machine's clock comes in negative and shows as 0.
std::wstring QVTeacherWnd::FormatElapsedSeconds(int64_t s) {
  if (s < 0) s = 0;
  const int hours = static_cast<int>(s / 3600);
  const int minutes = static_cast<int>((s % 3600) / 60);
  const int seconds = static_cast<int>(s % 60);
  if (hours > 0) return Format(Paneloom::LoadStr(1004).c_str(), hours, minutes, seconds);
  if (minutes > 0) return Format(Paneloom::LoadStr(1005).c_str(), minutes, seconds);
  return Format(Paneloom::LoadStr(1006).c_str(), seconds);
}

std::wstring QVTeacherWnd::FormatElapsedTime(int64_t start) {
  return FormatElapsedSeconds(Now() - start);
}

// True when a version with an introduction lies above the one last shown and not above the running
// one. Last shown 2.0 and running 2.3: an entry for 2.2 counts, entries for 2.0 and 2.4 do not. A
// fresh start on the same version therefore shows nothing.
bool QVTeacherWnd::IsNewVersionFirstRun(const std::wstring& shown_version,
                                        const std::wstring& client_version) {
  for (const std::wstring& version : QVDatabaseManager::Instance().GetIntroduceVersions()) {
    if (ZNVersionUtils::VersionCompare(version, shown_version) > 0 &&
        ZNVersionUtils::VersionCompare(version, client_version) <= 0) {
      return true;
    }
  }
  return false;
}

LRESULT QVTeacherWnd::OnClose(UINT uMsg, WPARAM wParam, LPARAM lParam, bool& handled) {
  // With ExitType 1 an ordinary close only hides the window, and the program stays in the tray.
  // The two quit codes get past this, so the exit command and a declined start-up update really
  // close it.
  if (wParam != kQuitCode && wParam != kQuitCodeProgram &&
      QVConfigManager::Instance().GetIntValue(L"SETTING", L"ExitType") == 1) {
    ::ShowWindow(hwnd_, SW_HIDE);
    ZN_LOG_INFO(L"QVTeacherWnd::OnClose()......hide window");
    handled = true;
    return 0;
  }
  // Results the web API refused are kept on disk but owed to no one: they
  // are said in the log, and ask nothing.
  QVHttpLocalServer& server = ZNSingleton<QVHttpLocalServer>::Instance();
  if (const size_t refused = server.GetRefusedResultCount()) {
    ZN_LOG_INFO(L"QVTeacherWnd::OnClose() " << refused
                << L" results the web API refused stay kept on disk");
  }
  // Results are still waiting to be forwarded, so the teacher is asked, for closes with a quit
  // code as well. Any answer but OK keeps the window open.
  if (server.GetResultTaskCount() != 0) {
    int result = 0;
    ShowMessage(L"考试数据正在提交中，是否确认关闭？", QVMessagebox::kModeOkCancel, &result);
    if (result != QVMessagebox::kResultOk) {
      handled = true;
      return 0;
    }
  }
  const auto& close_children = GetTeacherDialogHooks().close_children;
  // Runs after the last question, so a cancelled close leaves the child windows alone, and before
  // the base class goes on with closing this one.
  if (close_children) close_children(*this);
  ZN_LOG_INFO(L"QVTeacherWnd::OnClose()");
  return UIWindowImplBase::OnClose(uMsg, wParam, lParam, handled);
}

LRESULT QVTeacherWnd::OnDestroy(UINT, WPARAM, LPARAM, bool& handled) {
  // Without this the icon would linger in the tray until the mouse passes over it.
  TrayIcon().RemoveTrayIcon();
  for (UINT_PTR timer : {kExamClockTimer, kIntroductionTimer, kExamStartTimer, kPortCheckTimer,
                         kOtherTeacherTimer, kExamCleanupTimer}) {
    KillTimer(hwnd_, timer);
  }
  // The hot key goes with the window: once unregistered its atom is free.
  const ATOM atom = GlobalAddAtomW(kHotKeyAtom);
  // Adding the atom raised its count from one to two when the hot key was registered: the success
  // branch gives back InitWindow's reference and the next line this one. When registration failed,
  // nothing is unregistered and only this method's own reference goes.
  if (UnregisterHotKey(hwnd_, atom - 0xC000)) GlobalDeleteAtom(atom);
  GlobalDeleteAtom(atom);  // the reference taken just above
  ZN_LOG_INFO(L"QVTeacherWnd::OnDestroy()");
  // Ends the program's message loop; the managers are still alive until the destructor runs.
  PostQuitMessage(0);
  handled = true;
  return 0;
}

// Keeps what was typed in members because the reply comes later, when the fields may hold
// something else; OnLoginResult stores these values. The account loses surrounding blanks and line
// ends, but the password is sent exactly as entered, since a blank may belong to it.
void QVTeacherWnd::SubmitLogin() {
  std::wstring account;
  std::wstring password;
  if (Paneloom::UIControl* edit = paint_manager_.FindControl(kAccountEditId)) {
    account = edit->GetText();
  }
  if (Paneloom::UIControl* edit = paint_manager_.FindControl(kPasswordEditId)) {
    password = edit->GetText();
  }
  ZNStringUtils::Trim(account, L" \r\t\n");
  entered_account_ = account;
  entered_password_ = password;
  ZN_LOG_INFO(L"QVTeacherWnd::SubmitLogin() account " << entered_account_);
  QVHttpRequestManager::Instance().SendTeacherLoginReq(entered_account_, entered_password_,
                                                       school_.SchoolId, school_.ClassroomId,
                                                       user_agent_, hwnd_);
}

// The reply is stored even when the login failed, so its code also governs what the tray menu
// offers. After a success the order matters: user row, network and local server come first,
// because the browser page reads the session and its pages may need the server.
void QVTeacherWnd::OnLoginResult(const QVTeacherLoginRsp& reply) {
  QVSessionData::Instance().SetTeacherLoginRsp(reply);
  if (reply.code != 200) {
    ShowMessage(reply.msg, QVMessagebox::kModeOk);
    return;
  }
  logged_out_ = false;
  logged_in_account_ = reply.account;

  bool remember = false;
  bool auto_login = false;
  // The two options are read when the reply arrives, so a change made while the request was under
  // way still counts. An option missing from the skin counts as not selected.
  if (auto* option =
          dynamic_cast<Paneloom::UIOption*>(paint_manager_.FindControl(kRememberOptionId))) {
    remember = option->IsSelected();
  }
  if (auto* option =
          dynamic_cast<Paneloom::UIOption*>(paint_manager_.FindControl(kAutoLoginOptionId))) {
    auto_login = option->IsSelected();
  }
  const int64_t now = Now();
  // Becomes the row's record of the last clean-up. A clean-up 10 days back (864000 seconds) is
  // carried over unchanged. One 16 days back (1382400, above 1296000) empties the download folder
  // and records the present time. With none recorded, nothing is removed and the count begins now.
  int64_t clear_timestamp = now;

  QVDatabaseManager& db = QVDatabaseManager::Instance();
  // An empty field in the reply does not count as a change, and neither does a difference in upper
  // and lower case alone.
  auto changed = [](const std::wstring& from_reply, const std::wstring& stored) {
    return !from_reply.empty() && ZNStringUtils::CompareNoCase(from_reply, stored) != 0;
  };
  if (changed(reply.school_name, school_.SchoolName) ||
      changed(reply.classroom_name, school_.ClassroomName) ||
      changed(reply.school_address, school_.SchoolAddress)) {
    school_.SchoolName = reply.school_name;
    school_.ClassroomName = reply.classroom_name;
    school_.SchoolAddress = reply.school_address;
    db.SaveSchoolInfo(school_);
  }

  int64_t last_clear = 0;
  if (db.GetMaxClearTimestamp(last_clear) && last_clear != 0) {
    if (now - last_clear > kDownloadKeepSeconds) {
      const std::wstring downloads = QVPathUtils::GetDownloadDir();
      // An empty path must not reach RemoveAll, which would then have no folder of its own to work
      // on.
      if (!downloads.empty()) ZNFilePathUtils::RemoveAll(downloads);
    } else {
      clear_timestamp = last_clear;
    }
  }

  QVUserInfo user;
  user.UserId = reply.admin_id;
  user.UserName = entered_account_;
  user.SavePassword = remember ? 1 : 0;
  user.AutoLogin = auto_login ? 1 : 0;
  user.Used = 1;
  user.ClearTimestamp = clear_timestamp;
  // The stored row keeps the password only when the teacher asked for it;
  // the current row in memory keeps it for the page's user information.
  if (remember) user.Password = entered_password_;
  db.SaveUser(user);
  user.Password = entered_password_;
  db.SetCurrentUser(user);

  // The manager is initialised in both branches, since a change of account has released it. Only
  // with the agent enabled does it get the addresses of this machine's physical adapters,
  // converted to the system code page.
  if (QVConfigManager::Instance().GetBoolValue(L"AGENT", L"Enable")) {
    std::vector<ZNNetworkAdapterInfo> adapters;
    ZNNetworkAdapter().GetPhysicalNicInfoList(adapters);
    std::vector<std::string> addresses;
    for (const ZNNetworkAdapterInfo& adapter : adapters) {
      addresses.push_back(ZNStringConvert::UnicodeStringToMultiByte(adapter.ipAddress, CP_ACP));
    }
    QVNetworkManager::Instance().Init(kQVNetworkClassroom, addresses);
    CheckAgentDeploymentAndStart();
  } else {
    QVNetworkManager::Instance().Init(kQVNetworkNone, {});
  }

  ZNSingleton<QVHttpLocalServer>::Instance().Start(school_.SchoolId, school_.ClassroomId,
                                                   reply.record_id, hwnd_);
  // No exam runs: the last exam's local data goes, but only once what is
  // still queued (left from before a change of account, or reloaded by
  // Start) has been forwarded.
  if (reply.room_state != 1) ClearForwardedExamData();
  SwitchPage(kBrowserPage);

  // A missing file or key reads as 1, so the introduction is on unless the file turns it off. The
  // timer only opens the question; whether there is anything new to show is decided when it fires.
  const int introduction = GetPrivateProfileIntW(L"INTRODUCT", L"ENABLE", 1,
                                                 QVPathUtils::GetConfigFilePath().c_str());
  if (introduction == 1) SetTimer(hwnd_, kIntroductionTimer, 5000, nullptr);
  ZN_LOG_INFO(L"QVTeacherWnd::OnLoginResult() logged in as " << logged_in_account_);
}

void QVTeacherWnd::RunUpdater(const QVUpdateCheckRsp& reply) {
  const auto& hook = GetTeacherDialogHooks().run_updater;
  if (hook) {
    hook(*this, reply);
  } else {
    ZN_LOG_WARN(L"QVTeacherWnd: no updater launch");
  }
}

void QVTeacherWnd::SendLogs() {
  const auto& hook = GetTeacherDialogHooks().send_logs;
  if (hook) {
    hook(*this);
  } else {
    ZN_LOG_WARN(L"QVTeacherWnd: no log sending");
  }
}

// Takes the page's JSON object text and goes one of two ways. If the registry names an installed
// tool, that is started with the page's members and the teacher's name as arguments. Otherwise the
// text has to name a download address, which is offered to the online-install window.
void QVTeacherWnd::HandleScanTool(const std::wstring& members) {
  std::wstring path;
  {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software\\RORideDoda", 0, KEY_READ, &key) ==
        ERROR_SUCCESS) {
      DWORD type = 0;
      DWORD size = 0;
      // The first query asks only for type and size, so the buffer can be made to fit. Another
      // type, or data shorter than one character, leaves the path empty, and the tool counts as
      // not installed.
      if (RegQueryValueExW(key, L"RunPath", nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
          type == REG_SZ && size >= sizeof(wchar_t)) {
        // The size is in bytes: 20 give 10 characters, and one more is added. Registry strings
        // need not end in a terminator, and the extra zero guarantees one for the wcsnlen below,
        // which cuts the padding off again.
        std::wstring value(size / sizeof(wchar_t) + 1, L'\0');
        if (RegQueryValueExW(key, L"RunPath", nullptr, &type,
                             reinterpret_cast<BYTE*>(&value[0]), &size) == ERROR_SUCCESS) {
          value.resize(wcsnlen(value.c_str(), value.size()));
          path = value;
        }
      }
      RegCloseKey(key);
    }
  }
  if (!path.empty()) {
    // The page's members without their braces; a text too short for braces
    // contributes nothing.
    const std::wstring inner =
        members.size() >= 2 ? members.substr(1, members.size() - 2) : std::wstring();
    const std::wstring name = QVSessionData::Instance().GetTeacherLoginRsp().nickname;
    // From {"id":1} and the name Li this makes {"id":1,"account":"Li"}. Format's limit of 1023
    // characters applies here and again to the arguments built below.
    std::wstring info = Format(L"{%s,\"account\":\"%s\"}", inner.c_str(), name.c_str());
    // The text is placed between quotation marks on the command line, so its own quotes are
    // written as &quot; and do not end the argument early.
    ZNStringUtils::ReplaceNoCase(info, L"\"", L"&quot;");
    const std::wstring arguments =
        QVSessionData::Instance().platform_kind == 2
            ? Format(L"-type=\"WakeUpInner\" -svrinfo=\"%s\"", info.c_str())
            : Format(L"-type=\"WakeUp\" -svrinfo=\"%s\"", info.c_str());
    ShellExecuteW(nullptr, L"open", path.c_str(), arguments.c_str(), nullptr, SW_SHOW);
    ZN_LOGF_INFO(L"Start ScanTool, path:%s, param:%s", path.c_str(), arguments.c_str());
    return;
  }
  ZNJsonValue root;
  ZNJsonReader reader;
  const std::string utf8 = ZNStringConvert::UnicodeStringToMultiByte(members, CP_UTF8);
  // A text that does not parse, is no object or has no string under scan_url is dropped without a
  // message to the teacher.
  if (!reader.Parse(utf8, root, false) || !root.IsObject() || !root.IsMember("scan_url") ||
      !root["scan_url"].IsString()) {
    return;
  }
  const std::wstring scan_url = Utf8ToWide(root["scan_url"].AsString());
  // The address comes from the page, so its host has to be one of the URL table's before the
  // install window gets to see it. A refusal is both logged and shown.
  if (!QVUrlHost::IsOnHosts(scan_url, WebApplicationHosts())) {
    ZN_LOG_WARN(L"QVTeacherWnd: refused the scanning tool's address " << scan_url);
    ShowMessage(kInstallerAddressRefused, QVMessagebox::kModeOk);
    return;
  }
  const auto& hook = GetTeacherDialogHooks().show_online_install;
  if (hook) {
    hook(*this, scan_url);
  } else {
    ZN_LOG_WARN(L"QVTeacherWnd: no online-install window");
  }
}

// Every part is needed. Cancelling makes completions still on their way count for nothing. The
// timer may already be running if the last file came in less than a second ago, and would jump
// into the exam after all. Removing the tasks keeps queued files from downloading for a paper
// nobody waits for.
void QVTeacherWnd::StopExamPreparation() {
  exam_.Cancel();
  KillTimer(hwnd_, kExamStartTimer);
  QVDownloadManager::Instance().RemoveExamTasks();
}

void QVTeacherWnd::ClearForwardedExamData() {
  // The students were told their results were received: those still on
  // their way keep their rows and files, and so do the recordings still
  // uploading or uploaded and waiting for the result that will refer to
  // them by their net path (the student posts it after the upload). The
  // server checks and empties its queues in one step, so that a result
  // arriving meanwhile is never dropped with them, and deletes the files
  // before a recording arriving meanwhile is stored, so that one is kept.
  const bool cleared = ZNSingleton<QVHttpLocalServer>::Instance().ClearTaskListIfForwarded([] {
    // Runs only when the server finds nothing left to forward, so rows and files go together and
    // none is needed any more.
    QVDatabaseManager& db = QVDatabaseManager::Instance();
    db.ClearStudentAnswer();
    db.ClearFileUpload();
    const std::wstring results = QVPathUtils::GetExamResultDir();
    if (!results.empty()) ZNFilePathUtils::RemoveAll(results);
  });
  if (!cleared) {
    // Tries again in a second, through OnTimer, until it succeeds. Setting a timer id that is
    // already running restarts it, so repeated calls do not pile up timers.
    SetTimer(hwnd_, kExamCleanupTimer, 1000, nullptr);
    return;
  }
  KillTimer(hwnd_, kExamCleanupTimer);
}

void QVTeacherWnd::OnPaperReply(WPARAM error, LPARAM lParam) {
  // The deleter frees the tasks as well as the list; the default one would free the list alone.
  // Taking it over before the first return covers the replies dropped below.
  std::unique_ptr<std::vector<DownloadTask*>, void (*)(std::vector<DownloadTask*>*)> tasks(
      reinterpret_cast<std::vector<DownloadTask*>*>(lParam), &FreePaperTasks);
  UIWebkit* webkit = GetWebkit();
  // Tested ahead of the error, so a second reply that failed does not show a failure over the
  // paper being loaded.
  if (exam_.IsLoading()) return;  // a paper is loading: this one is dropped
  if (error != 0) {
    if (webkit != nullptr) webkit->LoadPaperFailed(kPaperFailed);
    return;
  }
  if (tasks != nullptr && !tasks->empty()) {
    // The local server's queues stay: the results and recordings in them
    // were answered "received" and are forwarded whatever paper comes.
    QVDownloadManager& downloads = QVDownloadManager::Instance();
    downloads.RemoveExamTasks();
    std::vector<std::wstring> paths;
    for (DownloadTask* task : *tasks) {
      if (task == nullptr) continue;
      paths.push_back(task->save_path);
      downloads.AddTask(*task);
    }
    // Completions are handled as messages on this same thread, which means after this method has
    // returned. Starting the count once the files are queued therefore misses none of them.
    exam_.Begin(paths);
    if (webkit != nullptr) webkit->LoadPaperLoading(Format(L"%d%%", 0));
    return;
  }
  // The paper has no files to fetch, so the page jumps at once, without the one-second timer, and
  // the clock starts with it.
  if (webkit != nullptr) {
    webkit->LoadPaperSuccess(std::wstring());
    webkit->StartExamJump(paper_id_, exam_text_);
  }
  exam_.Cancel();
  exam_start_time_ = Now();
  SetTimer(hwnd_, kExamClockTimer, 1000, nullptr);
}

// Returns true for the messages that end here. Where a message carries a heap object, the sender
// has given it up: the unique_ptr at the head of the case frees it on each way out, so a new early
// return needs no clean-up. Payloads may be null and are tested before use.
bool QVTeacherWnd::HandleWindowMessage(UINT uMsg, WPARAM wParam, LPARAM lParam) {
  QVDatabaseManager& db = QVDatabaseManager::Instance();
  switch (uMsg) {
    case WM_QV_DOWNLOAD_FAILED: {
      std::unique_ptr<DownloadTask> task(reinterpret_cast<DownloadTask*>(wParam));
      // A head image or another file of no paper fails on its own, and so
      // does a resource of an earlier paper whose download was already
      // running when that paper was given up.
      if (task == nullptr || task->kind != kQVDownloadExamResource ||
          !exam_.Awaits(task->save_path)) {
        return true;
      }
      // One failed file gives up the whole paper. Cancelling first makes the IsLoading test of
      // WM_QV_DOWNLOAD_DONE drop files that still finish, and the rest of the queue is removed.
      exam_.Cancel();
      QVDownloadManager::Instance().RemoveExamTasks();
      if (UIWebkit* webkit = GetWebkit()) webkit->LoadPaperFailed(kPaperFailed);
      return true;
    }
    case WM_QV_DOWNLOAD_DONE: {
      std::unique_ptr<DownloadTask> task(reinterpret_cast<DownloadTask*>(wParam));
      // Files outside an exam, and those finishing after a paper was given up, are freed here and
      // change nothing.
      if (!exam_.IsLoading() || task == nullptr) return true;
      const QVExamPreparation::Progress progress = exam_.OnDownloaded(task->save_path);
      // A file the preparation does not count leaves the page's percentage as it stands and cannot
      // start the exam.
      if (!progress.counted) return true;
      UIWebkit* webkit = GetWebkit();
      if (webkit != nullptr) webkit->LoadPaperLoading(Format(L"%d%%", progress.percent));
      // The exam begins one second later, in the timer's case of OnTimer, and can still be called
      // off until then.
      if (progress.complete) SetTimer(hwnd_, kExamStartTimer, 1000, nullptr);
      return true;
    }
    case WM_QV_UPLOAD_DONE: {
      std::unique_ptr<UploadTask> task(reinterpret_cast<UploadTask*>(wParam));
      // Only an uploaded log package leads to a further request, which reports the upload's
      // result. Other uploads need nothing from the window.
      if (task != nullptr && task->kind == kQVUploadLogPackage) {
        QVHttpRequestManager::Instance().SendLogUploadReq(task->result, hwnd_);
      }
      return true;
    }
    case WM_QV_UPLOAD_FAILED: {
      std::unique_ptr<UploadTask> task(reinterpret_cast<UploadTask*>(wParam));
      const auto& failed = GetTeacherDialogHooks().on_log_upload_failed;
      if (task != nullptr && task->kind == kQVUploadLogPackage && failed) failed(*this, *task);
      return true;
    }
    case WM_QV_UPLOAD_PROGRESS:
      // Progress is not shown, but the message still owns its task, which would leak if the case
      // were dropped.
      delete reinterpret_cast<UploadTask*>(wParam);
      return true;
    case WM_QV_TRAY_ICON:
      OnTrayIcon(lParam);
      return true;
    case WM_QV_DB_SAVE_UPLOAD: {
      std::unique_ptr<QVFileUploadInfo> row(reinterpret_cast<QVFileUploadInfo*>(wParam));
      // Handling the rows as messages puts these inserts on the window's own thread, in the order
      // the messages arrive.
      if (row != nullptr) db.InsertFileUpload(*row);
      return true;
    }
    case WM_QV_DB_SAVE_ANSWER: {
      std::unique_ptr<QVStudentAnswer> row(reinterpret_cast<QVStudentAnswer*>(wParam));
      if (row != nullptr) db.InsertStudentAnswer(*row);
      return true;
    }
    case WM_QV_DB_DELETE_ANSWER: {
      // lParam: the forwarded copy's row (text and spool entry), so only its
      // row goes and the paper's other results still waiting stay.
      std::unique_ptr<QVStudentAnswer> forwarded(reinterpret_cast<QVStudentAnswer*>(lParam));
      if (forwarded != nullptr) {
        // Its files' rows go with it (the next start's reload does not
        // upload them again, nor hold up the clean-up for a result that
        // came), and it is recorded as its student's result forwarded last,
        // all at once: a student repeating it after a restart is answered
        // without forwarding it again, when its recording is gone.
        ZNSingleton<QVHttpLocalServer>::Instance().RecordForwardedResult(*forwarded);
      } else {
        // The id is the low half of wParam, taken as unsigned: 0x80000001 becomes 2147483649 and
        // not a negative number that would match no row.
        db.DeleteStudentAnswer(static_cast<int64_t>(static_cast<uint32_t>(wParam)));
      }
      return true;
    }
    case WM_QV_OPEN_FILE: {
      std::unique_ptr<DownloadTask> task(reinterpret_cast<DownloadTask*>(wParam));
      if (task == nullptr) return true;
      // The page chose this file: it is started only as an installer signed
      // by a signer the deployment trusts; anything else is deleted.
      const QVInstallerCheck::Result check =
          QVInstallerCheck::Check(task->save_path, QVInstallerCheck::ConfiguredSigners());
      if (check.verdict != QVInstallerCheck::kAccepted) {
        ZN_LOG_WARN(L"QVTeacherWnd: refused to start " << task->save_path << L": "
                    << QVInstallerCheck::VerdictName(check.verdict) << L", signer \""
                    << check.signer << L"\", SHA-256 " << check.thumbprint);
        // Deleted before the box opens, so the refused file does not stay on disk for as long as
        // the box waits for an answer.
        DeleteFileW(task->save_path.c_str());
        ShowMessage(kInstallerRefused, QVMessagebox::kModeOk);
        return true;
      }
      ShellExecuteW(nullptr, L"open", task->save_path.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
      return true;
    }
    case WM_QV_INSTALL_FAILED: {
      std::unique_ptr<DownloadTask> task(reinterpret_cast<DownloadTask*>(wParam));
      ShowMessage(L"Lumora扫描工具安装失败。", QVMessagebox::kModeOk);
      return true;
    }
    case WM_QV_JS_START_EXAM: {
      std::unique_ptr<QVStartExamParam> param(reinterpret_cast<QVStartExamParam*>(wParam));
      if (param == nullptr) return true;
      // What an earlier exam still forwards is now kept for this exam's own
      // end: its files share the folder with this one's. Its recordings
      // whose results never came stop holding up that clean-up (a student
      // left without posting); until it runs they still serve a late result.
      KillTimer(hwnd_, kExamCleanupTimer);
      ZNSingleton<QVHttpLocalServer>::Instance().ReleaseAwaitedUploads();
      // Kept beyond the request: the jump into the exam passes both values to the page, and a
      // repeated download asks for the same paper id.
      paper_id_ = param->paper_id;
      exam_text_ = Utf8ToWide(param->text);
      QVHttpRequestManager::Instance().SendExamQuestionReq(paper_id_, hwnd_);
      return true;
    }
    case WM_QV_JS_STOP_EXAM: {
      for (UINT id : {kRoomCaptionId, kRoomNameId, kExamClockId, kMonitorButtonId}) {
        if (Paneloom::UIControl* control = paint_manager_.FindControl(id)) {
          control->SetVisible(false);
        }
      }
      paint_manager_.Invalidate();
      // Stopped along with hiding the controls, which the next tick would otherwise show again.
      KillTimer(hwnd_, kExamClockTimer);
      // A paper still loading is given up with the exam: otherwise its
      // preparation would wait for downloads nobody runs any more and
      // drop every later paper.
      StopExamPreparation();
      ClearForwardedExamData();
      return true;
    }
    case WM_QV_JS_RELOGIN: {
      // Held until the case returns, so repeats are dropped during the page switch as well as
      // while the box is open. The message number is the kind: a re-login request does not block
      // the one for a changed password.
      PageRequestTurn turn(&page_requests_under_way_, uMsg);
      if (!turn.taken()) return true;
      ShowMessage(L"无效的登录信息，请重新登录！", QVMessagebox::kModeOk);
      SwitchPage(kLoginPage);
      StopAgentProgram();
      return true;
    }
    case WM_QV_JS_PASSWORD_CHANGED: {
      PageRequestTurn turn(&page_requests_under_way_, uMsg);
      if (!turn.taken()) return true;
      ShowMessage(L"密码修改成功，请重新登录！", QVMessagebox::kModeOk);
      logged_out_ = true;
      SwitchPage(kLoginPage);
      StopAgentProgram();
      return true;
    }
    case WM_QV_JS_RES_DOWNLOAD:
      // The page asks for the paper again: the preparation under way starts
      // over with the reply, since its queued files are gone. What the local
      // server still forwards stays queued.
      StopExamPreparation();
      QVHttpRequestManager::Instance().SendExamQuestionReq(paper_id_, hwnd_);
      return true;
    case WM_QV_JS_USER_INFO: {
      std::unique_ptr<std::wstring> text(reinterpret_cast<std::wstring*>(wParam));
      // The control gives the account and password only to a main frame at
      // the web application's origins; any other page gets nothing.
      if (UIWebkit* webkit = GetWebkit()) {
        webkit->JumpVeltra(logged_in_account_, db.GetCurrentUser().Password,
                           text != nullptr ? *text : std::wstring());
      }
      return true;
    }
    case WM_QV_JS_SCAN_TOOL: {
      std::unique_ptr<std::wstring> text(reinterpret_cast<std::wstring*>(wParam));
      // The text is taken over first, so a request dropped for want of a turn is freed as well.
      PageRequestTurn turn(&page_requests_under_way_, uMsg);
      if (text != nullptr && turn.taken()) HandleScanTool(*text);
      return true;
    }
    case WM_QV_REQUEST_FAILED: {
      const int type = static_cast<int>(wParam);
      const auto& report_failed = GetTeacherDialogHooks().on_log_report_failed;
      // The request's type is in wParam and the error code in lParam. Type 19 goes to the hook for
      // a failed log report, the five types below open a box, and a failure of another type passes
      // without a message.
      if (type == 19 && report_failed) report_failed(*this);
      if (type == 4 || type == 5 || type == 6 || type == 7 || type == 18) {
        ShowMessage(Format(L"请求发送失败，错误码：%d，请检查网络是否正常。",
                           static_cast<int>(lParam)),
                    QVMessagebox::kModeOk);
      }
      return true;
    }
    case WM_QV_LOGIN_REPLY: {
      std::unique_ptr<QVTeacherLoginRsp> reply(reinterpret_cast<QVTeacherLoginRsp*>(wParam));
      if (reply != nullptr) OnLoginResult(*reply);
      return true;
    }
    case WM_QV_PAPER_REPLY:
      OnPaperReply(wParam, lParam);
      return true;
    case WM_QV_UPDATE_REPLY:
    case WM_QV_UPDATE_REPLY_MANUAL: {
      std::unique_ptr<QVUpdateCheckRsp> reply(reinterpret_cast<QVUpdateCheckRsp*>(wParam));
      if (reply == nullptr) return true;
      // The two messages share this case and differ in two answers. Declining an update found by
      // the automatic check closes the program, while after a manual check it goes on. That there
      // is no update is said only to someone who asked.
      const bool manual = uMsg == WM_QV_UPDATE_REPLY_MANUAL;
      if (reply->has_update) {
        int result = 0;
        ShowMessage(L"发现新版本，是否立即升级？", QVMessagebox::kModeOkCancel, &result);
        if (result == QVMessagebox::kResultOk) {
          RunUpdater(*reply);
        } else if (!manual) {
          // Carries the quit code, as the window would otherwise only be hidden when ExitType is
          // 1.
          PostMessage(WM_CLOSE, kQuitCodeProgram, 0);
        }
      } else if (manual) {
        ShowMessage(L"当前版本已是最新版本。", QVMessagebox::kModeOk);
      }
      return true;
    }
    case WM_QV_LOG_REPORT_REPLY: {
      std::unique_ptr<QVLogUploadRsp> reply(reinterpret_cast<QVLogUploadRsp*>(wParam));
      const auto& hook = GetTeacherDialogHooks().on_log_report_result;
      if (reply != nullptr && hook) hook(*this, *reply);
      // Reset even when the reply is null, so an empty answer does not leave the sending marked as
      // under way.
      log_sending_ = false;
      return true;
    }
    case WM_HOTKEY:
      // InitWindow registers a single hot key for this window, so the id in wParam is not looked
      // at.
      SendLogs();
      return true;
    default:
      return false;
  }
}

// The window's own messages come first and are answered with 0. Whatever HandleWindowMessage
// declines goes to the base class unchanged, with its own result.
LRESULT QVTeacherWnd::HandleMessage(UINT uMsg, WPARAM wParam, LPARAM lParam) {
  if (uMsg != WM_QV_DOWNLOAD_PROGRESS && uMsg != WM_QV_BROWSER_LOAD_STATE &&
      HandleWindowMessage(uMsg, wParam, lParam)) {
    return 0;
  }
  return UIWindowImplBase::HandleMessage(uMsg, wParam, lParam);
}

}  // namespace ZnLib
