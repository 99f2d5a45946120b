#ifndef SRC_CLIENT_QV_TASK_QUEUE_H_
#define SRC_CLIENT_QV_TASK_QUEUE_H_

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <list>
#include <utility>

#include "common/foundation/zn_mutex.h"

namespace ZnLib {

// A manager's queue of tasks: appended at the back by any thread, taken
// from the front by the one worker. The count is read without the lock so
// that an idle worker polls cheaply.
template <class Task>
class QVTaskQueue {
 public:
  QVTaskQueue() = default;
  QVTaskQueue(const QVTaskQueue&) = delete;
  QVTaskQueue& operator=(const QVTaskQueue&) = delete;

  void Push(Task task) {
    ZNMutexLock lock(&mutex_);
    queue_.push_back(std::move(task));
    ++count_;
  }
  // The front task, taken out; false when there is none.
  bool Pop(Task& task) {
    if (count_ == 0) return false;
    ZNMutexLock lock(&mutex_);
    if (queue_.empty()) return false;
    task = std::move(queue_.front());
    queue_.pop_front();
    --count_;
    return true;
  }
  void Clear() {
    ZNMutexLock lock(&mutex_);
    queue_.clear();
    count_ = 0;
  }
  template <class Predicate>
  void RemoveIf(Predicate predicate) {
    ZNMutexLock lock(&mutex_);
    queue_.remove_if(predicate);
    count_ = queue_.size();
  }
  template <class Predicate>
  bool AnyOf(Predicate predicate) {
    ZNMutexLock lock(&mutex_);
    return std::any_of(queue_.begin(), queue_.end(), predicate);
  }
  size_t size() const { return count_; }

 private:
  ZNMutex mutex_;
  std::list<Task> queue_;
  std::atomic<size_t> count_{0};
};

}  // namespace ZnLib

#endif  // SRC_CLIENT_QV_TASK_QUEUE_H_
