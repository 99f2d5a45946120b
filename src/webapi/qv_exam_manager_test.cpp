/*
 * Drives the process-wide question store through its public calls and checks what holds whatever
 * the random order: which options, items and questions are present, how buckets are laid out, and
 * how many objects were deleted. Questions are built on the heap and handed to the store, which
 * owns and frees them, so the raw pointers kept by a test are good only until the store drops
 * them. All tests share that one store and a global deletion counter, so the fixture empties the
 * store and zeroes the counter before each test.
 */
#include "src/webapi/qv_exam_manager.h"

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/webapi/qv_choice_question.h"
#include "src/webapi/qv_connection_question.h"
#include "src/webapi/qv_rhythm_question.h"
#include "src/webapi/qv_sing_question.h"

namespace ZnLib {
namespace {

int g_deleted = 0;

// Questions that count their own deletion; the manager still tells them
// apart by their base classes.
class CountedChoice : public QVChoiceQuestion {
 public:
  // Runs when the store deletes the question through a base pointer. Deriving from the real class
  // keeps the store's dynamic_cast working, so the options are freed too.
  ~CountedChoice() override { ++g_deleted; }
};
class CountedSinging : public QVSingQuestion {
 public:
  ~CountedSinging() override { ++g_deleted; }
};

// Index and text are made to agree (prefix "opt" gives opt0, opt1 and so on), which lets a later
// check notice mixed-up options. The list and its options belong to the question they are assigned
// to.
std::vector<QVQuestionOption*>* MakeOptions(int count, const std::wstring& prefix) {
  auto* options = new std::vector<QVQuestionOption*>();
  for (int i = 0; i < count; ++i) {
    auto* option = new QVQuestionOption();
    option->index = i;
    option->text = prefix + std::to_wstring(i);
    options->push_back(option);
  }
  return options;
}

// Every option is still there once, and still answers to its index.
void ExpectPermutation(const std::vector<QVQuestionOption*>& options, int count,
                       const std::wstring& prefix) {
  // A failed ASSERT leaves only this helper; the calling test carries on.
  ASSERT_EQ(static_cast<size_t>(count), options.size());
  std::set<int> seen;
  for (const QVQuestionOption* option : options) {
    // The text is rebuilt from the option's own index, so moving whole options passes while
    // swapping texts between them fails.
    EXPECT_EQ(prefix + std::to_wstring(option->index), option->text);
    seen.insert(option->index);
  }
  // The set drops duplicates: indices 0, 1, 1 would give 2 instead of 3.
  EXPECT_EQ(static_cast<size_t>(count), seen.size());
}

class QVExamManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Release comes before the reset, because freeing leftover counted questions would raise the
    // counter again.
    QVExamManager::Instance().Release();
    g_deleted = 0;
  }
  void TearDown() override { QVExamManager::Instance().Release(); }

  // The fields are set before the hand-over. Type is independent of the object's class: adding
  // shuffles by class, while ShuffleQuestions sorts by this field.
  QVQuestionBase* Add(QVQuestionBase* question, int type, int group, const std::wstring& id) {
    question->type = type;
    question->group = group;
    question->id = id;
    QVExamManager::Instance().AddQuestion(question);
    return question;
  }

  std::vector<const QVQuestionBase*> Stored() {
    return QVExamManager::Instance().GetQuestionsForTesting();
  }
};

TEST_F(QVExamManagerTest, AddingShufflesOptionsAndRowItemsWithoutLosingAny) {
  auto* choice = new QVChoiceQuestion();
  choice->options = MakeOptions(9, L"opt");
  // Holds the option pointers themselves, to show that shuffling rearranges the same objects
  // rather than replacing them.
  const std::set<QVQuestionOption*> before(choice->options->begin(), choice->options->end());
  Add(choice, 1, 1, L"c");
  ExpectPermutation(*choice->options, 9, L"opt");
  EXPECT_EQ(before, std::set<QVQuestionOption*>(choice->options->begin(), choice->options->end()));

  // No option, one option and no list at all are appended as they are.
  auto* empty = new QVChoiceQuestion();
  empty->options = MakeOptions(0, L"e");
  Add(empty, 2, 1, L"e");
  auto* single = new QVChoiceQuestion();
  single->options = MakeOptions(1, L"s");
  Add(single, 10, 1, L"s");
  EXPECT_EQ(L"s0", (*single->options)[0]->text);
  Add(new QVChoiceQuestion(), 1, 1, L"none");

  auto* matching = new QVConnectionQuestion();
  matching->rows = new std::vector<QVChoiceQuestion*>();
  for (int r = 0; r < 3; ++r) {
    auto* row = new QVChoiceQuestion();
    // Rows get 4, 5 and 6 items with their own prefixes, so an item that strayed into another row
    // would be caught.
    row->options = MakeOptions(4 + r, L"row" + std::to_wstring(r) + L"_");
    matching->rows->push_back(row);
  }
  matching->rows->push_back(new QVChoiceQuestion());  // a row without a list
  Add(matching, 11, 2, L"m");
  for (int r = 0; r < 3; ++r) {
    ExpectPermutation(*(*matching->rows)[r]->options, 4 + r, L"row" + std::to_wstring(r) + L"_");
  }

  // Singing questions go in unchanged; everything is stored in order.
  Add(new QVSingQuestion(), 3, 1, L"sing");
  const std::vector<const QVQuestionBase*> stored = Stored();
  // Four choice questions, the matching one and the singing one; stopping here on a mismatch
  // protects the indexing below.
  ASSERT_EQ(6u, stored.size());
  EXPECT_EQ(choice, stored[0]);
  EXPECT_EQ(matching, stored[4]);
  EXPECT_EQ(L"sing", stored[5]->id);
  EXPECT_EQ(6, QVExamManager::Instance().GetQuestionCount());
}

TEST_F(QVExamManagerTest, ShuffleGroupsByTypeAndDropsGroupSinging) {
  struct Spec {
    int type;
    int group;
    const wchar_t* id;
  } specs[] = {
      {1, 2, L"c1-g2-a"}, {3, 1, L"s3-a"},   {1, 1, L"c1-g1-a"}, {12, 1, L"x12-a"},
      {8, 1, L"r8-a"},    {10, 3, L"t10-g3"}, {1, 1, L"c1-g1-b"}, {3, 1, L"s3-b"},
      {11, 1, L"m11-g1"}, {12, 1, L"x12-b"}, {1, 3, L"c1-g3"},   {2, 2, L"c2-g2"},
      {4, 3, L"s4-g3"},   {1, 1, L"c1-g1-c"},
  };
  for (const Spec& spec : specs) {
    QVQuestionBase* question = nullptr;
    if (spec.type == 12) {
      question = new CountedSinging();
    } else if (spec.type == 1) {
      question = new CountedChoice();
    } else {
      // Types 2, 3, 4, 8, 10 and 11 all use a singing object, since bucketing looks only at type
      // and group.
      question = new QVSingQuestion();
    }
    Add(question, spec.type, spec.group, spec.id);
  }
  QVExamManager::Instance().ShuffleQuestions();

  // Both type-12 questions left the store and were freed.
  EXPECT_EQ(2, g_deleted);
  const std::vector<const QVQuestionBase*> stored = Stored();
  // 14 specs less the two of type 12. The loop below indexes up to this count.
  ASSERT_EQ(12u, stored.size());

  // Buckets in order of first appearance: list A (group-1 choice and
  // matching, every singing and rhythm type), then list B (other groups).
  struct Bucket {
    // Type 1 appears twice below, once per list. The ids are a set because the order within a
    // bucket is random.
    int type;
    std::set<std::wstring> ids;
  } expected[] = {
      {3, {L"s3-a", L"s3-b"}},
      {1, {L"c1-g1-a", L"c1-g1-b", L"c1-g1-c"}},
      {8, {L"r8-a"}},
      {11, {L"m11-g1"}},
      {4, {L"s4-g3"}},
      {1, {L"c1-g2-a", L"c1-g3"}},
      {10, {L"t10-g3"}},
      {2, {L"c2-g2"}},
  };
  // Runs on across buckets while i restarts in each: the first type-1 bucket fills positions 2 to
  // 4 with indices 0 to 2.
  size_t position = 0;
  for (const Bucket& bucket : expected) {
    std::set<std::wstring> ids;
    for (size_t i = 0; i < bucket.ids.size(); ++i, ++position) {
      const QVQuestionBase* question = stored[position];
      EXPECT_EQ(bucket.type, question->type) << position;
      EXPECT_EQ(static_cast<int>(position), question->order);
      EXPECT_EQ(static_cast<int>(i), question->index) << question->id;
      ids.insert(question->id);
    }
    EXPECT_EQ(bucket.ids, ids) << bucket.type;
  }

  // A second shuffle keeps every bucket together.
  QVExamManager::Instance().ShuffleQuestions();
  EXPECT_EQ(12u, Stored().size());
}

TEST_F(QVExamManagerTest, ShuffleOfAnEmptyOrOnlyGroupSingingStoreLeavesItEmpty) {
  QVExamManager::Instance().ShuffleQuestions();
  EXPECT_TRUE(Stored().empty());
  Add(new CountedSinging(), 12, 1, L"a");
  Add(new CountedSinging(), 12, 1, L"b");
  QVExamManager::Instance().ShuffleQuestions();
  EXPECT_TRUE(Stored().empty());
  // Counted before TearDown releases the store, so both deletions come from the shuffle.
  EXPECT_EQ(2, g_deleted);
}

TEST_F(QVExamManagerTest, ReleaseFreesEveryQuestionAndEmptiesTheStore) {
  QVExamManager::Instance().Release();  // an empty store: nothing to free
  EXPECT_EQ(0, g_deleted);
  for (int round = 0; round < 3; ++round) {
    auto* choice = new CountedChoice();
    choice->options = MakeOptions(3, L"o");
    Add(choice, 1, 1, L"c");
    Add(new CountedSinging(), 3, 1, L"s");
    auto* matching = new QVConnectionQuestion();
    // The matching question's own class is not counted, but its row is, which makes the freeing of
    // rows visible.
    matching->rows = new std::vector<QVChoiceQuestion*>{new CountedChoice()};
    (*matching->rows)[0]->options = MakeOptions(2, L"m");
    Add(matching, 11, 2, L"m");
  }
  QVExamManager::Instance().Release();
  // Per round: the choice question, the singing question and the row.
  EXPECT_EQ(9, g_deleted);
  EXPECT_TRUE(Stored().empty());
  EXPECT_EQ(0, QVExamManager::Instance().GetQuestionCount());
}

}  // namespace
}  // namespace ZnLib
