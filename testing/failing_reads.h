#ifndef TESTING_FAILING_READS_H_
#define TESTING_FAILING_READS_H_

// Makes reads through ZNFile fail part-way through a file, as a bad sector or a
// dropped network share would. Header-only so that any test program can use it.
//
// While a ScopedReadFailureAt lives, a read that would cross `offset` stops
// short there, and a read that starts at or past it fails with
// ERROR_READ_FAULT. Reads before `offset` are real. One at a time per process.

#include <windows.h>

#include <atomic>

#include "common/foundation/zn_file.h"

namespace qvtest {

// The file's size as the disk has it; 0 when unknown.
inline unsigned long long RealSize(HANDLE file) {
  LARGE_INTEGER size = {};
  return GetFileSizeEx(file, &size) ? static_cast<unsigned long long>(size.QuadPart) : 0;
}

class ScopedReadFailureAt {
 public:
  explicit ScopedReadFailureAt(unsigned long long offset) {
    Offset() = offset;
    Fired() = false;
    ZnLib::ZNFile::SetReadFunctionForTesting(&ReadUpToOffset);
  }
  ~ScopedReadFailureAt() { ZnLib::ZNFile::SetReadFunctionForTesting(nullptr); }

  // Whether a read failed at or past the offset, or was cut short of bytes
  // the file holds.
  bool HasFired() const { return Fired(); }

  ScopedReadFailureAt(const ScopedReadFailureAt&) = delete;
  ScopedReadFailureAt& operator=(const ScopedReadFailureAt&) = delete;

 private:
  static unsigned long long& Offset() {
    static unsigned long long offset = 0;
    return offset;
  }
  static std::atomic<bool>& Fired() {
    static std::atomic<bool> fired{false};
    return fired;
  }

  static BOOL ReadUpToOffset(HANDLE file, void* buffer, DWORD count, DWORD* done) {
    *done = 0;
    LARGE_INTEGER zero = {};
    LARGE_INTEGER position = {};
    if (!SetFilePointerEx(file, zero, &position, FILE_CURRENT)) return FALSE;
    const unsigned long long at = static_cast<unsigned long long>(position.QuadPart);
    if (at >= Offset()) {
      Fired() = true;
      SetLastError(ERROR_READ_FAULT);
      return FALSE;
    }
    const unsigned long long room = Offset() - at;
    if (room < count) {
      if (Offset() < RealSize(file)) Fired() = true;
      count = static_cast<DWORD>(room);
    }
    return ReadFile(file, buffer, count, done, nullptr);
  }
};

// While a ScopedFileEndAt lives, the file seems to end at `offset` for reads
// through ZNFile, as when another writer cut it short after its size was
// taken: a read that would cross it stops short there, and one that starts
// at or past it succeeds with 0 bytes. One at a time per process.
class ScopedFileEndAt {
 public:
  explicit ScopedFileEndAt(unsigned long long offset) {
    Offset() = offset;
    Fired() = false;
    ZnLib::ZNFile::SetReadFunctionForTesting(&ReadUpToEnd);
  }
  ~ScopedFileEndAt() { ZnLib::ZNFile::SetReadFunctionForTesting(nullptr); }

  // Whether a read was given less than the file holds.
  bool HasFired() const { return Fired(); }

  ScopedFileEndAt(const ScopedFileEndAt&) = delete;
  ScopedFileEndAt& operator=(const ScopedFileEndAt&) = delete;

 private:
  static unsigned long long& Offset() {
    static unsigned long long offset = 0;
    return offset;
  }
  static std::atomic<bool>& Fired() {
    static std::atomic<bool> fired{false};
    return fired;
  }

  static BOOL ReadUpToEnd(HANDLE file, void* buffer, DWORD count, DWORD* done) {
    *done = 0;
    LARGE_INTEGER zero = {};
    LARGE_INTEGER position = {};
    if (!SetFilePointerEx(file, zero, &position, FILE_CURRENT)) return FALSE;
    const unsigned long long at = static_cast<unsigned long long>(position.QuadPart);
    // Only a read the real end would have given more is cut by the seeming
    // one.
    if (at + count > Offset() && Offset() < RealSize(file)) Fired() = true;
    if (at >= Offset()) return TRUE;
    const unsigned long long room = Offset() - at;
    if (room < count) count = static_cast<DWORD>(room);
    return ReadFile(file, buffer, count, done, nullptr);
  }
};

}  // namespace qvtest

#endif  // TESTING_FAILING_READS_H_
