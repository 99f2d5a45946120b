#ifndef SRC_TEACHER_QV_PASSWORD_WND_H_
#define SRC_TEACHER_QV_PASSWORD_WND_H_

#include <windows.h>

#include <string>

#include "platform/paneloom/ui_notify.h"
#include "platform/paneloom/ui_window_impl_base.h"

namespace ZnLib {

// "找回密码": a new password through an SMS code sent to the school
// administrator's phone. Step one asks for the code and checks it, step two
// sends the new password twice. Modal over the login page; the opener
// deletes it after ShowModal and reads GetReloginPassword first.
class QVPasswordWnd : public Paneloom::UIWindowImplBase, public Paneloom::INotify {
 public:
  static constexpr UINT kCloseId = 3500;
  static constexpr UINT kPhoneId = 3501;
  static constexpr UINT kCodeId = 3502;
  static constexpr UINT kNewPasswordId = 3503;
  static constexpr UINT kConfirmId = 3504;
  static constexpr UINT kOkId = 3505;
  static constexpr UINT kNextId = 3506;
  static constexpr UINT kStepOneId = 3507;
  static constexpr UINT kStepTwoId = 3508;
  static constexpr UINT kCancelId = 3509;
  static constexpr UINT kRequestCodeId = 3510;

  explicit QVPasswordWnd(HWND parent);
  ~QVPasswordWnd() override;

  // The confirmed new password when the teacher chose to log in again.
  const std::wstring& GetReloginPassword() const { return relogin_password_; }
  const std::wstring& GetAdminId() const { return admin_id_; }
  const std::wstring& GetPhone() const { return phone_; }

  void Notify(Paneloom::UINotifyMsg& msg) override;

 protected:
  const wchar_t* GetWindowClassName() const override { return L"QVPasswordWnd"; }
  LRESULT HandleMessage(UINT uMsg, WPARAM wParam, LPARAM lParam) override;
  void OnFinalMessage(HWND hwnd) override {}
  LRESULT OnCreate(UINT uMsg, WPARAM wParam, LPARAM lParam, bool& handled) override;
  LRESULT OnNcCalcSize(UINT, WPARAM, LPARAM, bool& handled) override;
  LRESULT OnNcPaint(UINT, WPARAM, LPARAM, bool& handled) override;
  LRESULT OnSysCommand(UINT uMsg, WPARAM wParam, LPARAM lParam, bool& handled) override;

 private:
  void RequestCode();
  void CheckCode();
  void ResetPassword();
  void Message(int mode, int icon, const std::wstring& text, bool* ok = nullptr);

  std::wstring admin_id_;
  std::wstring phone_;
  std::wstring code_;
  std::wstring relogin_password_;
};

}  // namespace ZnLib

#endif  // SRC_TEACHER_QV_PASSWORD_WND_H_
