#ifndef SRC_WEBAPI_QV_EXAM_QUESTION_PARSER_H_
#define SRC_WEBAPI_QV_EXAM_QUESTION_PARSER_H_

#include <windows.h>

#include <string>
#include <vector>

#include "src/webapi/qv_student_info_check_rsp.h"

namespace ZnLib {

struct DownloadTask;
class ZNJsonValue;

// Reads the exam replies: a paper (request types 10 and 12), a list of single
// questions (type 11) and a student's information check (type 8). A base of
// the request manager, like QVReplyParser: its worker calls these as its own
// members, and the log names them so.
//
// The paper parsers hand every question they build to QVExamManager at once
// (a question stays stored whatever happens later in the same reply) and
// append one heap DownloadTask for each media file that is not on disk yet.
// The tasks pass to the caller, which posts the list to a window that frees
// it. Nothing is downloaded here; only the information check queues its head
// image with the download manager itself.
//
// A member counts only when it is present with the expected JSON kind; a
// missing or mistyped member inside a question leaves its field empty.
class QVExamQuestionParser {
 public:
  // A paper: groups "1", "2", "3" of data. filter is a decimal sub-type
  // (empty or "0" for a paper fetched by its id) that selects the singing
  // items of group 3. code is -1 unless the reply is an object with an
  // integer "code"; a non-zero code parses nothing.
  static void ParseExamQuestionRsp(std::string reply, std::wstring filter, HWND window,
                                   int& code, std::vector<DownloadTask*>* tasks);
  // Single questions: data is an array of items, each with its own
  // "question_type" and "stype" (the group).
  static void ParseExamQuestionSignalRsp(std::string reply, HWND window, int& code,
                                         std::vector<DownloadTask*>* tasks);
  // A student's number, name and head image (queued for download when the
  // file is missing); msg only when the check failed.
  static void ParseInformationCheckRsp(std::string reply, HWND window,
                                       QVStudentInfoCheckRsp& rsp);

 protected:
  QVExamQuestionParser() = default;

  // One group array of a paper (group 1-3), block by block.
  static void ParseQuestionList(const ZNJsonValue& group, int group_number, int filter,
                                HWND window, std::vector<DownloadTask*>* tasks);
};

}  // namespace ZnLib

#endif  // SRC_WEBAPI_QV_EXAM_QUESTION_PARSER_H_
