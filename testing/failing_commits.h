#ifndef TESTING_FAILING_COMMITS_H_
#define TESTING_FAILING_COMMITS_H_

// Makes the last steps of a staged write fail for targets under one folder:
// the flush of the staged file to the disk (ERROR_DISK_FULL, a disk that
// fills while it writes back) or the move that puts it in place
// (ERROR_SHARING_VIOLATION, a target another program holds open), that of
// ZNStagedFile::Commit and of the writers that put their own staged files in
// place through ZNStagedFile::MoveIntoPlace. Writers that check every write
// themselves (libjpeg's stdio destination, say) never reach a commit after a
// write failure, so this is how a search reaches a commit that fails. The
// first `after` moves under the folder go through, for a writer that puts
// several files in place together. Files elsewhere commit as ever.
// Header-only so that any test program can use it; one at a time per
// process.

#include <windows.h>

#include <atomic>
#include <cwchar>
#include <string>

#include "common/foundation/zn_staged_file.h"

namespace qvtest {

class ScopedCommitFailureUnder {
 public:
  enum class Step { kFlush, kMove };

  ScopedCommitFailureUnder(const std::wstring& folder, Step step, unsigned after = 0) {
    State& state = Current();
    state.folder = FullPath(folder);
    state.finalFolder.clear();
    state.passing = after;
    state.fired = false;
    const HANDLE handle =
        CreateFileW(folder.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle != INVALID_HANDLE_VALUE) {
      state.finalFolder = FinalPath(handle);
      CloseHandle(handle);
    }
    if (step == Step::kFlush) {
      ZnLib::ZNStagedFile::SetFlushFunctionForTesting(&Flush);
    } else {
      ZnLib::ZNStagedFile::SetMoveFunctionForTesting(&Move);
    }
  }
  ~ScopedCommitFailureUnder() {
    ZnLib::ZNStagedFile::SetFlushFunctionForTesting(nullptr);
    ZnLib::ZNStagedFile::SetMoveFunctionForTesting(nullptr);
  }
  // Whether a flush or a move under the folder was failed: a writer that
  // puts fewer files in place than the moves let through meets none.
  bool HasFired() const { return Current().fired; }

  ScopedCommitFailureUnder(const ScopedCommitFailureUnder&) = delete;
  ScopedCommitFailureUnder& operator=(const ScopedCommitFailureUnder&) = delete;

 private:
  struct State {
    std::wstring folder;       // as GetFullPathNameW gives it
    std::wstring finalFolder;  // as an open handle names it
    unsigned passing = 0;      // moves under the folder still to go through
    std::atomic<bool> fired{false};
  };
  static State& Current() {
    static State state;
    return state;
  }
  static std::wstring FullPath(const std::wstring& path) {
    wchar_t full[1024];
    const DWORD length = GetFullPathNameW(path.c_str(), 1024, full, nullptr);
    return length == 0 || length >= 1024 ? path : std::wstring(full, length);
  }
  // The file's full path without the "\\?\" prefix; empty when unknown.
  static std::wstring FinalPath(HANDLE file) {
    wchar_t name[1024];
    const DWORD length =
        GetFinalPathNameByHandleW(file, name, 1024, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length == 0 || length >= 1024) return std::wstring();
    const wchar_t* start = wcsncmp(name, L"\\\\?\\", 4) == 0 ? name + 4 : name;
    return start;
  }
  static bool Under(const std::wstring& path, const std::wstring& folder) {
    return !folder.empty() && path.size() > folder.size() &&
           _wcsnicmp(path.c_str(), folder.c_str(), folder.size()) == 0 &&
           (path[folder.size()] == L'\\' || path[folder.size()] == L'/');
  }

  static BOOL WINAPI Flush(HANDLE file) {
    if (!Under(FinalPath(file), Current().finalFolder)) return FlushFileBuffers(file);
    Current().fired = true;
    SetLastError(ERROR_DISK_FULL);
    return FALSE;
  }
  static BOOL WINAPI Move(LPCWSTR from, LPCWSTR to, DWORD flags) {
    State& state = Current();
    if (!Under(FullPath(to), state.folder)) return MoveFileExW(from, to, flags);
    if (state.passing != 0) {
      --state.passing;
      return MoveFileExW(from, to, flags);
    }
    state.fired = true;
    SetLastError(ERROR_SHARING_VIOLATION);
    return FALSE;
  }
};

}  // namespace qvtest

#endif  // TESTING_FAILING_COMMITS_H_
