/*
 * Copies the stored settings into the window's controls when it is created and back into the
 * config manager when it closes. LoadPage also keeps the agent switch and the ports as they were
 * at opening, and Close compares the controls with those copies to tell the user what changed.
 * Clicks reach Notify and are sorted by control id. Clearing data runs on a worker thread that
 * reports back through a posted message, and HandleMessage delays the result until a second has
 * passed since the click. OnFinalMessage frees the object once that thread has been joined.
 */
#include "src/teacher/qv_setting_wnd.h"

#include "common/foundation/zn_file_path_utils.h"
#include "common/foundation/zn_log.h"
#include "common/foundation/zn_string_utils.h"
#include "platform/paneloom/ui_animation_info.h"
#include "platform/paneloom/ui_edit.h"
#include "platform/paneloom/ui_option.h"
#include "platform/paneloom/ui_resource.h"
#include "src/client/qv_config_manager.h"
#include "src/client/qv_path_utils.h"
#include "src/teacher/qv_dialog_util.h"

namespace ZnLib {
namespace {

// Ids the paint manager looks controls up by. The tests repeat these numbers as literals, so a
// change here has to be made there too.
constexpr UINT kCloseId = 3800;
constexpr UINT kAutoUpdateId = 3804;
constexpr UINT kAutoRunId = 3805;
constexpr UINT kTopmostId = 3806;
constexpr UINT kHideOnCloseId = 3802;
constexpr UINT kExitOnCloseId = 3803;
// Tab i shows page i, so the two arrays must keep the same order.
constexpr UINT kTabIds[4] = {3808, 3809, 3810, 3811};
constexpr UINT kPageIds[4] = {3812, 3813, 3814, 3815};
constexpr UINT kClearButtonId = 3816;
constexpr UINT kClearImageId = 3817;
constexpr UINT kSpinnerId = 3818;
constexpr UINT kClearDoneId = 3819;
constexpr UINT kAgentPortEditIds[3] = {3820, 3821, 3822};
constexpr UINT kLocalPortEditId = 3823;
constexpr UINT kAgentCheckId = 3824;
// The three port edits and three further controls, which EnableAgentPorts switches as one set.
constexpr UINT kAgentControlIds[6] = {3825, 3820, 3826, 3821, 3827, 3822};
constexpr int kRotateAnimation = 8197;
constexpr wchar_t kPortError[] = L"请输入正确的HTTP请求端口号。";

}  // namespace

QVSettingWnd::QVSettingWnd() {
  clear_folders_[0] = QVPathUtils::GetDownloadDir();
  clear_folders_[1] = QVPathUtils::GetUpdatePackageDir();
  // Reads hwnd_ when it is called, not here, so it can be set before the window exists.
  prompt_ = [this](bool ok_cancel, const std::wstring& text) {
    return dialog_util::Ask(hwnd_, ok_cancel ? QVMessagebox::kModeOkCancel : QVMessagebox::kModeOk,
                            0, text);
  };
  // Creating the window sends WM_CREATE before this call returns, so OnCreate and LoadPage run
  // inside the constructor. Members they depend on must be set above this line.
  Create(nullptr, Paneloom::LoadStr(1200).c_str(),
         WS_POPUP | WS_CLIPSIBLINGS | WS_CLIPCHILDREN | WS_CAPTION, WS_EX_DLGMODALFRAME);
}

QVSettingWnd::~QVSettingWnd() = default;

void QVSettingWnd::SetClearFoldersForTesting(std::wstring first, std::wstring second) {
  clear_folders_[0] = std::move(first);
  clear_folders_[1] = std::move(second);
}

// The order matters: the owner first drops its pointer, then the UI thread waits for the clearing
// thread, which still reads clear_folders_ and hwnd_, and only then is the object deleted. A long
// clearing therefore blocks here.
void QVSettingWnd::OnFinalMessage(HWND) {
  if (closed_) closed_();
  if (clear_thread_) clear_thread_->Join();
  clear_thread_.reset();
  delete this;
}

LRESULT QVSettingWnd::OnCreate(UINT uMsg, WPARAM wParam, LPARAM lParam, bool& handled) {
  dialog_util::BuildSkinnedWindow(this, hwnd_, paint_manager_, L"QVSettingWnd");
  LoadPage();
  dialog_util::FitAndCentre(hwnd_, paint_manager_, this);
  return UIWindowImplBase::OnCreate(uMsg, wParam, lParam, handled);
}

// Answering 0 without the default handling leaves the whole window rectangle as client area, so
// the WS_CAPTION style takes no room from the skin.
LRESULT QVSettingWnd::OnNcCalcSize(UINT, WPARAM, LPARAM, bool& handled) {
  handled = true;
  return 0;
}

LRESULT QVSettingWnd::OnNcPaint(UINT, WPARAM, LPARAM, bool& handled) {
  handled = true;
  return 0;
}

// A missing control, or one that is not an option, counts as unticked.
bool QVSettingWnd::IsTicked(UINT id) {
  auto* option = dynamic_cast<Paneloom::UIOption*>(paint_manager_.FindControl(id));
  return option != nullptr && option->IsSelected();
}

void QVSettingWnd::Tick(UINT id, bool ticked) {
  auto* option = dynamic_cast<Paneloom::UIOption*>(paint_manager_.FindControl(id));
  if (option != nullptr) option->Selected(ticked);
}

void QVSettingWnd::LoadPage() {
  QVConfigManager& config = QVConfigManager::Instance();
  const bool auto_run = config.GetBoolValue(L"SETTING", L"AutoRun");
  const bool topmost = config.GetBoolValue(L"SETTING", L"Topmost");
  const int exit_type = config.GetIntValue(L"SETTING", L"ExitType");

  Paneloom::UIControl* hide = paint_manager_.FindControl(kHideOnCloseId);
  Paneloom::UIControl* exit = paint_manager_.FindControl(kExitOnCloseId);
  // The user data is the ExitType number that Close stores for the ticked option, so it must agree
  // with the exit_type comparisons below.
  if (hide != nullptr) hide->SetUserData(L"1");
  if (exit != nullptr) exit->SetUserData(L"2");
  for (UINT id : {kHideOnCloseId, kExitOnCloseId}) {
    auto* option = dynamic_cast<Paneloom::UIOption*>(paint_manager_.FindControl(id));
    // One shared group makes the two options exclude each other.
    if (option != nullptr) option->SetGroup(L"3801");
  }
  Tick(kAutoRunId, auto_run);
  Tick(kTopmostId, topmost);
  // With a stored value other than 1 or 2 neither option is ticked, and Close then leaves ExitType
  // as it is.
  if (exit_type == 1) Tick(kHideOnCloseId, true);
  if (exit_type == 2) Tick(kExitOnCloseId, true);

  // agent_enabled_ and the port members are written only while loading. They stay the baseline for
  // Close even after an attempt that an invalid port stopped.
  agent_enabled_ = config.GetBoolValue(L"AGENT", L"Enable");
  const wchar_t* port_keys[3] = {L"Port1", L"Port2", L"Port3"};
  Tick(kAgentCheckId, agent_enabled_);
  for (int i = 0; i < 3; ++i) {
    agent_ports_[i] = config.GetIntValue(L"AGENT", port_keys[i]);
    Paneloom::UIControl* edit = paint_manager_.FindControl(kAgentPortEditIds[i]);
    if (edit != nullptr) edit->SetText(std::to_wstring(agent_ports_[i]));
  }
  EnableAgentPorts(agent_enabled_);

  local_server_port_ = config.GetIntValue(L"LOCALSERVER", L"Port");
  Paneloom::UIControl* local = paint_manager_.FindControl(kLocalPortEditId);
  if (local != nullptr) local->SetText(std::to_wstring(local_server_port_));
  SwitchTab(0);
}

void QVSettingWnd::EnableAgentPorts(bool enabled) {
  for (UINT id : kAgentControlIds) dialog_util::EnableControl(paint_manager_, id, enabled);
}

// Sets each tab and page explicitly, so exactly one page shows for 0 to 3; a number outside that
// range would hide all four.
void QVSettingWnd::SwitchTab(int tab) {
  for (int i = 0; i < 4; ++i) {
    Tick(kTabIds[i], i == tab);
    dialog_util::ShowControl(paint_manager_, kPageIds[i], i == tab);
  }
  if (hwnd_ != nullptr) InvalidateRect(hwnd_, nullptr, FALSE);
}

// Checks the characters first, so a sign or a space gives error 1 and the conversion below sees
// digits only.
int QVSettingWnd::ParsePort(const std::wstring& text, int* error) {
  for (wchar_t c : text) {
    if (c < L'0' || c > L'9') {
      *error = 1;
      return -1;
    }
  }
  // A long text would wrap around in the conversion and could land on a
  // valid port, so more than five significant digits fail by their count.
  const size_t first = text.find_first_not_of(L'0');
  // Leading zeros do not count: "000080" has two significant digits and gives 80. Empty or
  // all-zero text has none and gives 0. "99999" passes the digit count but fails the comparison
  // with 65535.
  const size_t digits = first == std::wstring::npos ? 0 : text.size() - first;
  const int value = ZNStringUtils::ConvertStringToInt32(text.c_str());
  if (digits > 5 || static_cast<unsigned>(value) > 65535u) {
    *error = 2;
    return -1;
  }
  *error = 0;
  return value;
}

// Returns false after telling the user and leading them to the bad edit; *value is then -1 and
// must not be stored.
bool QVSettingWnd::ApplyPort(UINT edit_id, int tab, int* value) {
  int error = 0;
  *value = ParsePort(dialog_util::ControlText(paint_manager_, edit_id), &error);
  if (error == 0) return true;
  prompt_(false, kPortError);
  // The edit may be on a hidden page, so its tab is brought up before the edit gets the focus.
  SwitchTab(tab);
  auto* edit = dynamic_cast<Paneloom::UIEdit*>(paint_manager_.FindControl(edit_id));
  if (edit != nullptr) {
    edit->SetFocus();
    edit->SetSelAll();
  }
  return false;
}

void QVSettingWnd::Close() {
  QVConfigManager& config = QVConfigManager::Instance();
  config.SetBoolValue(L"SETTING", L"AutoUpdate", IsTicked(kAutoUpdateId));
  config.SetBoolValue(L"SETTING", L"AutoRun", IsTicked(kAutoRunId));
  for (UINT id : {kHideOnCloseId, kExitOnCloseId}) {
    Paneloom::UIControl* radio = paint_manager_.FindControl(id);
    if (radio != nullptr && IsTicked(id)) {
      config.SetIntValue(L"SETTING", L"ExitType", _wtoi(radio->GetUserData().c_str()));
    }
  }
  const bool agent_on = IsTicked(kAgentCheckId);
  // Flipping the switch counts as a change by itself, while a different port counts only if the
  // agent stays on or is being turned on.
  bool agent_changed = agent_on != agent_enabled_;
  config.SetBoolValue(L"AGENT", L"Enable", agent_on);
  const wchar_t* port_keys[3] = {L"Port1", L"Port2", L"Port3"};
  for (int i = 0; i < 3; ++i) {
    int value = 0;
    // Returning here skips both Save and the base class Close, so the window stays open. The ports
    // are checked in order and the first bad one ends the attempt, which gives one message at a
    // time.
    if (!ApplyPort(kAgentPortEditIds[i], 1, &value)) return;
    if (value != agent_ports_[i] && agent_on) agent_changed = true;
    config.SetIntValue(L"AGENT", port_keys[i], value);
  }
  int local_port = 0;
  if (!ApplyPort(kLocalPortEditId, 2, &local_port)) return;
  const bool lan_changed = local_port != local_server_port_ && agent_on;
  config.SetIntValue(L"AGENT", L"Port", local_port);

  std::wstring changed;
  if (agent_changed) {
    changed = L"网络代理";
    config.SetBoolValue(L"AGENT", L"NeedUpdate", true);
  }
  if (lan_changed) {
    // With both parts changed the text becomes "网络代理、局域网服务器被更改，下次登录生效。"; with one, the separator
    // is left out.
    if (!changed.empty()) changed += L"、";
    changed += L"局域网服务器";
  }
  if (!changed.empty()) {
    std::wstring text;
    ZNStringUtils::Format(text, L"%s被更改，下次登录生效。", changed.c_str());
    prompt_(false, text);
  }
  // A failed save is only logged; the window closes all the same.
  if (!config.Save()) ZN_LOG_ERROR(L"QVSettingWnd: config.cfg could not be saved");
  UIWindowImplBase::Close();
}

// A tick seen here means the user is switching the agent off, which needs a confirmation;
// switching on does not. On cancel the tick goes from on to off here and back to on by the
// option's own toggle, and the port controls are left enabled.
void QVSettingWnd::OnAgentCheckClick() {
  // The option sends its click before it toggles itself.
  if (IsTicked(kAgentCheckId)) {
    if (prompt_(true, L"关闭代理可能会导致学生端没有网络，确认关闭吗？")) {
      EnableAgentPorts(false);
    } else {
      // Unticked now, so that the option's own toggle ticks it again.
      Tick(kAgentCheckId, false);
    }
  } else {
    EnableAgentPorts(true);
  }
}

void QVSettingWnd::StartClearData() {
  // Start of the minimum display time that HandleMessage measures.
  clear_click_time_ = GetTickCount64();
  dialog_util::EnableControl(paint_manager_, kClearButtonId, false);
  dialog_util::ShowControl(paint_manager_, kClearImageId, false);
  dialog_util::ShowControl(paint_manager_, kSpinnerId, true);
  Paneloom::UIControl* spinner = paint_manager_.FindControl(kSpinnerId);
  if (spinner != nullptr) {
    Paneloom::UIAnimationInfo info;
    // Angles from 22.5 to 337.5 degrees in steps of 22.5.
    for (int k = 1; k <= 15; ++k) info.values.push_back(22.5 * k);
    info.repeat = true;
    paint_manager_.GetAnimationManager().AddAnimation(spinner, kRotateAnimation, 30, info);
  }
  dialog_util::ShowControl(paint_manager_, kClearDoneId, false);
  // The thread object is kept until the window goes, so a window clears at most once.
  if (!clear_thread_) {
    clear_thread_ = std::make_unique<ZNThread>(&QVSettingWnd::ClearDataThread, this);
    clear_thread_->Start();
  }
}

// Runs on the worker thread. It reads only the folder names and the window handle and leaves the
// controls to the UI thread, which the posted message wakes.
void QVSettingWnd::ClearDataThread(void* window) {
  auto* self = static_cast<QVSettingWnd*>(window);
  for (const std::wstring& folder : self->clear_folders_) {
    // An empty folder name would stand for the working folder.
    if (!folder.empty()) ZNFilePathUtils::RemoveAll(folder);
  }
  ::PostMessageW(self->hwnd_, kClearDoneMessage, 0, 0);
}

void QVSettingWnd::ShowClearDone() {
  for (UINT id : {kClearButtonId, kClearImageId, kSpinnerId}) {
    dialog_util::ShowControl(paint_manager_, id, false);
  }
  Paneloom::UIControl* spinner = paint_manager_.FindControl(kSpinnerId);
  if (spinner != nullptr) {
    paint_manager_.GetAnimationManager().RemoveAnimation(spinner, kRotateAnimation);
  }
  dialog_util::ShowControl(paint_manager_, kClearDoneId, true);
}

// Clicks on the other options need no code here: they toggle themselves, and Close reads their
// state.
void QVSettingWnd::Notify(Paneloom::UINotifyMsg& msg) {
  if (msg.type != L"click" || msg.sender == nullptr) return;
  const UINT id = msg.sender->GetId();
  if (id == kCloseId) {
    Close();
  } else if (id == kClearButtonId) {
    StartClearData();
  } else if (id == kAgentCheckId) {
    OnAgentCheckClick();
  } else {
    for (int i = 0; i < 4; ++i) {
      if (id == kTabIds[i]) SwitchTab(i);
    }
  }
}

// Keeps the spinner up for at least a second. If the thread finishes 300 ms after the click, the
// timer covers the remaining 700 ms; after 1000 ms or more the result shows at once.
LRESULT QVSettingWnd::HandleMessage(UINT uMsg, WPARAM wParam, LPARAM lParam) {
  if (uMsg == kClearDoneMessage) {
    const ULONGLONG elapsed = GetTickCount64() - clear_click_time_;
    if (elapsed >= 1000) {
      ShowClearDone();
    } else {
      SetTimer(hwnd_, kClearDoneTimer, static_cast<UINT>(1000 - elapsed), nullptr);
    }
  } else if (uMsg == WM_TIMER && wParam == kClearDoneTimer) {
    // A window timer repeats until it is killed, and one firing is enough.
    KillTimer(hwnd_, kClearDoneTimer);
    ShowClearDone();
  }
  return UIWindowImplBase::HandleMessage(uMsg, wParam, lParam);
}

}  // namespace ZnLib
