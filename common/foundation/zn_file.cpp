/*
 * Keeps one Win32 handle and passes each operation to the matching system call.
 * INVALID_HANDLE_VALUE is the closed state, and each operation tests for it before touching the
 * system. The position helpers all go through Seek, while reads and writes first look for a
 * process-wide test replacement.
 */
#include "common/foundation/zn_file.h"

#include <atomic>

namespace ZnLib {

namespace {

// Shared by all ZNFile objects in the process; null means the real system call.
std::atomic<ZNFile::ReadFunction> g_read_for_testing{nullptr};
std::atomic<ZNFile::WriteFunction> g_write_for_testing{nullptr};

}  // namespace

void ZNFile::SetReadFunctionForTesting(ReadFunction read) { g_read_for_testing = read; }

void ZNFile::SetWriteFunctionForTesting(WriteFunction write) { g_write_for_testing = write; }

ZNFile::ZNFile() : handle_(INVALID_HANDLE_VALUE) {}

ZNFile::~ZNFile() { Close(); }

bool ZNFile::Create(const std::wstring& path, DWORD desiredAccess, DWORD shareMode,
                    DWORD creationDisposition, DWORD flagsAndAttributes) {
  // The old handle is given up whatever CloseHandle answers, unlike in Close, which keeps it on
  // failure.
  if (IsOpen()) {
    CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
  }
  handle_ = CreateFileW(path.c_str(), desiredAccess, shareMode, nullptr, creationDisposition,
                        flagsAndAttributes, nullptr);
  return IsOpen();
}

bool ZNFile::Close() {
  if (!IsOpen()) return true;
  if (!CloseHandle(handle_)) return false;
  handle_ = INVALID_HANDLE_VALUE;
  return true;
}

bool ZNFile::IsOpen() const { return handle_ != INVALID_HANDLE_VALUE; }

HANDLE ZNFile::GetHandle() const { return handle_; }

bool ZNFile::Read(void* buffer, DWORD count, DWORD& bytesRead) {
  if (!buffer || !IsOpen()) return false;
  bytesRead = 0;
  DWORD done = 0;
  // Loaded once, so the null test and the call use the same pointer even if a test swaps it
  // meanwhile.
  const ReadFunction replaced = g_read_for_testing;
  const BOOL ok = replaced ? replaced(handle_, buffer, count, &done)
                           : ReadFile(handle_, buffer, count, &done, nullptr);
  bytesRead = done;
  if (!ok) return false;
  // ReadFile reports the end of a file as success with zero bytes. A request for zero bytes ends
  // here too.
  if (done == 0) {
    // Tells the end of the file apart from a failed read.
    SetLastError(ERROR_HANDLE_EOF);
    return false;
  }
  return true;
}

bool ZNFile::Write(const void* data, DWORD count, DWORD& bytesWritten) {
  if (!data || !IsOpen()) return false;
  DWORD done = 0;
  const WriteFunction replaced = g_write_for_testing;
  const BOOL ok = replaced ? replaced(handle_, data, count, &done)
                           : WriteFile(handle_, data, count, &done, nullptr);
  // Set before the result is judged, so a caller learns how much of a failed write went through.
  bytesWritten = done;
  return ok && done == count;
}

bool ZNFile::Seek(long long distance, DWORD moveMethod, unsigned long long& newPosition) const {
  if (!IsOpen()) return false;
  LARGE_INTEGER move;
  move.QuadPart = distance;
  LARGE_INTEGER result;
  if (!SetFilePointerEx(handle_, move, &result, moveMethod)) return false;
  // Written only on success; a failed seek leaves the caller's value alone.
  newPosition = static_cast<unsigned long long>(result.QuadPart);
  return true;
}

bool ZNFile::SeekBeginOfFile() {
  unsigned long long position = 0;
  return Seek(0, FILE_BEGIN, position);
}

bool ZNFile::SeekEndOfFile(unsigned long long& newPosition) {
  return Seek(0, FILE_END, newPosition);
}

bool ZNFile::GetPosition(unsigned long long& position) const {
  // Moving by zero from the current place reports the position without changing it.
  return Seek(0, FILE_CURRENT, position);
}

bool ZNFile::GetSize(unsigned long long& size) const {
  if (!IsOpen()) return false;
  LARGE_INTEGER result;
  if (!GetFileSizeEx(handle_, &result)) return false;
  size = static_cast<unsigned long long>(result.QuadPart);
  return true;
}

// The leading :: is needed because the member of the same name hides the Win32 function.
bool ZNFile::SetEndOfFile() { return IsOpen() && ::SetEndOfFile(handle_) != FALSE; }

bool ZNFile::SetLength(unsigned long long length) {
  unsigned long long position = 0;
  // For a 100-byte file and a length of 50, the pointer goes to 150 and the end is then set there.
  if (!Seek(static_cast<long long>(length), FILE_END, position)) return false;
  return SetEndOfFile();
}

bool ZNFile::GetTime(FILETIME* creation, FILETIME* lastAccess, FILETIME* lastWrite) const {
  return IsOpen() && GetFileTime(handle_, creation, lastAccess, lastWrite) != FALSE;
}

bool ZNFile::SetTime(FILETIME creation, FILETIME lastAccess, FILETIME lastWrite) {
  return IsOpen() && SetFileTime(handle_, &creation, &lastAccess, &lastWrite) != FALSE;
}

}  // namespace ZnLib
