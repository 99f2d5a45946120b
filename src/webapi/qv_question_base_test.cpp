#include "src/webapi/qv_question_base.h"

#include <memory>

#include <gtest/gtest.h>

#include "src/webapi/qv_choice_question.h"
#include "src/webapi/qv_connection_question.h"
#include "src/webapi/qv_question_option.h"
#include "src/webapi/qv_question_type_tips.h"
#include "src/webapi/qv_rhythm_question.h"
#include "src/webapi/qv_sing_question.h"

namespace ZnLib {
namespace {

TEST(QVQuestionBaseTest, FreshQuestionsHoldTheirDefaults) {
  QVSingQuestion singing;
  EXPECT_EQ(1, singing.group);
  EXPECT_EQ(0, singing.is_new);
  EXPECT_EQ(0, singing.sub_type);
  EXPECT_EQ(5000, singing.timing[0]);
  EXPECT_EQ(5000, singing.timing[1]);
  EXPECT_EQ(5000, singing.timing[2]);
  EXPECT_EQ(0, singing.start_ms);
  EXPECT_EQ(0, singing.end_ms);
  EXPECT_TRUE(singing.images.empty());
  EXPECT_EQ(80, QVRhythmQuestion().bpm);
  EXPECT_EQ(nullptr, QVChoiceQuestion().options);
  EXPECT_EQ(nullptr, QVConnectionQuestion().rows);
  QVQuestionOption option;
  EXPECT_EQ(0, option.kind);
  EXPECT_EQ(0, option.index);
  EXPECT_TRUE(option.text.empty());
}

TEST(QVQuestionBaseTest, DeletingAQuestionLeavesItsOptionsToTheirOwner) {
  auto options = std::make_unique<std::vector<QVQuestionOption*>>();
  auto option = std::make_unique<QVQuestionOption>();
  option->text = L"A";
  options->push_back(option.get());
  QVQuestionBase* question = new QVChoiceQuestion();
  static_cast<QVChoiceQuestion*>(question)->options = options.get();
  delete question;
  // Still alive and unchanged: the exam manager frees options, not the
  // question.
  ASSERT_EQ(1u, options->size());
  EXPECT_EQ(L"A", (*options)[0]->text);
}

TEST(QVQuestionTypeTipsTest, TablesHoldTwelveRowsWithEmptyGaps) {
  // Rows without a text are empty texts, not absent rows.
  for (int type : {0, 4, 5, 6, 7, 9}) {
    EXPECT_TRUE(QVQuestionTypeTipsGeneric[type].empty()) << type;
  }
  EXPECT_TRUE(QVQuestionTypeTips[0].empty());
  for (int type = 1; type <= 11; ++type) {
    EXPECT_FALSE(QVQuestionTypeTips[type].empty()) << type;
  }
  // Choice and matching texts are shared by both tables.
  for (int type : {1, 2, 10, 11}) {
    EXPECT_EQ(QVQuestionTypeTips[type], QVQuestionTypeTipsGeneric[type]) << type;
  }
  // The singing and rhythm texts quote the cue; the two generic ones do not.
  for (int type = 3; type <= 9; ++type) {
    EXPECT_NE(std::wstring::npos, QVQuestionTypeTips[type].find(L"“开始答题”")) << type;
  }
  EXPECT_EQ(L"请先聆听音乐，在听到开始答题提示后，根据题目要求演唱出歌曲。",
            QVQuestionTypeTipsGeneric[3]);
  EXPECT_EQ(L"请先聆听音乐，在听到开始答题提示后，用键盘空格键敲击出节奏。",
            QVQuestionTypeTipsGeneric[8]);
  EXPECT_EQ(L"判断题，请仔细阅读题目内容，判断是否正确。", QVQuestionTypeTips[10]);
}

}  // namespace
}  // namespace ZnLib
