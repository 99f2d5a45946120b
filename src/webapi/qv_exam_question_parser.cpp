#include "src/webapi/qv_exam_question_parser.h"

#include <memory>
#include <utility>

#include "common/foundation/zn_file_path_utils.h"
#include "common/foundation/zn_json_value.h"
#include "common/foundation/zn_log.h"
#include "common/foundation/zn_md5_utils.h"
#include "common/foundation/zn_string_convert.h"
#include "common/foundation/zn_string_token.h"
#include "common/foundation/zn_string_utils.h"
#include "platform/paneloom/ui_resource.h"
#include "src/classroom/qv_network_manager.h"
#include "src/webapi/download_task.h"
#include "src/webapi/internal/qv_json_member.h"
#include "src/webapi/qv_choice_question.h"
#include "src/webapi/qv_connection_question.h"
#include "src/webapi/qv_download_manager.h"
#include "src/webapi/qv_exam_manager.h"
#include "src/webapi/qv_question_option.h"
#include "src/webapi/qv_question_type_tips.h"
#include "src/webapi/qv_rhythm_question.h"
#include "src/webapi/qv_sing_question.h"

namespace ZnLib {

namespace {

using internal::Member;
using internal::ParseRoot;
using internal::ReadAnsi;
using internal::ReadInt;
using internal::ReadUtf8;

// "欢迎你 %s！        %s": the block's score and total.
constexpr UINT kScoreTextId = 1001;

// Where the tasks of one reply go. Paper resources are fetched from the
// address the resource hook gives; single questions from the address as sent.
struct TaskSink {
  HWND window;
  std::vector<DownloadTask*>* tasks;
  bool resource_hook;

  // bytes: the address as the MD5 text is computed over it.
  void Add(const std::wstring& address, const std::string& bytes, const std::wstring& save_path,
           bool first) const {
    if (tasks == nullptr) return;
    auto task = std::make_unique<DownloadTask>();
    task->kind = kQVDownloadExamResource;
    task->url = resource_hook ? QVNetworkManager::Instance().GetResourceUrl(address) : address;
    task->save_path = save_path;
    task->md5 = ZNMD5Utils::CalcuteMD5String(bytes);
    task->first = first;
    task->window = window;
    tasks->push_back(task.release());
  }
};

// The fields every family reads from a question item.
struct ItemFields {
  std::wstring id;
  std::wstring content;
  std::vector<std::wstring> images;
};

// A file address of the reply: target becomes its local path, and a task is
// queued unless the file is already there.
void ReadResource(const ZNJsonValue& obj, const char* name, const TaskSink& sink, bool first,
                  std::wstring& target) {
  ZNJsonValue member;
  if (!Member(obj, name, ZNJsonValue::kString, member)) return;
  const std::wstring address = member.AsUIString();
  if (address.empty()) return;
  target = QVNetworkManager::Instance().UrlToLocalPath(address);
  // An address that would land outside the download folder maps to no path.
  // Its task keeps the empty path and fails when it is downloaded, so the
  // paper fails as with any missing file instead of starting without it.
  if (target.empty() || !ZNFilePathUtils::IsExistsFile(target)) {
    sink.Add(address, member.AsString(), target, first);
  }
}

// Each distinct "<img>name</img>" tag of the content becomes the marker
// "/:img" and one local path in images. An empty tag, or an opening tag
// without its closing one, ends the scan and stays in the text.
void ReadContent(const ZNJsonValue& item, const TaskSink& sink, ItemFields& fields) {
  ReadUtf8(item, "content", fields.content);
  static const std::wstring kOpen = L"<img>";
  static const std::wstring kClose = L"</img>";
  std::wstring name = ZNStringUtils::GetSubStr(fields.content, kOpen, kClose);
  while (!name.empty()) {
    const std::wstring path = QVNetworkManager::Instance().UrlToLocalPath(name);
    // A refused name still gets its (failing) task, as in ReadResource.
    if (path.empty() || !ZNFilePathUtils::IsExistsFile(path)) {
      sink.Add(name, ZNStringConvert::ZNStringToZNStringA(name), path, true);
    }
    if (!path.empty()) fields.images.push_back(path);
    // Every copy of the tag goes at once, so the text shrinks each pass.
    const std::wstring tag = kOpen + name + kClose;
    ZNStringUtils::Replace(fields.content, tag.c_str(), L"/:img");
    name = ZNStringUtils::GetSubStr(fields.content, kOpen, kClose);
  }
}

void ReadItemFields(const ZNJsonValue& item, const TaskSink& sink, ItemFields& fields) {
  ReadAnsi(item, "id", fields.id);
  ReadContent(item, sink, fields);
}

// The first of "text", "image" and "audio" present as a string decides the
// option; an option with none of them is kept as an empty text.
std::vector<QVQuestionOption*>* ReadOptions(const ZNJsonValue& array, const TaskSink& sink) {
  auto options = std::make_unique<std::vector<QVQuestionOption*>>();
  for (unsigned j = 0; j < array.Size(); ++j) {
    const ZNJsonValue element = array[j];
    auto option = std::make_unique<QVQuestionOption>();
    ZNJsonValue member;
    if (Member(element, "text", ZNJsonValue::kString, member)) {
      option->kind = QVQuestionOption::kText;
      option->index = static_cast<int>(j);
      option->text = ZNStringConvert::Utf8ToZNString(member.AsString().c_str());
    } else if (Member(element, "image", ZNJsonValue::kString, member)) {
      option->kind = QVQuestionOption::kImage;
      option->index = static_cast<int>(j);
      ReadResource(element, "image", sink, true, option->text);
    } else if (Member(element, "audio", ZNJsonValue::kString, member)) {
      option->kind = QVQuestionOption::kAudio;
      option->index = static_cast<int>(j);
      ReadResource(element, "audio", sink, false, option->text);
    }
    options->push_back(option.release());
  }
  return options.release();
}

// The pictures every family reads first, in this order (also of the tasks).
void ReadPictures(const ZNJsonValue& answer, const TaskSink& sink, QVQuestionBase& question) {
  ReadResource(answer, "background_file", sink, false, question.background_file);
  ReadResource(answer, "wx_music_pic", sink, true, question.wx_music_pic);
  ReadResource(answer, "jp_music_pic", sink, true, question.jp_music_pic);
}

void SetItemFields(ItemFields& fields, QVQuestionBase& question) {
  question.id = std::move(fields.id);
  question.content = std::move(fields.content);
  question.images = std::move(fields.images);
}

// Choice family (types 1, 2, 10): the question with its options, numbering
// and group left to the caller.
std::unique_ptr<QVChoiceQuestion> ReadChoice(const ZNJsonValue& item, const TaskSink& sink) {
  auto question = std::make_unique<QVChoiceQuestion>();
  ItemFields fields;
  ReadItemFields(item, sink, fields);
  SetItemFields(fields, *question);
  ZNJsonValue answer;
  ZNJsonValue options;
  if (Member(item, "answer", ZNJsonValue::kObject, answer)) {
    ReadPictures(answer, sink, *question);
    if (Member(answer, "options", ZNJsonValue::kArray, options)) {
      question->options = ReadOptions(options, sink);
      return question;
    }
  }
  question->options = new std::vector<QVQuestionOption*>();
  return question;
}

// Matching family (type 11): one row per inner array of "options".
std::unique_ptr<QVConnectionQuestion> ReadMatching(const ZNJsonValue& item,
                                                   const TaskSink& sink) {
  auto question = std::make_unique<QVConnectionQuestion>();
  question->rows = new std::vector<QVChoiceQuestion*>();
  question->timing[2] = 10000;
  ItemFields fields;
  ReadItemFields(item, sink, fields);
  SetItemFields(fields, *question);
  ZNJsonValue answer;
  ZNJsonValue rows;
  if (!Member(item, "answer", ZNJsonValue::kObject, answer)) return question;
  ReadPictures(answer, sink, *question);
  if (!Member(answer, "options", ZNJsonValue::kArray, rows)) return question;
  for (unsigned r = 0; r < rows.Size(); ++r) {
    const ZNJsonValue element = rows[r];
    auto row = std::make_unique<QVChoiceQuestion>();
    row->options = element.Type() == ZNJsonValue::kArray
                       ? ReadOptions(element, sink)
                       : new std::vector<QVQuestionOption*>();
    question->rows->push_back(row.release());
  }
  return question;
}

// Seconds as "12" or "12.500" into milliseconds. The part after the dot is
// taken as milliseconds as written, so "12.5" gives 12005; the server writes
// three digits.
int ReadMilliseconds(const std::wstring& text) {
  std::vector<std::wstring> pieces;
  ZNStringToken::StringToArray(text, L'.', pieces);
  if (pieces.size() == 2) {
    return static_cast<int>(ZNStringUtils::ConvertStringToUInt32(pieces[0].c_str()) * 1000u +
                            ZNStringUtils::ConvertStringToUInt32(pieces[1].c_str()));
  }
  return static_cast<int>(ZNStringUtils::ConvertStringToUInt32(text.c_str()) * 1000u);
}

// What a singing or rhythm item's answer holds.
struct MediaFields {
  std::wstring rhythm_file;
  std::wstring start;
  std::wstring end;
  int bpm = 0;
};

// Singing and rhythm family: the item's fields and media, into question.
void ReadMedia(const ZNJsonValue& item, const TaskSink& sink, QVQuestionBase& question,
               MediaFields& media) {
  ItemFields fields;
  ReadItemFields(item, sink, fields);
  SetItemFields(fields, question);
  ZNJsonValue answer;
  if (!Member(item, "answer", ZNJsonValue::kObject, answer)) return;
  ReadResource(answer, "wx_music_pic", sink, true, question.wx_music_pic);
  ReadResource(answer, "jp_music_pic", sink, true, question.jp_music_pic);
  ReadResource(answer, "background_file", sink, false, question.background_file);
  ReadResource(answer, "banzou_file", sink, false, question.banzou_file);
  ReadResource(answer, "mid_file", sink, false, question.mid_file);
  ReadAnsi(answer, "rhythm_file", media.rhythm_file);
  ReadAnsi(answer, "start", media.start);
  ReadAnsi(answer, "end", media.end);
  std::wstring bpm;
  if (ReadAnsi(answer, "bpm", bpm)) media.bpm = ZNStringUtils::ConvertStringToInt32(bpm.c_str());
}

std::unique_ptr<QVRhythmQuestion> ReadRhythm(const ZNJsonValue& item, const TaskSink& sink) {
  auto question = std::make_unique<QVRhythmQuestion>();
  MediaFields media;
  ReadMedia(item, sink, *question, media);
  question->rhythm_file = media.rhythm_file;
  if (media.bpm != 0) question->bpm = media.bpm;
  return question;
}

std::unique_ptr<QVSingQuestion> ReadSinging(const ZNJsonValue& item, const TaskSink& sink) {
  auto question = std::make_unique<QVSingQuestion>();
  MediaFields media;
  ReadMedia(item, sink, *question, media);
  question->rhythm_file = media.rhythm_file;
  question->start_ms = ReadMilliseconds(media.start);
  question->end_ms = ReadMilliseconds(media.end);
  return question;
}

std::wstring ScoreText(const std::wstring& score, const std::wstring& total) {
  std::wstring text;
  const std::wstring format = Paneloom::LoadStr(kScoreTextId);
  ZNStringUtils::Format(text, format.c_str(), score.c_str(), total.c_str());
  return text;
}

int ReadDecimal(const ZNJsonValue& obj, const char* name) {
  std::wstring text;
  ReadAnsi(obj, name, text);
  return ZNStringUtils::ConvertStringToInt32(text.c_str());
}

bool IsChoiceType(int type) {
  return type == kQVQuestionSingleChoice || type == kQVQuestionMultipleChoice ||
         type == kQVQuestionTrueFalse;
}

bool IsRhythmType(int type) {
  return type == kQVQuestionRhythmAlong || type == kQVQuestionRhythmAfterListening;
}

// The "conf" header of a block: all six keys with their kinds, or nothing.
struct BlockConf {
  int type = 0;
  std::wstring score;
  std::wstring total;
  int is_new = 0;
};

bool ReadConf(const ZNJsonValue& block, BlockConf& conf) {
  ZNJsonValue header;
  if (!Member(block, "conf", ZNJsonValue::kObject, header)) return false;
  ZNJsonValue member;
  for (const char* name : {"question_type", "number", "score", "total", "desc"}) {
    if (!Member(header, name, ZNJsonValue::kString, member)) return false;
  }
  if (!Member(header, "is_new", ZNJsonValue::kInt, member)) return false;
  conf.type = ReadDecimal(header, "question_type");
  ReadAnsi(header, "score", conf.score);
  ReadAnsi(header, "total", conf.total);
  ReadInt(header, "is_new", conf.is_new);
  return true;
}

// The paper's groups give a read type its meaning: 3 is true or false in
// group 2 and a sub-type-selected singing question in group 3; 4 is matching
// in group 2.
int RemapType(int type, int group) {
  if (type == 3 && group == 2) return kQVQuestionTrueFalse;
  if (type == 3 && group == 3) return kQVQuestionGroupSinging;
  if (type == 4 && group == 2) return kQVQuestionMatching;
  return type;
}

}  // namespace

void QVExamQuestionParser::ParseExamQuestionRsp(std::string reply, std::wstring filter,
                                                HWND window, int& code,
                                                std::vector<DownloadTask*>* tasks) {
  ZN_LOG_DEBUG(L"QVHttpRequestManager::ParseExamQuestionRsp()");
  code = -1;
  ZNJsonValue root;
  if (!ParseRoot(reply, root)) return;
  ReadInt(root, "code", code);
  if (code != 0) return;
  ZNJsonValue data;
  if (!Member(root, "data", ZNJsonValue::kObject, data)) return;
  const int filter_number = ZNStringUtils::ConvertStringToInt32(filter.c_str());
  const char* const kGroups[] = {"1", "2", "3"};
  for (int group = 1; group <= 3; ++group) {
    ZNJsonValue list;
    // A null group is an empty one.
    if (Member(data, kGroups[group - 1], ZNJsonValue::kArray, list)) {
      ParseQuestionList(list, group, filter_number, window, tasks);
    }
  }
}

void QVExamQuestionParser::ParseQuestionList(const ZNJsonValue& group, int group_number,
                                             int filter, HWND window,
                                             std::vector<DownloadTask*>* tasks) {
  const TaskSink sink{window, tasks, true};
  QVExamManager& store = QVExamManager::Instance();
  // New singing and rhythm questions are numbered across the group's blocks.
  int new_singing = 0;
  int new_rhythm = 0;
  for (unsigned block_index = 0; block_index < group.Size(); ++block_index) {
    const ZNJsonValue block = group[block_index];
    BlockConf conf;
    if (!ReadConf(block, conf)) continue;
    const std::wstring score_text = ScoreText(conf.score, conf.total);
    const int type = RemapType(conf.type, group_number);
    if (type < kQVQuestionSingleChoice || type > kQVQuestionGroupSinging) continue;
    ZNJsonValue items;
    if (!Member(block, "question", ZNJsonValue::kArray, items)) continue;

    for (unsigned i = 0; i < items.Size(); ++i) {
      const ZNJsonValue item = items[i];
      std::unique_ptr<QVQuestionBase> question;
      if (IsChoiceType(type) || type == kQVQuestionMatching) {
        if (type == kQVQuestionMatching) {
          question = ReadMatching(item, sink);
        } else {
          question = ReadChoice(item, sink);
        }
        question->type = type;
        question->tips = QVQuestionTypeTipsGeneric[type];
        question->index = static_cast<int>(i);
        question->group = group_number;
      } else if (IsRhythmType(type)) {
        std::unique_ptr<QVRhythmQuestion> rhythm = ReadRhythm(item, sink);
        if (conf.is_new != 0) {
          rhythm->type = kQVQuestionRhythmAlong;
          rhythm->tips = QVQuestionTypeTipsGeneric[kQVQuestionRhythmAlong];
          rhythm->index = new_rhythm++;
        } else {
          rhythm->type = type;
          rhythm->tips = QVQuestionTypeTips[type];
          rhythm->index = static_cast<int>(i);
        }
        rhythm->group = group_number;
        question = std::move(rhythm);
      } else {
        // Singing: the item's own "question_type" is a sub-type that the
        // filter selects by.
        ZNJsonValue own_type;
        const bool has_sub_type = Member(item, "question_type", ZNJsonValue::kString, own_type);
        const int sub_type = has_sub_type ? ReadDecimal(item, "question_type") - 1 : 0;
        if (has_sub_type) {
          if (type == kQVQuestionGroupSinging) {
            if (filter == 0 || filter != sub_type) continue;
          } else if (filter != 0) {
            continue;
          }
        }
        std::unique_ptr<QVSingQuestion> singing = ReadSinging(item, sink);
        if (conf.is_new != 0) {
          singing->type = kQVQuestionSightSinging;
          singing->tips = QVQuestionTypeTipsGeneric[kQVQuestionSightSinging];
          singing->index = new_singing++;
        } else {
          singing->type = type;
          singing->tips = type == kQVQuestionGroupSinging ? std::wstring() : QVQuestionTypeTips[type];
          singing->index = static_cast<int>(i);
        }
        if (type == kQVQuestionGroupSinging) singing->sub_type = sub_type;
        // A singing question keeps group 1 whatever group it came in.
        question = std::move(singing);
      }
      question->score_text = score_text;
      question->store_index = question->order = store.GetQuestionCount();
      question->block_index = static_cast<int>(block_index);
      question->is_new = conf.is_new;
      store.AddQuestion(question.release());
    }
  }
}

void QVExamQuestionParser::ParseExamQuestionSignalRsp(std::string reply, HWND window, int& code,
                                                      std::vector<DownloadTask*>* tasks) {
  ZN_LOG_DEBUG(L"QVHttpRequestManager::ParseExamQuestionSignalRsp()");
  code = -1;
  ZNJsonValue root;
  if (!ParseRoot(reply, root)) return;
  ReadInt(root, "code", code);
  if (code != 0) return;
  ZNJsonValue data;
  if (!Member(root, "data", ZNJsonValue::kArray, data)) return;
  const TaskSink sink{window, tasks, false};
  const std::wstring score_text = ScoreText(L"100", L"100");
  for (unsigned i = 0; i < data.Size(); ++i) {
    const ZNJsonValue item = data[i];
    if (item.Type() != ZNJsonValue::kObject) continue;
    int type = ReadDecimal(item, "question_type");
    // Without "stype" the question counts as group 1, the model's default.
    int group = 1;
    std::wstring stype;
    if (ReadAnsi(item, "stype", stype)) group = ZNStringUtils::ConvertStringToInt32(stype.c_str());
    if (type == 3 && group == 2) type = kQVQuestionTrueFalse;
    if (type == 4 && group == 2) type = kQVQuestionMatching;

    std::unique_ptr<QVQuestionBase> question;
    if (IsChoiceType(type)) {
      question = ReadChoice(item, sink);
    } else if (type == kQVQuestionMatching) {
      question = ReadMatching(item, sink);
    } else if (IsRhythmType(type)) {
      question = ReadRhythm(item, sink);
      type = kQVQuestionRhythmAlong;
    } else if (type >= kQVQuestionSightSinging && type <= kQVQuestionSingWithAccompaniment) {
      question = ReadSinging(item, sink);
      type = kQVQuestionSightSinging;
    } else {
      continue;
    }
    question->type = type;
    question->tips = QVQuestionTypeTipsGeneric[type];
    question->score_text = score_text;
    question->index = static_cast<int>(i);
    question->group = group;
    question->is_new = 1;
    QVExamManager::Instance().AddQuestion(question.release());
  }
}

void QVExamQuestionParser::ParseInformationCheckRsp(std::string reply, HWND window,
                                                    QVStudentInfoCheckRsp& rsp) {
  ZN_LOG_DEBUG(L"QVHttpRequestManager::ParseInformationCheckRsp()");
  ZNJsonValue root;
  if (!ParseRoot(reply, root)) return;
  ReadInt(root, "code", rsp.code);
  ZNJsonValue data;
  if (rsp.code != 0 || !Member(root, "data", ZNJsonValue::kObject, data)) {
    ReadUtf8(root, "msg", rsp.msg);
    return;
  }
  ReadInt(data, "number", rsp.number);
  ZNJsonValue head;
  if (Member(data, "head_img", ZNJsonValue::kString, head) && !head.AsString().empty()) {
    const std::wstring address = head.AsUIString();
    const std::wstring path = QVNetworkManager::Instance().UrlToLocalPath(address);
    if (!path.empty() && !ZNFilePathUtils::IsExistsFile(path)) {
      DownloadTask task;
      task.kind = kQVDownloadHeadImage;
      task.url = address;
      task.save_path = path;
      task.md5 = ZNMD5Utils::CalcuteMD5String(head.AsString());
      task.window = window;
      QVDownloadManager::Instance().AddTask(task);
    }
    rsp.head_img = path;
  }
  ReadUtf8(data, "student_name", rsp.student_name);
}

}  // namespace ZnLib
