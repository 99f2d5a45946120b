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
//
// It holds at most `capacity` tasks: a page asking for work in a loop (the
// web API's requests come from page calls) fills no more than that, and a
// request equal to one still waiting can be dropped (PushUnique), as its
// answer will serve both.
template <class Task>
class QVTaskQueue {
 public:
  static constexpr size_t kDefaultCapacity = 65536;

  explicit QVTaskQueue(size_t capacity = kDefaultCapacity) : capacity_(capacity) {}
  QVTaskQueue(const QVTaskQueue&) = delete;
  QVTaskQueue& operator=(const QVTaskQueue&) = delete;

  // False (and the task dropped) when the queue is full.
  bool Push(Task task) {
    ZNMutexLock lock(&mutex_);
    if (queue_.size() >= capacity_) return false;
    queue_.push_back(std::move(task));
    ++count_;
    return true;
  }
  // False (and the task dropped) when a waiting task is `same(waiting,
  // task)` or the queue is full.
  template <class Same>
  bool PushUnique(Task task, Same same) {
    ZNMutexLock lock(&mutex_);
    if (queue_.size() >= capacity_) return false;
    for (const Task& waiting : queue_) {
      if (same(waiting, task)) return false;
    }
    queue_.push_back(std::move(task));
    ++count_;
    return true;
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
  const size_t capacity_;
  ZNMutex mutex_;
  std::list<Task> queue_;
  std::atomic<size_t> count_{0};
};

}  // namespace ZnLib

#endif  // SRC_CLIENT_QV_TASK_QUEUE_H_
