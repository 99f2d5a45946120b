#ifndef SRC_TEACHER_QV_EXAM_PREPARATION_H_
#define SRC_TEACHER_QV_EXAM_PREPARATION_H_

#include <string>
#include <vector>

namespace ZnLib {

// Tracks the resource downloads of the exam paper being prepared. The exam
// may start only when every resource of that paper has arrived: finished
// downloads count only when they belong to the paper (by save path), each
// resource once, so a late message of an earlier paper or of the running
// download queue never moves the progress on.
//
// Completion counts one WM_QV_DOWNLOAD_DONE per file and nothing else, so it
// relies on the download manager's promise that every task ends in exactly
// one result message, posted again however long the window's queue is full
// (QVDownloadManager). The tasks are queued and Begin called in one turn of
// the window's message loop, so no result can arrive before its file is
// awaited. Only Release (logout) and RemoveExamTasks (which the window calls
// when it gives the paper up) end a task without a message.
//
// Two states: idle and loading. UI thread only.
class QVExamPreparation {
 public:
  struct Progress {
    bool counted = false;   // the download was one of this paper's
    bool complete = false;  // it was the last one: loading has ended
    int percent = 0;        // 0-100, whole percent, rounded down
  };

  bool IsLoading() const { return loading_; }
  int TaskCount() const { return task_count_; }
  int DownloadedCount() const { return downloaded_; }

  // Starts loading the resources saved at these paths (one per task).
  void Begin(const std::vector<std::wstring>& save_paths);
  // A download finished. Outside loading, or for a file that is not an
  // outstanding resource of this paper, nothing changes.
  Progress OnDownloaded(const std::wstring& save_path);
  // True while loading when the file at this path is one of this paper's
  // resources that has not arrived yet: only its failure fails the paper (a
  // running download of an earlier paper may fail late).
  bool Awaits(const std::wstring& save_path) const;
  // Back to idle: a download failed for good, or the paper was given up.
  void Cancel();

 private:
  bool loading_ = false;
  int task_count_ = 0;
  int downloaded_ = 0;
  std::vector<std::wstring> outstanding_;
};

}  // namespace ZnLib

#endif  // SRC_TEACHER_QV_EXAM_PREPARATION_H_
