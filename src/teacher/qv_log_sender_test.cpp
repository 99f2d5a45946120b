/*
 * Exercises the log sender with no real window or message box: the main window is null, a recorder
 * takes the place of the prompt, and the log and package live in a temporary folder. The fixture's
 * tests press the hot key, deliver upload and report outcomes by hand, then check the recorded
 * prompts and the sending flag. The last test calls the static packing function directly.
 */
#include "src/teacher/qv_log_sender.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "testing/scoped_temp_dir.h"

namespace ZnLib {
namespace {

struct Prompted {
  bool ok_cancel;
  std::wstring text;
};

class QVLogSenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sender_.SetPackagePath(dir_.Join(L"package.log"));
    sender_.SetLogPath(dir_.Join(L"teacher.log"));
    ASSERT_TRUE(qvtest::WriteFileBytes(dir_.Join(L"teacher.log"), "line\n"));
    sender_.SetPromptForTesting([this](bool ok_cancel, const std::wstring& text) {
      prompts_.push_back({ok_cancel, text});
      // The press arrives while the question is still open. The sender must already count as
      // sending by then: otherwise this would ask again, and as reenter_ stays true the recorder
      // would call itself without end.
      if (ok_cancel && answer_ok_ && reenter_) sender_.OnHotKey();  // a second press
      return answer_ok_;
    });
  }

  std::vector<std::wstring> Texts() const {
    std::vector<std::wstring> texts;
    for (const auto& p : prompts_) texts.push_back(p.text);
    return texts;
  }

  qvtest::ScopedTempDir dir_;
  QVLogSender sender_{nullptr};
  std::vector<Prompted> prompts_;
  bool answer_ok_ = true;
  bool reenter_ = false;
};

TEST_F(QVLogSenderTest, DecliningClearsTheFlagAtOnce) {
  answer_ok_ = false;
  sender_.OnHotKey();
  ASSERT_EQ(1u, prompts_.size());
  EXPECT_TRUE(prompts_[0].ok_cancel);
  EXPECT_EQ(QVLogSender::kAskText, prompts_[0].text);
  EXPECT_FALSE(sender_.IsSending());
  // A flag left set after the refusal would swallow this press and keep the count at 1.
  sender_.OnHotKey();
  EXPECT_EQ(2u, prompts_.size());
}

TEST_F(QVLogSenderTest, HotKeyWhileSendingIsIgnoredUntilTheOutcomeIsShown) {
  UploadTask task;
  task.kind = 3;
  struct Ending {
    const char* how;
    std::function<void(QVLogSender&)> end;
    const wchar_t* text;
  } endings[] = {
      {"report ok", [](QVLogSender& s) { s.OnReportResult(0); }, QVLogSender::kSuccessText},
      {"report refused", [](QVLogSender& s) { s.OnReportResult(5); }, QVLogSender::kFailureText},
      {"upload failed", [&](QVLogSender& s) { s.OnUploadFailed(task); },
       QVLogSender::kFailureText},
      {"report request failed", [](QVLogSender& s) { s.OnReportFailed(); },
       QVLogSender::kFailureText},
  };
  // One sender serves all four endings, so each later round also shows that the ending before it
  // left the hot key usable.
  for (const Ending& e : endings) {
    SCOPED_TRACE(e.how);
    prompts_.clear();
    reenter_ = true;
    sender_.OnHotKey();
    reenter_ = false;
    sender_.OnHotKey();  // still sending
    EXPECT_EQ(1u, prompts_.size());
    EXPECT_TRUE(sender_.IsSending());
    sender_.OnUploadDone(task);  // queues the report; nothing shown
    EXPECT_EQ(1u, prompts_.size());
    e.end(sender_);
    EXPECT_EQ((std::vector<std::wstring>{QVLogSender::kAskText, e.text}), Texts());
    EXPECT_FALSE(sender_.IsSending());
    // Each round packs to the same path. A single line after the fourth round means the package is
    // replaced, not appended to.
    EXPECT_EQ("line\n", qvtest::ReadFileBytes(sender_.GetPackagePath()));
  }
}

TEST_F(QVLogSenderTest, NoLogToPackShowsTheFailureAndFreesTheHotKey) {
  sender_.SetLogPath(dir_.Join(L"missing.log"));
  sender_.OnHotKey();
  EXPECT_EQ((std::vector<std::wstring>{QVLogSender::kAskText, QVLogSender::kFailureText}),
            Texts());
  EXPECT_FALSE(sender_.IsSending());
}

TEST(QVLogSenderPackTest, RolledOverLogsComeFirstAndAMissingLogFails) {
  qvtest::ScopedTempDir dir;
  const std::wstring log = dir.Join(L"teacher.log");
  const std::wstring package = dir.Join(L"package.log");
  EXPECT_FALSE(QVLogSender::PackLogs(log, package));
  ASSERT_TRUE(qvtest::WriteFileBytes(log + L".2", "oldest\n"));
  ASSERT_TRUE(qvtest::WriteFileBytes(log + L".1", "older\n"));
  ASSERT_TRUE(qvtest::WriteFileBytes(log, "newest\n"));
  // The logger keeps the live file open for writing meanwhile.
  HANDLE held = CreateFileW(log.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, held);
  // The writer's handle is still open, so packing has to open the log with write sharing; without
  // FILE_SHARE_WRITE the open would fail with a sharing violation.
  EXPECT_TRUE(QVLogSender::PackLogs(log, package));
  CloseHandle(held);
  EXPECT_EQ("oldest\nolder\nnewest\n", qvtest::ReadFileBytes(package));
}

}  // namespace
}  // namespace ZnLib
