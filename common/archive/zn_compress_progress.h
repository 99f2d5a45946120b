#ifndef COMMON_ARCHIVE_ZN_COMPRESS_PROGRESS_H_
#define COMMON_ARCHIVE_ZN_COMPRESS_PROGRESS_H_

#include <windows.h>

#include <atomic>
#include <string>

#include "common/foundation/zn_base_event.h"
#include "common/foundation/zn_export.h"

namespace ZnLib {

class ZNTocNode;
class ZNPacker;
class ZNUnpacker;

// The callback object of packing, unpacking and the LZMA encoder: they report
// progress and numbered errors through it, and their caller pauses, slows or
// cancels them through it from another thread. A program derives from it and
// overrides the notifications it wants.
//
// Pause, cancel and rate are safe across threads (the gate is a kernel event,
// the flag and the rate are atomics); the notifications run on the worker.
class ZN_API ZNCompressProgress {
 public:
  enum ZNErrorType : unsigned {
    ERROR_FILE_CREATE = 0x10000001,
    ERROR_FILE_READ = 0x10000002,
    ERROR_FILE_WRITE = 0x10000003,
    ERROR_FILE_REMOVE = 0x10000004,
    ERROR_REG_OPEN_WRITE = 0x20000001,
    ERROR_REG_OPEN_READ = 0x20000002,
    ERROR_DATA_HEADER = 0x30000001,
    ERROR_DATA_ENCODE = 0x30000002,
    ERROR_DATA_DECODE = 0x30000003,
    ERROR_TASK = 0x40000001,
    ERROR_EXCEPTION = 0x50000000,
  };

  // Details of 0x30000001.
  static constexpr unsigned long long DETAIL_BAD_VERSION = 3;
  static constexpr unsigned long long DETAIL_TOC_TOO_LARGE = 4;
  static constexpr unsigned long long DETAIL_TOC_UNREADABLE = 8;

  // The record passed to OnError. A receiver reads the fields of the type's
  // class: detail for data errors, path and systemError for file errors,
  // texts and numbers for registry and task errors, text1 as the message of
  // 0x50000000.
  struct ZNError {
    ZNErrorType type = ERROR_DATA_HEADER;
    unsigned long long detail = 0;
    std::wstring path;
    DWORD systemError = 0;
    std::wstring text1;
    std::wstring text2;
    unsigned number1 = 0;
    unsigned number2 = 0;
  };

  ZNCompressProgress();
  virtual ~ZNCompressProgress();
  // Each progress object has a gate of its own.
  ZNCompressProgress(const ZNCompressProgress&) = delete;
  ZNCompressProgress& operator=(const ZNCompressProgress&) = delete;

  virtual void Begin() {}
  virtual void NodeBegin(const ZNTocNode& /*node*/) {}
  virtual void Percent(double /*total*/, double /*node*/) {}
  virtual void NodeEnd(const ZNTocNode& /*node*/) {}
  // cancelled is the cancel flag at the end.
  virtual void End(bool /*cancelled*/) {}
  // true closes the gate, false opens it.
  virtual void Pause(bool pause);
  virtual bool CheckCancel() const;
  // For the file errors of a single node, true skips the node and goes on;
  // every other error fails the operation whatever this returns.
  virtual bool OnError(const ZNError& /*error*/) { return false; }

  // Waits, without limit, until the gate is open.
  void CheckPause();
  // Sleeps for the rate unless it is INFINITE; returns 0.
  int CheckRate();
  bool IsPause();
  void SetRate(unsigned ms);
  unsigned GetRate() const;

  // The percent rule shared by every caller: a zero divisor gives 100.
  static double Ratio(unsigned long long part, unsigned long long whole);

 protected:
  friend class ZNPacker;
  friend class ZNUnpacker;
  void SetCancel(bool cancel);

 private:
  std::atomic<unsigned> rate_;
  std::atomic<bool> cancel_;
  ZNBaseEvent gate_;
};

}  // namespace ZnLib

#endif  // COMMON_ARCHIVE_ZN_COMPRESS_PROGRESS_H_
