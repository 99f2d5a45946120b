#ifndef SRC_WEBAPI_QV_EXAM_MANAGER_H_
#define SRC_WEBAPI_QV_EXAM_MANAGER_H_

#include <vector>

#include "common/foundation/zn_mutex.h"
#include "src/webapi/qv_question_base.h"

namespace ZnLib {

// The process-wide store of the exam questions that the reply parsers build.
// It owns every question handed to it, with a choice question's options and
// a matching question's rows and items, and frees them in Release (or, should
// Release never run, when the process ends).
//
// The store only grows: each parsed paper adds its questions to those
// already stored. The option order of each question is randomised when it is
// added; ShuffleQuestions reorders the whole store by type. The random order
// is no contract, only that every question, option and item stays present.
//
// Appends and the reordering are serialised by the store's lock. Release
// takes no lock: it runs once, after the threads that add have been joined.
class QVExamManager {
 public:
  static QVExamManager& Instance();

  QVExamManager(const QVExamManager&) = delete;
  QVExamManager& operator=(const QVExamManager&) = delete;

  // Shuffles the question's options (or each row's items), then appends it.
  // Takes ownership; a null question is ignored.
  void AddQuestion(QVQuestionBase* question);
  // Groups the store into buckets by type, each bucket shuffled: first
  // group-1 choice and matching buckets together with every singing and
  // rhythm bucket, in order of first appearance, then the choice and
  // matching buckets of the other groups. Rewrites each question's order
  // (position in the store) and index (position in its bucket). Type-12
  // questions leave the store and are freed.
  void ShuffleQuestions();
  // Frees every question with its options, rows and items; the store is
  // empty afterwards.
  void Release();

  // Number of questions stored; the parsers number new questions with it.
  int GetQuestionCount();
  // The stored questions in order, still owned by the store.
  std::vector<const QVQuestionBase*> GetQuestionsForTesting();

 private:
  QVExamManager() = default;
  ~QVExamManager();

  static void FreeQuestion(QVQuestionBase* question);

  std::vector<QVQuestionBase*> questions_;
  ZNMutex lock_;
};

}  // namespace ZnLib

#endif  // SRC_WEBAPI_QV_EXAM_MANAGER_H_
