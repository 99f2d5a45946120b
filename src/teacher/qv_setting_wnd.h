#ifndef SRC_TEACHER_QV_SETTING_WND_H_
#define SRC_TEACHER_QV_SETTING_WND_H_

#include <windows.h>

#include <functional>
#include <memory>
#include <string>

#include "common/foundation/zn_thread.h"
#include "platform/paneloom/ui_notify.h"
#include "platform/paneloom/ui_window_impl_base.h"
#include "src/webapi/qv_window_message.h"

namespace ZnLib {

// "设置中心": the general, agent, local server and data clearing settings.
// There is no OK button: closing applies and saves (config.cfg), unless a
// port is invalid, which keeps the window open on that port. Modeless, one at
// a time; it deletes itself when its window is gone, after its clearing
// thread has ended.
class QVSettingWnd : public Paneloom::UIWindowImplBase, public Paneloom::INotify {
 public:
  static constexpr UINT kClearDoneMessage = WM_QV_CLEAR_DONE;
  static constexpr UINT_PTR kClearDoneTimer = 100;

  // Shows a message box: OK only (false) or OK and Cancel (true); true on
  // OK. Tests put a recorder here.
  using Prompt = std::function<bool(bool ok_cancel, const std::wstring& text)>;

  QVSettingWnd();
  ~QVSettingWnd() override;

  // Applies, saves and closes; stays open on an invalid port.
  void Close();
  void SwitchTab(int tab);

  // (value, error): error 1 for a character other than 0-9, 2 above 65535;
  // an empty text is 0.
  static int ParsePort(const std::wstring& text, int* error);

  void SetClosedCallback(std::function<void()> closed) { closed_ = std::move(closed); }
  void SetPromptForTesting(Prompt prompt) { prompt_ = std::move(prompt); }
  // The folders the clearing empties (default: the download and update
  // staging folders).
  void SetClearFoldersForTesting(std::wstring first, std::wstring second);

  void Notify(Paneloom::UINotifyMsg& msg) override;

 protected:
  const wchar_t* GetWindowClassName() const override { return L"QVSettingWnd"; }
  LRESULT HandleMessage(UINT uMsg, WPARAM wParam, LPARAM lParam) override;
  void OnFinalMessage(HWND hwnd) override;
  LRESULT OnCreate(UINT uMsg, WPARAM wParam, LPARAM lParam, bool& handled) override;
  LRESULT OnNcCalcSize(UINT, WPARAM, LPARAM, bool& handled) override;
  LRESULT OnNcPaint(UINT, WPARAM, LPARAM, bool& handled) override;

 private:
  void LoadPage();
  bool IsTicked(UINT id);
  void Tick(UINT id, bool ticked);
  void OnAgentCheckClick();
  void EnableAgentPorts(bool enabled);
  bool ApplyPort(UINT edit_id, int tab, int* value);
  void StartClearData();
  void ShowClearDone();
  static void ClearDataThread(void* window);

  std::unique_ptr<ZNThread> clear_thread_;
  ULONGLONG clear_click_time_ = 0;
  bool agent_enabled_ = false;
  int agent_ports_[3] = {0, 0, 0};
  int local_server_port_ = 0;
  std::wstring clear_folders_[2];
  std::function<void()> closed_;
  Prompt prompt_;
};

}  // namespace ZnLib

#endif  // SRC_TEACHER_QV_SETTING_WND_H_
