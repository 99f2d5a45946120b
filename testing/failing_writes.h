#ifndef TESTING_FAILING_WRITES_H_
#define TESTING_FAILING_WRITES_H_

// Makes writes through ZNFile fail part-way, as a full disk does. Header-only
// so that any test program can use it.
//
// While a ScopedWriteFailureAfter lives, the writes of the process through
// ZNFile take `bytes` bytes in all; the write that would pass them writes up
// to them and fails with ERROR_DISK_FULL, and so does every one after it.
// One at a time per process.

#include <windows.h>

#include "common/foundation/zn_file.h"

namespace qvtest {

class ScopedWriteFailureAfter {
 public:
  explicit ScopedWriteFailureAfter(unsigned long long bytes) {
    Room() = bytes;
    ZnLib::ZNFile::SetWriteFunctionForTesting(&WriteUpToRoom);
  }
  ~ScopedWriteFailureAfter() { ZnLib::ZNFile::SetWriteFunctionForTesting(nullptr); }

  ScopedWriteFailureAfter(const ScopedWriteFailureAfter&) = delete;
  ScopedWriteFailureAfter& operator=(const ScopedWriteFailureAfter&) = delete;

 private:
  static unsigned long long& Room() {
    static unsigned long long room = 0;
    return room;
  }

  static BOOL WriteUpToRoom(HANDLE file, const void* data, DWORD count, DWORD* done) {
    *done = 0;
    const DWORD fits = Room() < count ? static_cast<DWORD>(Room()) : count;
    if (fits > 0 && !WriteFile(file, data, fits, done, nullptr)) return FALSE;
    Room() -= *done;
    if (*done == count) return TRUE;
    SetLastError(ERROR_DISK_FULL);
    return FALSE;
  }
};

}  // namespace qvtest

#endif  // TESTING_FAILING_WRITES_H_
