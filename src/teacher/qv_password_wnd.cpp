/*
 * Resets a forgotten password in two steps, using web requests whose answers come back as window
 * messages. A click reads the fields, refuses empty ones and sends the request with hwnd_ as the
 * receiver; HandleMessage then takes ownership of the reply and either shows an error or moves on.
 * phone_ links the code request to the code check, and admin_id_ from the first reply is sent
 * along with the new password.
 */
#include "src/teacher/qv_password_wnd.h"

#include <memory>

#include "platform/paneloom/ui_resource.h"
#include "src/client/qv_messagebox.h"
#include "src/teacher/qv_dialog_util.h"
#include "src/webapi/qv_database_manager.h"
#include "src/webapi/qv_http_request_manager.h"
#include "src/webapi/qv_password_reset_rsp.h"
#include "src/webapi/qv_window_message.h"

namespace ZnLib {

QVPasswordWnd::QVPasswordWnd(HWND parent) {
  Create(parent, Paneloom::LoadStr(1300).c_str(),
         WS_POPUP | WS_CLIPSIBLINGS | WS_CLIPCHILDREN | WS_SYSMENU,
         WS_EX_APPWINDOW | WS_EX_DLGMODALFRAME);
}

QVPasswordWnd::~QVPasswordWnd() = default;

LRESULT QVPasswordWnd::OnCreate(UINT uMsg, WPARAM wParam, LPARAM lParam, bool& handled) {
  dialog_util::BuildSkinnedWindow(this, hwnd_, paint_manager_, L"QVPasswordWnd");
  Paneloom::UIControl* next = paint_manager_.FindControl(kNextId);
  if (next != nullptr) next->SetFocus();
  dialog_util::ShowControl(paint_manager_, kOkId, false);
  dialog_util::FitAndCentre(hwnd_, paint_manager_, this);
  return UIWindowImplBase::OnCreate(uMsg, wParam, lParam, handled);
}

// Returning 0 lets the client area cover the whole window, so no system border takes up room.
LRESULT QVPasswordWnd::OnNcCalcSize(UINT, WPARAM, LPARAM, bool& handled) {
  handled = true;
  return 0;
}

LRESULT QVPasswordWnd::OnNcPaint(UINT, WPARAM, LPARAM, bool& handled) {
  handled = true;
  return 0;
}

LRESULT QVPasswordWnd::OnSysCommand(UINT uMsg, WPARAM wParam, LPARAM lParam, bool& handled) {
  // The system uses the low four bits of wParam itself, so they must be masked off before the
  // comparison.
  if ((wParam & 0xFFF0) == SC_CLOSE) {
    handled = true;
    Close();
    return 0;
  }
  return UIWindowImplBase::OnSysCommand(uMsg, wParam, lParam, handled);
}

void QVPasswordWnd::Notify(Paneloom::UINotifyMsg& msg) {
  if (msg.type != L"click" || msg.sender == nullptr) return;
  switch (msg.sender->GetId()) {
    case kCloseId:
    case kCancelId:
      Close();
      break;
    case kRequestCodeId:
      RequestCode();
      break;
    case kNextId:
      CheckCode();
      break;
    case kOkId:
      ResetPassword();
      break;
  }
}

void QVPasswordWnd::Message(int mode, int icon, const std::wstring& text, bool* ok) {
  const bool answer = dialog_util::Ask(hwnd_, mode, icon, text);
  if (ok != nullptr) *ok = answer;
}

void QVPasswordWnd::RequestCode() {
  const std::wstring phone = dialog_util::ControlText(paint_manager_, kPhoneId);
  if (phone.empty()) {
    Message(QVMessagebox::kModeOk, 0, L"手机号码不能为空！");
    return;
  }
  // Stored only after the empty check, so a refused click keeps the number of the last request.
  phone_ = phone;
  QVHttpRequestManager::Instance().SendVerificationMsgReq(
      QVDatabaseManager::Instance().GetSchoolInfo().SchoolId, phone_, hwnd_);
}

void QVPasswordWnd::CheckCode() {
  code_ = dialog_util::ControlText(paint_manager_, kCodeId);
  if (code_.empty()) {
    Message(QVMessagebox::kModeOk, 0, L"验证码不能为空");
    return;
  }
  // Uses the number the code was requested for, even if the phone field has been edited since.
  QVHttpRequestManager::Instance().SendVerificationCheckReq(
      QVDatabaseManager::Instance().GetSchoolInfo().SchoolId, phone_, code_, hwnd_);
}

void QVPasswordWnd::ResetPassword() {
  const std::wstring password = dialog_util::ControlText(paint_manager_, kNewPasswordId);
  if (password.empty()) {
    Message(QVMessagebox::kModeOk, 0, L"密码不能为空");
    return;
  }
  const std::wstring confirmation = dialog_util::ControlText(paint_manager_, kConfirmId);
  if (confirmation.empty()) {
    Message(QVMessagebox::kModeOk, 0, L"密码不能为空");
    return;
  }
  // The server compares the two and answers a mismatch.
  QVHttpRequestManager::Instance().SendPasswordChangeReq(
      QVDatabaseManager::Instance().GetSchoolInfo().SchoolId, admin_id_, password, confirmation,
      hwnd_);
}

LRESULT QVPasswordWnd::HandleMessage(UINT uMsg, WPARAM wParam, LPARAM lParam) {
  switch (uMsg) {
    // wParam is left alone: unlike the reply messages below, this one is handled without an object
    // to free.
    case WM_QV_REQUEST_FAILED:
      Message(QVMessagebox::kModeOk, 0, L"网络异常，请重试");
      break;
    case WM_QV_VERIFICATION_MSG_REPLY: {
      // The message hands over a heap object. The unique_ptr frees it on every way out, after the
      // message box has used its text.
      std::unique_ptr<QVVerificationMessageRsp> reply(
          reinterpret_cast<QVVerificationMessageRsp*>(wParam));
      if (!reply) break;
      if (reply->code != 0) {
        Message(QVMessagebox::kModeOk, 0, reply->msg.empty() ? L"验证码发送失败" : reply->msg);
      } else {
        // Kept only on success; ResetPassword sends it later.
        admin_id_ = reply->admin_id;
      }
      break;
    }
    case WM_QV_VERIFICATION_CHECK_REPLY: {
      std::unique_ptr<QVVerificationCheckRsp> reply(
          reinterpret_cast<QVVerificationCheckRsp*>(wParam));
      if (!reply) break;
      if (reply->code != 0) {
        Message(QVMessagebox::kModeOk, 0, reply->msg.empty() ? L"验证码校验失败" : reply->msg);
      } else {
        // The panels and their buttons have to switch together: kNextId belongs to step one and
        // kOkId to step two.
        dialog_util::ShowControl(paint_manager_, kStepOneId, false);
        dialog_util::ShowControl(paint_manager_, kStepTwoId, true);
        dialog_util::ShowControl(paint_manager_, kNextId, false);
        dialog_util::ShowControl(paint_manager_, kOkId, true);
      }
      break;
    }
    case WM_QV_PASSWORD_CHANGE_REPLY: {
      std::unique_ptr<QVPasswordChangeRsp> reply(reinterpret_cast<QVPasswordChangeRsp*>(wParam));
      if (!reply) break;
      if (reply->code != 0) {
        // Step two stays open after a failure, so the password can be sent again.
        Message(QVMessagebox::kModeOkCancel, 0, reply->msg.empty() ? L"密码重置失败" : reply->msg);
      } else {
        bool ok = false;
        Message(QVMessagebox::kModeOkCancel, 2, L"密码重置成功，是否重新登录？", &ok);
        if (ok) {
          // Read before Close, while the controls still exist. After Cancel relogin_password_
          // stays empty, which tells the opener that no new login was chosen.
          relogin_password_ = dialog_util::ControlText(paint_manager_, kConfirmId);
          Close();
        }
      }
      break;
    }
    default:
      break;
  }
  return UIWindowImplBase::HandleMessage(uMsg, wParam, lParam);
}

}  // namespace ZnLib
