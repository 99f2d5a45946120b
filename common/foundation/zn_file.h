#ifndef COMMON_FOUNDATION_ZN_FILE_H_
#define COMMON_FOUNDATION_ZN_FILE_H_

#include <windows.h>

#include <string>

#include "common/foundation/zn_export.h"

namespace ZnLib {

// Owner of one Win32 file handle: every file the library and the programs read
// or write goes through it. Thin on purpose: no buffering, no locking, no text
// handling, and each call does exactly one transfer (callers loop for large
// data). Every outcome is a bool; the Windows error is left for GetLastError
// right after the failing call. Nothing throws.
//
// Every operation on a closed object returns false (Close returns true).
class ZN_API ZNFile {
 public:
  ZNFile();
  // Closes a held handle.
  ~ZNFile();

  ZNFile(const ZNFile&) = delete;
  ZNFile& operator=(const ZNFile&) = delete;

  // CreateFileW with no security attributes and no template. A file held
  // before is closed first, so a failed Create leaves the object closed.
  [[nodiscard]] bool Create(const std::wstring& path, DWORD desiredAccess, DWORD shareMode,
                            DWORD creationDisposition, DWORD flagsAndAttributes);
  // True when nothing was open or CloseHandle succeeded; on failure the handle
  // stays held.
  bool Close();
  bool IsOpen() const;
  // INVALID_HANDLE_VALUE while nothing is open.
  HANDLE GetHandle() const;

  // One ReadFile. True only when at least one byte came, so the end of the
  // file gives false with `bytesRead` 0 and GetLastError ERROR_HANDLE_EOF;
  // any other error is a failed read. A null buffer or a closed file give
  // false and leave `bytesRead` untouched.
  [[nodiscard]] bool Read(void* buffer, DWORD count, DWORD& bytesRead);

  // Replaces ReadFile for every ZNFile::Read in the process (null restores
  // it), so tests can fail a read part-way through a file: no file system
  // state available everywhere makes a real read fail there.
  using ReadFunction = BOOL (*)(HANDLE file, void* buffer, DWORD count, DWORD* done);
  static void SetReadFunctionForTesting(ReadFunction read);
  // One WriteFile. True only when every byte was written; a short write gives
  // false with the written count reported.
  [[nodiscard]] bool Write(const void* data, DWORD count, DWORD& bytesWritten);

  // Replaces WriteFile for every ZNFile::Write in the process (null restores
  // it), so tests can fail a write part-way, as a full disk does.
  using WriteFunction = BOOL (*)(HANDLE file, const void* data, DWORD count, DWORD* done);
  static void SetWriteFunctionForTesting(WriteFunction write);

  // `moveMethod` is FILE_BEGIN, FILE_CURRENT or FILE_END.
  bool Seek(long long distance, DWORD moveMethod, unsigned long long& newPosition) const;
  bool SeekBeginOfFile();
  // The new position is the file size.
  bool SeekEndOfFile(unsigned long long& newPosition);
  bool GetPosition(unsigned long long& position) const;
  bool GetSize(unsigned long long& size) const;
  // The current position becomes the end of the file (truncates or extends).
  bool SetEndOfFile();
  // Grows the file by `length` bytes: the end is set `length` bytes beyond the
  // current end (not at offset `length`), and the pointer stays there.
  bool SetLength(unsigned long long length);

  // Any of the pointers may be null.
  bool GetTime(FILETIME* creation, FILETIME* lastAccess, FILETIME* lastWrite) const;
  bool SetTime(FILETIME creation, FILETIME lastAccess, FILETIME lastWrite);

 private:
  HANDLE handle_;
};

}  // namespace ZnLib

#endif  // COMMON_FOUNDATION_ZN_FILE_H_
