/*
 * Runs a derived object's ThreadWork on a ZNThread that is created anew for each Start and kept
 * until the next Start or the destructor.
 */
#include "common/foundation/zn_thread_enable.h"

#include <new>

#include "common/foundation/zn_thread.h"

namespace ZnLib {

ZNThreadEnable::ZNThreadEnable() : worker_(nullptr) {}

ZNThreadEnable::~ZNThreadEnable() {
  if (!worker_) return;
  // Deleting the ZNThread alone would close its handle without waiting for the thread.
  worker_->Join();
  delete worker_;
}

bool ZNThreadEnable::Start() {
  if (worker_) {
    if (worker_->IsRunning()) return false;
    // The body has returned; the thread itself may still be on its way out.
    worker_->Join();
    delete worker_;
    worker_ = nullptr;
  }
  worker_ = new (std::nothrow) ZNThread(&ZNThreadEnable::WorkFunc, this);
  // After a failed start worker_ stays set; joining it returns at once, and the next Start
  // replaces it.
  return worker_ && worker_->Start();
}

void ZNThreadEnable::Join() {
  if (worker_) worker_->Join();
}

void ZNThreadEnable::TimeJoin(unsigned ms) {
  if (worker_) worker_->TimeJoin(ms);
}

bool ZNThreadEnable::IsRunning() const { return worker_ && worker_->IsRunning(); }

void ZNThreadEnable::WorkFunc(void* context) {
  static_cast<ZNThreadEnable*>(context)->ThreadWork();
}

}  // namespace ZnLib
