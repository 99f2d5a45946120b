#ifndef TESTING_FAILING_WRITES_H_
#define TESTING_FAILING_WRITES_H_

// Makes writes through ZNFile fail part-way, as a full disk does. Header-only
// so that any test program can use it.
//
// While a ScopedWriteFailureAfter lives, the writes of the process through
// ZNFile take `bytes` bytes in all; the write that would pass them writes up
// to them and fails with ERROR_DISK_FULL, and so does every one after it.
// Given WriteFailure::kShortCount, those writes instead report success with
// the bytes they took counted (fewer than given, none once the room is
// spent): a caller that trusts the result alone loses bytes unseen.
// The kOnce kinds fail that one write only, the way a disk that another
// program frees room on does: every write after it goes through whole, so
// a caller that goes on past the failure (or a C stream whose buffer the
// failed flush dropped) ends with a file that has a hole and a last write
// that succeeded. One at a time per process.

#include <windows.h>

#include <atomic>

#include "common/foundation/zn_file.h"

namespace qvtest {

// How a write past the room fails: with FALSE and ERROR_DISK_FULL, or with
// TRUE and a count short of what it was given; from then on, or that one
// write only.
enum class WriteFailure { kDiskFull, kShortCount, kDiskFullOnce, kShortCountOnce };

inline bool ReportsDone(WriteFailure failure) {
  return failure == WriteFailure::kShortCount || failure == WriteFailure::kShortCountOnce;
}
inline bool FailsOnce(WriteFailure failure) {
  return failure == WriteFailure::kDiskFullOnce || failure == WriteFailure::kShortCountOnce;
}

// The kind drawn from a number: each of the four as often.
inline WriteFailure WriteFailureOf(unsigned long long draw) {
  static const WriteFailure kKinds[] = {WriteFailure::kDiskFull, WriteFailure::kShortCount,
                                        WriteFailure::kDiskFullOnce,
                                        WriteFailure::kShortCountOnce};
  return kKinds[draw % 4];
}

// What a search's report says of it, followed by " after <room> bytes".
inline const char* Describe(WriteFailure failure) {
  switch (failure) {
    case WriteFailure::kDiskFull: return "writes failing (disk full)";
    case WriteFailure::kShortCount: return "writes short but reported done";
    case WriteFailure::kDiskFullOnce: return "one write failing (disk full), the next ones whole,";
    case WriteFailure::kShortCountOnce: return "one write short but reported done, the next ones whole,";
  }
  return "?";
}

// The rule every write seam of the tests keeps (this one and ResourceMeter's
// for C streams): of `count` bytes, what still fits in `room` is written by
// `write(fits, &wrote)`, which returns the real write's result; the room
// shrinks by what was written, and a write that could not take everything
// fails as `failure` says; once that is a kOnce kind, the room is endless.
// `fired` is set once a write met the end of the room (a room past all that
// is written never fails anything).
template <typename Write>
BOOL WriteWithinRoom(unsigned long long& room, WriteFailure failure, std::atomic<bool>& fired,
                     DWORD count, DWORD* done, Write write) {
  const DWORD fits = room < count ? static_cast<DWORD>(room) : count;
  DWORD wrote = 0;
  if (fits > 0 && !write(fits, &wrote)) {
    if (done != nullptr) *done = wrote;
    return FALSE;
  }
  room -= wrote;
  if (done != nullptr) *done = wrote;
  if (wrote == count) return TRUE;
  if (fits < count) fired = true;
  if (FailsOnce(failure)) room = ~0ull;
  if (ReportsDone(failure)) return TRUE;
  SetLastError(ERROR_DISK_FULL);
  return FALSE;
}

class ScopedWriteFailureAfter {
 public:
  // Where the writes are replaced: ZNFile's, or another write seam of the
  // same form (one class's own writes).
  using Seam = void (*)(ZnLib::ZNFile::WriteFunction write);

  explicit ScopedWriteFailureAfter(unsigned long long bytes,
                                   WriteFailure failure = WriteFailure::kDiskFull,
                                   Seam seam = &ZnLib::ZNFile::SetWriteFunctionForTesting)
      : seam_(seam) {
    Room() = bytes;
    Failure() = failure;
    Fired() = false;
    seam_(&WriteUpToRoom);
  }
  ~ScopedWriteFailureAfter() { seam_(nullptr); }

  // Whether a write met the end of the room: one that never did failed
  // nothing.
  bool HasFired() const { return Fired(); }

  ScopedWriteFailureAfter(const ScopedWriteFailureAfter&) = delete;
  ScopedWriteFailureAfter& operator=(const ScopedWriteFailureAfter&) = delete;

 private:
  Seam seam_;

  static unsigned long long& Room() {
    static unsigned long long room = 0;
    return room;
  }
  static WriteFailure& Failure() {
    static WriteFailure failure = WriteFailure::kDiskFull;
    return failure;
  }
  static std::atomic<bool>& Fired() {
    static std::atomic<bool> fired{false};
    return fired;
  }

  static BOOL WriteUpToRoom(HANDLE file, const void* data, DWORD count, DWORD* done) {
    return WriteWithinRoom(Room(), Failure(), Fired(), count, done, [&](DWORD fits, DWORD* wrote) {
      return WriteFile(file, data, fits, wrote, nullptr);
    });
  }
};

}  // namespace qvtest

#endif  // TESTING_FAILING_WRITES_H_
