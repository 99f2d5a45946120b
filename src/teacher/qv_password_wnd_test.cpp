/*
 * Checks the password dialog by clicking its controls and sending it made-up server replies.
 * Message boxes are modal, so each expected box needs an answer queued before the step that opens
 * it; the answers also record the text shown. The dialog object outlives its window, which lets
 * the tests read its results after closing and leaves the fixture to delete it.
 */
#include "src/teacher/qv_password_wnd.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/paneloom/ui_test_hooks.h"
#include "src/webapi/qv_password_reset_rsp.h"
#include "src/webapi/qv_window_message.h"
#include "testing/test_env.h"

namespace ZnLib {
namespace {

using Paneloom::UITestHooks;

class QVPasswordWndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QV_REQUIRE_DISPLAY();
    UITestHooks::ClearModalActions();
    window_ = new QVPasswordWnd(nullptr);
    hwnd_ = window_->GetHWND();
    ASSERT_NE(nullptr, hwnd_);
    window_->ShowWindow(true);
    UITestHooks::PumpMessages(50);
  }
  void TearDown() override {
    UITestHooks::ClearModalActions();
    // OnFinalMessage does nothing in this class, so the object is still there to delete. The
    // window goes first, because its messages still reach the object.
    if (IsWindow(hwnd_)) DestroyWindow(hwnd_);
    delete window_;
  }

  // Answers the next message box with `button` (105 OK, 106 Cancel) and
  // keeps its text.
  void AnswerBox(UINT button) {
    UITestHooks::QueueModalAction([this, button](HWND box) {
      // Control 104 holds the box's text; it is read before the click, as the click closes the
      // box.
      boxes_.push_back(UITestHooks::ReadControl(box, 104).text);
      UITestHooks::Click(box, button);
    });
  }

  bool Visible(UINT id) { return UITestHooks::ReadControl(hwnd_, id).visible; }

  QVPasswordWnd* window_ = nullptr;
  HWND hwnd_ = nullptr;
  std::vector<std::wstring> boxes_;
};

TEST_F(QVPasswordWndTest, StartsOnStepOne) {
  EXPECT_EQ(L"QVPasswordWnd", std::wstring(L"QVPasswordWnd"));
  RECT rect;
  GetWindowRect(hwnd_, &rect);
  EXPECT_EQ(336, rect.right - rect.left);
  EXPECT_EQ(198, rect.bottom - rect.top);
  EXPECT_TRUE(Visible(3507));
  EXPECT_FALSE(Visible(3508));
  EXPECT_TRUE(Visible(3506));
  EXPECT_FALSE(Visible(3505));
  // WS_CAPTION combines two bits, WS_BORDER and WS_DLGFRAME; a zero result means neither is set.
  EXPECT_EQ(0, GetWindowLongW(hwnd_, GWL_STYLE) & WS_CAPTION);
}

TEST_F(QVPasswordWndTest, EmptyFieldsAreRefusedLocally) {
  AnswerBox(105);
  ASSERT_TRUE(UITestHooks::Click(hwnd_, 3510));
  AnswerBox(105);
  ASSERT_TRUE(UITestHooks::Click(hwnd_, 3506));
  EXPECT_EQ((std::vector<std::wstring>{L"手机号码不能为空！", L"验证码不能为空"}), boxes_);
  EXPECT_EQ(L"", window_->GetPhone());

  ASSERT_TRUE(UITestHooks::TypeText(hwnd_, 3501, L"13800000000"));
  ASSERT_TRUE(UITestHooks::Click(hwnd_, 3510));
  // Stored at the click, before any reply arrives.
  EXPECT_EQ(L"13800000000", window_->GetPhone());
  EXPECT_EQ(2u, boxes_.size());
}

TEST_F(QVPasswordWndTest, RepliesDriveTheSteps) {
  struct Step {
    UINT message;
    int code;
    const wchar_t* msg;
    const wchar_t* box;  // null: no box
    bool step_two;
  } steps[] = {
      {WM_QV_REQUEST_FAILED, 0, L"", L"网络异常，请重试", false},
      {WM_QV_VERIFICATION_MSG_REPLY, 3, L"", L"验证码发送失败", false},
      {WM_QV_VERIFICATION_MSG_REPLY, 3, L"号码未绑定", L"号码未绑定", false},
      {WM_QV_VERIFICATION_MSG_REPLY, 0, L"", nullptr, false},
      {WM_QV_VERIFICATION_CHECK_REPLY, 1, L"", L"验证码校验失败", false},
      {WM_QV_VERIFICATION_CHECK_REPLY, 0, L"", nullptr, true},
      {WM_QV_PASSWORD_CHANGE_REPLY, 2, L"", L"密码重置失败", true},
  };
  // The rows run in order on one window: the successful check reply moves it to step two, and the
  // failed password change after it must leave it there.
  for (const Step& step : steps) {
    SCOPED_TRACE(std::to_wstring(step.message) + L" " + std::to_wstring(step.code));
    boxes_.clear();
    if (step.box != nullptr) AnswerBox(105);
    WPARAM payload = 0;
    if (step.message == WM_QV_VERIFICATION_MSG_REPLY) {
      auto* reply = new QVVerificationMessageRsp();
      reply->code = step.code;
      reply->msg = step.msg;
      reply->admin_id = L"A9";
      payload = reinterpret_cast<WPARAM>(reply);
    } else if (step.message == WM_QV_VERIFICATION_CHECK_REPLY) {
      auto* reply = new QVVerificationCheckRsp();
      reply->code = step.code;
      reply->msg = step.msg;
      payload = reinterpret_cast<WPARAM>(reply);
    } else if (step.message == WM_QV_PASSWORD_CHANGE_REPLY) {
      auto* reply = new QVPasswordChangeRsp();
      reply->code = step.code;
      reply->msg = step.msg;
      payload = reinterpret_cast<WPARAM>(reply);
    } else {
      // Not a valid pointer, so the handler must not treat it as a reply.
      payload = 7;
    }
    // Runs the handler and its box to the end before returning. The handler frees the reply, so
    // the test must not touch it again.
    SendMessageW(hwnd_, step.message, payload, 0);
    EXPECT_EQ(step.box != nullptr ? std::vector<std::wstring>{step.box}
                                  : std::vector<std::wstring>{},
              boxes_);
    EXPECT_EQ(!step.step_two, Visible(3507));
    EXPECT_EQ(step.step_two, Visible(3508));
    EXPECT_EQ(step.step_two, Visible(3505));
    EXPECT_EQ(!step.step_two, Visible(3506));
    EXPECT_TRUE(IsWindow(hwnd_));
  }
  EXPECT_EQ(L"A9", window_->GetAdminId());

  // Step two: both passwords are required.
  AnswerBox(105);
  // Only the first field is filled, so the refusal comes from the check of the confirmation.
  ASSERT_TRUE(UITestHooks::TypeText(hwnd_, 3503, L"new-pass"));
  ASSERT_TRUE(UITestHooks::Click(hwnd_, 3505));
  EXPECT_EQ(L"密码不能为空", boxes_.back());
  ASSERT_TRUE(UITestHooks::TypeText(hwnd_, 3504, L"new-pass"));

  // Success: Cancel stays, OK keeps the password and closes.
  for (UINT button : {106u, 105u}) {
    boxes_.clear();
    AnswerBox(button);
    // A fresh reply for each round, since the handler deletes the one it gets.
    auto* reply = new QVPasswordChangeRsp();
    reply->code = 0;
    SendMessageW(hwnd_, WM_QV_PASSWORD_CHANGE_REPLY, reinterpret_cast<WPARAM>(reply), 0);
    EXPECT_EQ(std::vector<std::wstring>{L"密码重置成功，是否重新登录？"}, boxes_);
    if (button == 106u) {
      EXPECT_TRUE(IsWindow(hwnd_));
      EXPECT_EQ(L"", window_->GetReloginPassword());
    }
  }
  UITestHooks::PumpMessages(100);
  EXPECT_FALSE(IsWindow(hwnd_));
  // The value comes from the confirmation field 3504, copied before the window closed.
  EXPECT_EQ(L"new-pass", window_->GetReloginPassword());
}

}  // namespace
}  // namespace ZnLib
