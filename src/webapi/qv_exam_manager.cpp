#include "src/webapi/qv_exam_manager.h"

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <utility>

#include "common/foundation/zn_log.h"
#include "src/webapi/qv_choice_question.h"
#include "src/webapi/qv_connection_question.h"

namespace ZnLib {

namespace {

// The calendar time in seconds, cut to 32 bits; seeds are products of it
// taken modulo 2^32.
uint32_t SeedTime() { return static_cast<uint32_t>(time(nullptr)); }

// Every element visits a random position of the list once.
template <typename T>
void SwapLoop(std::vector<T>& list) {
  const size_t count = list.size();
  for (size_t i = 0; i < count; ++i) {
    if (count > 1) {
      const size_t j = static_cast<size_t>(rand()) % count;
      std::swap(list[i], list[j]);
    }
  }
}

void ShuffleOptions(std::vector<QVQuestionOption*>* options) {
  if (options != nullptr) SwapLoop(*options);
}

bool IsChoiceOrMatching(int type) {
  return type == kQVQuestionSingleChoice || type == kQVQuestionMultipleChoice ||
         type == kQVQuestionTrueFalse || type == kQVQuestionMatching;
}

bool IsSingingOrRhythm(int type) {
  return type >= kQVQuestionSightSinging && type <= kQVQuestionRhythmAfterListening;
}

struct Bucket {
  int type;
  std::vector<QVQuestionBase*> questions;
};

// The bucket of the type in the list, added at the end on first use.
Bucket& BucketOf(std::vector<Bucket>& buckets, int type) {
  for (Bucket& bucket : buckets) {
    if (bucket.type == type) return bucket;
  }
  buckets.push_back(Bucket{type, {}});
  return buckets.back();
}

void ShuffleBuckets(std::vector<Bucket>& buckets, uint32_t t) {
  uint32_t k = 1;
  for (Bucket& bucket : buckets) {
    srand(t * k);
    SwapLoop(bucket.questions);
    ++k;
  }
}

}  // namespace

QVExamManager& QVExamManager::Instance() {
  static QVExamManager instance;
  return instance;
}

QVExamManager::~QVExamManager() {
  // Normally Release has emptied the store by now.
  for (QVQuestionBase* question : questions_) FreeQuestion(question);
}

void QVExamManager::AddQuestion(QVQuestionBase* question) {
  if (question == nullptr) return;
  const uint32_t n = static_cast<uint32_t>(GetQuestionCount());
  // The question is not shared yet, so its options are shuffled outside the
  // lock.
  if (auto* choice = dynamic_cast<QVChoiceQuestion*>(question)) {
    srand((n + 1) * SeedTime());
    ShuffleOptions(choice->options);
  }
  if (auto* matching = dynamic_cast<QVConnectionQuestion*>(question)) {
    if (matching->rows != nullptr) {
      // Each row starts from the same seed, so rows of one length within a
      // second are permuted alike.
      for (QVChoiceQuestion* row : *matching->rows) {
        srand((n + 1) * SeedTime());
        if (row != nullptr) ShuffleOptions(row->options);
      }
    }
  }
  ZNMutexLock lock(&lock_);
  questions_.push_back(question);
}

void QVExamManager::ShuffleQuestions() {
  ZNMutexLock lock(&lock_);
  std::vector<Bucket> list_a;
  std::vector<Bucket> list_b;
  std::vector<QVQuestionBase*> dropped;
  for (QVQuestionBase* question : questions_) {
    if (IsChoiceOrMatching(question->type)) {
      BucketOf(question->group == 1 ? list_a : list_b, question->type)
          .questions.push_back(question);
    } else if (IsSingingOrRhythm(question->type)) {
      BucketOf(list_a, question->type).questions.push_back(question);
    } else {
      dropped.push_back(question);
    }
  }
  const uint32_t t = SeedTime();
  ShuffleBuckets(list_a, t);
  ShuffleBuckets(list_b, t);

  questions_.clear();
  for (std::vector<Bucket>* list : {&list_a, &list_b}) {
    for (Bucket& bucket : *list) {
      int index = 0;
      for (QVQuestionBase* question : bucket.questions) {
        question->order = static_cast<int>(questions_.size());
        question->index = index++;
        questions_.push_back(question);
      }
    }
  }
  // Type-12 questions only select what a filtered paper keeps; nothing reads
  // them once the store is reordered.
  for (QVQuestionBase* question : dropped) FreeQuestion(question);
}

void QVExamManager::Release() {
  for (QVQuestionBase* question : questions_) FreeQuestion(question);
  questions_.clear();
  ZN_LOG_DEBUG(L"QVExamManager::Release()");
}

int QVExamManager::GetQuestionCount() {
  ZNMutexLock lock(&lock_);
  return static_cast<int>(questions_.size());
}

std::vector<const QVQuestionBase*> QVExamManager::GetQuestionsForTesting() {
  ZNMutexLock lock(&lock_);
  return std::vector<const QVQuestionBase*>(questions_.begin(), questions_.end());
}

void QVExamManager::FreeQuestion(QVQuestionBase* question) {
  // The questions' destructors leave options and rows to their owner.
  auto free_options = [](std::vector<QVQuestionOption*>* options) {
    if (options == nullptr) return;
    for (QVQuestionOption* option : *options) delete option;
    delete options;
  };
  if (auto* choice = dynamic_cast<QVChoiceQuestion*>(question)) {
    free_options(choice->options);
    choice->options = nullptr;
  } else if (auto* matching = dynamic_cast<QVConnectionQuestion*>(question)) {
    if (matching->rows != nullptr) {
      for (QVChoiceQuestion* row : *matching->rows) {
        if (row == nullptr) continue;
        free_options(row->options);
        delete row;
      }
      delete matching->rows;
      matching->rows = nullptr;
    }
  }
  delete question;
}

}  // namespace ZnLib
