#ifndef COMMON_ARCHIVE_ZN_UNPACKER_HANDLER_H_
#define COMMON_ARCHIVE_ZN_UNPACKER_HANDLER_H_

#include <memory>
#include <string>

#include "common/foundation/zn_export.h"

namespace ZnLib {

class ZNThread;
class ZNUnpacker;

// Runs an unpacker's Load and Extract on a worker thread. It owns the
// unpacker; destroying the handler cancels and joins a running worker first.
class ZN_API ZNUnpackerHandler {
 public:
  // Takes ownership of unpacker.
  ZNUnpackerHandler(ZNUnpacker* unpacker, const std::wstring& target, bool volumes);
  ~ZNUnpackerHandler();
  ZNUnpackerHandler(const ZNUnpackerHandler&) = delete;
  ZNUnpackerHandler& operator=(const ZNUnpackerHandler&) = delete;

  // Starts the worker once.
  bool Start();
  void Wait();
  bool IsRunning() const;
  void* Handle() const;
  void Cancel();
  // True after a run whose Load and Extract both succeeded.
  bool Result() const { return result_; }
  std::wstring GetSetupDir() const { return setupDir_; }
  std::wstring GetExePath() const { return exePath_; }
  std::wstring GetParam() const { return param_; }

 protected:
  // The worker's body; no exception leaves it.
  virtual void Run();

 private:
  static void ThreadMain(void* self);

  std::unique_ptr<ZNUnpacker> unpacker_;
  std::wstring target_;
  bool result_;
  std::wstring exePath_;
  std::wstring setupDir_;
  std::wstring param_;
  std::unique_ptr<ZNThread> thread_;
  bool volumes_;
};

}  // namespace ZnLib

#endif  // COMMON_ARCHIVE_ZN_UNPACKER_HANDLER_H_
