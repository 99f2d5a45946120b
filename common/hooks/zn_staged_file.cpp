/*
 * Fills a file under a temporary name in the target's own folder and renames it over the target as
 * the last step. The three ways of filling it exclude one another: stream_, file_ and copied_
 * record which was begun, and Commit closes accordingly. A successful Commit clears staged_, while
 * the destructor takes a non-empty staged_ as something still to delete.
 */
#include "common/hooks/zn_staged_file.h"

#include <windows.h>

#include <atomic>

namespace ZnLib {

namespace {

// In process 1234 the first name for "a.txt" is "a.txt.1234-0.part". The process id separates
// processes, the atomic counter threads and objects.
std::wstring NameBeside(const std::wstring& path) {
  static std::atomic<unsigned> serial{0};
  return path + L"." + std::to_wstring(GetCurrentProcessId()) + L"-" +
         std::to_wstring(serial.fetch_add(1)) + L".part";
}

}  // namespace

StagedFile::StagedFile(const std::wstring& path) : path_(path), staged_(NameBeside(path)) {}

StagedFile::~StagedFile() {
  // Both handles are closed first, as Windows refuses to delete a file held open without delete
  // sharing.
  if (stream_ != nullptr) std::fclose(stream_);
  file_.Close();
  if (!staged_.empty()) DeleteFileW(staged_.c_str());
}

FILE* StagedFile::Open() {
  if (stream_ == nullptr && !file_.IsOpen() && !path_.empty()) {
    stream_ = _wfopen(staged_.c_str(), L"wb");
  }
  return stream_;
}

bool StagedFile::OpenForWrites() {
  if (file_.IsOpen()) return true;
  return stream_ == nullptr && !path_.empty() &&
         file_.Create(staged_, GENERIC_WRITE, FILE_SHARE_READ, CREATE_ALWAYS,
                      FILE_ATTRIBUTE_NORMAL);
}

bool StagedFile::CopyFrom(const std::wstring& source) {
  if (stream_ != nullptr || file_.IsOpen() || copied_ || path_.empty()) return false;
  // A file already under the staged name is not this one's to delete or
  // write over (the destructor deletes the staged name): the next name.
  while (!CopyFileW(source.c_str(), staged_.c_str(), TRUE)) {
    const DWORD error = GetLastError();
    if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) return false;
    staged_ = NameBeside(path_);
  }
  const DWORD attributes = GetFileAttributesW(staged_.c_str());
  // A read-only copy could not be opened for writing. If that was its sole attribute, 0 remains
  // and FILE_ATTRIBUTE_NORMAL is set instead.
  const DWORD writable = attributes & ~FILE_ATTRIBUTE_READONLY;
  copied_ = attributes != INVALID_FILE_ATTRIBUTES &&
            SetFileAttributesW(staged_.c_str(), writable != 0 ? writable : FILE_ATTRIBUTE_NORMAL);
  return copied_;
}

bool StagedFile::Write(const void* data, size_t size) {
  const char* bytes = static_cast<const char*>(data);
  while (!failed_ && size > 0) {
    // A DWORD cannot hold every size_t, so 2.5 GiB goes out as 1, 1 and 0.5 GiB.
    const DWORD want = size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size);
    DWORD wrote = 0;
    failed_ = !file_.Write(bytes, want, wrote) || wrote != want;
    bytes += wrote;
    size -= wrote;
  }
  return !failed_;
}

bool StagedFile::Commit() {
  bool written = false;
  if (stream_ != nullptr) {
    written = !std::ferror(stream_);
    // fclose writes out what is still buffered, so it can fail after a clean ferror.
    written = std::fclose(stream_) == 0 && written;
    stream_ = nullptr;
  } else if (file_.IsOpen()) {
    written = !failed_;
    written = file_.Close() && written;
  } else if (copied_) {
    written = true;
  } else {
    return false;
  }
  if (!written || !MoveFileExW(staged_.c_str(), path_.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    return false;
  }
  staged_.clear();
  return true;
}

}  // namespace ZnLib
