#ifndef SRC_WEBAPI_QV_QUESTION_BASE_H_
#define SRC_WEBAPI_QV_QUESTION_BASE_H_

#include <string>
#include <vector>

namespace ZnLib {

// Internal question types, after the paper parser's remapping.
enum QVQuestionType {
  kQVQuestionSingleChoice = 1,
  kQVQuestionMultipleChoice = 2,
  kQVQuestionSightSinging = 3,
  kQVQuestionSingBack = 4,
  kQVQuestionSingAlong = 5,
  kQVQuestionCompleteSong = 6,
  kQVQuestionSingWithAccompaniment = 7,
  kQVQuestionRhythmAlong = 8,
  kQVQuestionRhythmAfterListening = 9,
  kQVQuestionTrueFalse = 10,
  kQVQuestionMatching = 11,
  // A singing question of paper group 3, chosen by its own sub-type.
  kQVQuestionGroupSinging = 12,
};

// One question of an exam paper, as the reply parsers build it: its texts,
// the local paths of the media it needs and the numbers that place it in the
// paper. Questions live on the heap, handled through this base; the exam
// manager owns them once they are added.
//
// The destructor frees only this object's own members: a choice question's
// options and a matching question's rows are freed by QVExamManager::Release,
// never by the question itself.
class QVQuestionBase {
 public:
  QVQuestionBase() = default;
  virtual ~QVQuestionBase() = default;

  QVQuestionBase(const QVQuestionBase&) = delete;
  QVQuestionBase& operator=(const QVQuestionBase&) = delete;

  int type = 0;
  std::wstring id;
  // Number of questions stored when this one was built.
  int store_index = 0;
  // Position in the store; the question shuffle rewrites it.
  int order = 0;
  // Element of the group array whose "conf" header the question came under.
  int block_index = 0;
  // Index within the block, or within its type's bucket after a shuffle.
  int index = 0;
  // The question text, every image tag replaced by the marker "/:img".
  std::wstring content;
  // Local paths of the images that the content names, in order.
  std::vector<std::wstring> images;
  // As the reply gives it; nothing is fetched for it.
  std::wstring rhythm_file;
  std::wstring score_text;
  std::wstring tips;
  // Local paths of the media files.
  std::wstring wx_music_pic;
  std::wstring jp_music_pic;
  std::wstring background_file;
  std::wstring mid_file;
  std::wstring banzou_file;
  // Set (a matching question's third is 10000) and never read.
  int timing[3] = {5000, 5000, 5000};
  // Paper group 1-3; singing questions of a paper keep 1.
  int group = 1;
  int is_new = 0;
  // Type 12 only: the item's own "question_type" minus 1.
  int sub_type = 0;
};

}  // namespace ZnLib

#endif  // SRC_WEBAPI_QV_QUESTION_BASE_H_
