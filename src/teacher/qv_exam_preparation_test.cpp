#include "src/teacher/qv_exam_preparation.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace ZnLib
