/*
 * Keeps the awaited save paths in a shrinking list: Begin fills it, OnDownloaded erases one match
 * per call, and loading ends once it is empty or cancelled.
 */
#include "src/teacher/qv_exam_preparation.h"

#include <algorithm>

namespace ZnLib {

void QVExamPreparation::Begin(const std::vector<std::wstring>& save_paths) {
  outstanding_ = save_paths;
  task_count_ = static_cast<int>(save_paths.size());
  downloaded_ = 0;
  // An empty list stays idle, so the caller never gets a complete result for it.
  loading_ = !save_paths.empty();
}

QVExamPreparation::Progress QVExamPreparation::OnDownloaded(const std::wstring& save_path) {
  Progress progress;
  if (!loading_) return progress;
  auto found = std::find(outstanding_.begin(), outstanding_.end(), save_path);
  if (found == outstanding_.end()) {
    progress.percent = task_count_ > 0 ? downloaded_ * 100 / task_count_ : 0;
    return progress;
  }
  // Erases a single entry, so a path listed twice must be reported twice.
  outstanding_.erase(found);
  ++downloaded_;
  progress.counted = true;
  progress.percent = std::min(100, task_count_ > 0 ? downloaded_ * 100 / task_count_ : 100);
  if (outstanding_.empty()) {
    progress.complete = true;
    progress.percent = 100;
    loading_ = false;
  }
  return progress;
}

bool QVExamPreparation::Awaits(const std::wstring& save_path) const {
  return loading_ &&
         std::find(outstanding_.begin(), outstanding_.end(), save_path) != outstanding_.end();
}

// Task and download counts keep their values until the next Begin.
void QVExamPreparation::Cancel() {
  loading_ = false;
  outstanding_.clear();
}

}  // namespace ZnLib
