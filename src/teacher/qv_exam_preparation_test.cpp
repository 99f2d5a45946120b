#include "src/teacher/qv_exam_preparation.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/foundation/zn_string_convert.h"
#include "src/webapi/qv_download_manager.h"
#include "src/webapi/qv_window_message.h"
#include "src/webapi/testdata/standin_fixture.h"
#include "testing/scoped_temp_dir.h"
#include "testing/starts_threads.h"

namespace ZnLib {
namespace {

TEST(QVExamPreparationTest, ThreeResourcesReportThirdsAndCompleteOnTheLast) {
  QVExamPreparation exam;
  exam.Begin({L"C:\\d\\a.mp3", L"C:\\d\\b.mp3", L"C:\\d\\c.png"});
  ASSERT_TRUE(exam.IsLoading());
  auto first = exam.OnDownloaded(L"C:\\d\\b.mp3");
  EXPECT_TRUE(first.counted);
  EXPECT_FALSE(first.complete);
  EXPECT_EQ(33, first.percent);
  auto second = exam.OnDownloaded(L"C:\\d\\a.mp3");
  EXPECT_EQ(66, second.percent);
  EXPECT_FALSE(second.complete);
  auto last = exam.OnDownloaded(L"C:\\d\\c.png");
  EXPECT_TRUE(last.complete);
  EXPECT_EQ(100, last.percent);
  EXPECT_FALSE(exam.IsLoading());
}

TEST(QVExamPreparationTest, ForeignAndRepeatedDownloadsDoNotCount) {
  QVExamPreparation exam;
  exam.Begin({L"a", L"b"});
  EXPECT_FALSE(exam.OnDownloaded(L"old-paper").counted);
  EXPECT_TRUE(exam.OnDownloaded(L"a").counted);
  // The same file reported twice must not stand in for the missing one.
  auto again = exam.OnDownloaded(L"a");
  EXPECT_FALSE(again.counted);
  EXPECT_FALSE(again.complete);
  EXPECT_TRUE(exam.IsLoading());
  EXPECT_TRUE(exam.OnDownloaded(L"b").complete);
}

TEST(QVExamPreparationTest, CancelAndIdleIgnoreLateMessages) {
  QVExamPreparation exam;
  EXPECT_FALSE(exam.OnDownloaded(L"a").counted);
  exam.Begin({L"a", L"b"});
  exam.Cancel();
  EXPECT_FALSE(exam.IsLoading());
  EXPECT_FALSE(exam.OnDownloaded(L"b").counted);
  exam.Begin({});
  EXPECT_FALSE(exam.IsLoading());
}

QV_STARTS_THREADS("QVExamPreparationTest.EveryFileOfThePaperIsCounted*",
                  "the download manager fetches on its worker thread");
// The preparation counts one WM_QV_DOWNLOAD_DONE per file and has no other
// way to learn that a file arrived: the download manager's promise of one
// result per task, posted again until the window takes it, is what lets the
// paper complete. Here every result meets a full queue for longer than any
// fixed number of tries would wait.
TEST(QVExamPreparationTest, EveryFileOfThePaperIsCountedThoughTheQueueRefusesItsResult) {
  ASSERT_NE(0, qvtest::StandinPort()) << "the stand-in web API is not running";
  QVHttpClient::GlobalInit();
  QVDownloadManager& downloads = QVDownloadManager::Instance();
  constexpr int kRefusals = 500;
  std::mutex lock;
  std::map<WPARAM, int> refused;  // by result
  // The worker is stopped before what the stand-in poster uses goes, also
  // when the case ends early.
  struct StopDownloads {
    ~StopDownloads() {
      QVDownloadManager::Instance().Release();
      QVDownloadManager::Instance().SetPostResultForTesting(nullptr, 0);
    }
  } stop_downloads;
  downloads.SetPostResultForTesting(
      [&](HWND window, UINT message, WPARAM wParam) {
        {
          std::lock_guard<std::mutex> hold(lock);
          if (refused[wParam] < kRefusals) {
            ++refused[wParam];
            SetLastError(ERROR_NOT_ENOUGH_QUOTA);
            return false;
          }
        }
        return PostMessageW(window, message, wParam, 0) != FALSE;
      },
      1);
  downloads.Init();

  qvtest::ScopedTempDir dir;
  qvtest::MessageSink sink;
  const std::string key = "prep-" + std::to_string(GetCurrentProcessId()) + "-" +
                          std::to_string(GetTickCount());
  std::vector<std::wstring> paths;
  for (int i = 0; i < 4; ++i) {
    DownloadTask task;
    task.kind = kQVDownloadExamResource;
    task.url = ZNStringConvert::MultiByteToUnicodeString(
        qvtest::StandinBase() + "/files/small.bin?k=" + key + "-" + std::to_string(i), CP_UTF8);
    task.save_path = dir.Join(L"res" + std::to_wstring(i) + L".mp3");
    task.md5 = L"0123456789ABCDEF0123456789ABCDEF";
    task.window = sink.window();
    paths.push_back(task.save_path);
    downloads.AddTask(task);
  }
  QVExamPreparation exam;
  exam.Begin(paths);

  int results = 0;
  MSG msg;
  while (exam.IsLoading() && sink.Next(msg, 60000)) {
    if (msg.message == WM_QV_DOWNLOAD_PROGRESS) continue;
    ++results;
    std::unique_ptr<DownloadTask> task(reinterpret_cast<DownloadTask*>(msg.wParam));
    ASSERT_EQ(static_cast<UINT>(WM_QV_DOWNLOAD_DONE), msg.message);
    EXPECT_TRUE(exam.OnDownloaded(task->save_path).counted);
  }
  EXPECT_FALSE(exam.IsLoading()) << "the paper never completed: " << results << " of 4 results";
  EXPECT_EQ(4, exam.DownloadedCount());
  EXPECT_FALSE(sink.Next(msg, 200)) << "posted " << msg.message;
  std::lock_guard<std::mutex> hold(lock);
  for (const auto& entry : refused) EXPECT_EQ(kRefusals, entry.second);
}

}  // namespace
}  // namespace ZnLib
