#ifndef COMMON_FOUNDATION_ZN_STAGED_FILE_H_
#define COMMON_FOUNDATION_ZN_STAGED_FILE_H_

#include <windows.h>

#include <cstddef>
#include <cstdio>
#include <string>

#include "common/foundation/zn_export.h"
#include "common/foundation/zn_file.h"

namespace ZnLib {

// A file written beside `path` under a side name, flushed to the disk, and
// put in place of `path` only once whole: a write that fails leaves whatever
// was at `path` as it was (the source itself, when a change is made to a copy
// of its own file), and the side file is removed. Nothing of it stays behind
// but a committed `path`. A file already under the side name that this
// object did not create is never written over or deleted (Name::kShared says
// which such file counts as a writer's leftover). It guards against a failed
// or cut-short write; its bytes are flushed to the disk before the move (a
// flush that fails fails the commit), so that a crash after the move does
// not find the target's name over bytes never written. Whether the move
// itself outlives a crash is the file system's affair, and nothing of what
// the writer wrote is checked.
//
// Written in one of five ways, one only:
//  - Open: a C stream;
//  - OpenForWrites and Write: through ZNFile;
//  - CopyFrom: started as a copy of a file, changed by a writer that opens
//    StagedPath itself and closes it before Commit;
//  - CreateEmpty: created empty and let go, for a writer that opens
//    StagedPath itself (one that wants it to itself) and closes it before
//    Commit;
//  - Reserve: created empty and held open, shared for reading and writing
//    but not for deleting, for a writer that opens StagedPath itself (a
//    database engine) while it is held.
//
// A failed Commit leaves the Windows error of the step that failed for
// GetLastError, past the cleanup after it.
class ZN_API ZNStagedFile {
 public:
  enum class Name {
    // "<path>.<process>-<n><suffix>", n counting on while a file is there:
    // every writer gets a name of its own, and a file already under one is
    // someone else's.
    kOwn,
    // "<path><suffix>", the one name of every writer of `path`, so that two
    // at once exclude each other: a file under it that a writer holds open
    // (not shared for deleting) fails this one and is left alone; one that
    // nobody holds was left by a writer that ended without cleaning up, and
    // is replaced. That holds only where every writer of `path` holds its
    // side file until Commit (Open, OpenForWrites, Reserve): a writer by
    // name (CopyFrom, CreateEmpty) leaves it unheld between its steps, where
    // another would take it for a leftover.
    kShared,
  };

  explicit ZNStagedFile(const std::wstring& path, Name name = Name::kOwn,
                        const std::wstring& suffix = L".part");
  // Removes a side file not committed.
  ~ZNStagedFile();
  ZNStagedFile(const ZNStagedFile&) = delete;
  ZNStagedFile& operator=(const ZNStagedFile&) = delete;

  // The staged file, opened for writing; null when it cannot be created.
  FILE* Open();
  // The staged file, opened for Write; false when it cannot be created.
  [[nodiscard]] bool OpenForWrites();
  // All `size` bytes to the file OpenForWrites opened; false on a short or
  // failed write, after which Commit refuses.
  [[nodiscard]] bool Write(const void* data, size_t size);
  // The staged file as a copy of `source` (the path itself, for a change
  // made in place), with its attributes but read-only; false when it cannot
  // be copied. Its commit replaces a read-only `path` and gives the result
  // the source's attributes back, read-only included: a change made in
  // place keeps the file's marks.
  [[nodiscard]] bool CopyFrom(const std::wstring& source);
  // The staged file created empty and closed; false when it cannot be
  // created.
  [[nodiscard]] bool CreateEmpty();
  // The staged file created empty and held until Commit or Discard; false
  // when it cannot be created.
  [[nodiscard]] bool Reserve();
  // Empty once committed or discarded.
  const std::wstring& StagedPath() const { return staged_; }

  // Closes the staged file and, when everything written to it arrived and
  // reached the disk, puts it in place of `path`: over a file there when
  // `replace`, and only where none is otherwise. False, with `path` as it
  // was and the side file removed, in every other case.
  [[nodiscard]] bool Commit(bool replace = true);
  // Closes and removes the side file now rather than at destruction, for a
  // caller that must be clean before it reports the failure.
  void Discard();

  // Replaces FlushFileBuffers for every commit in the process (null
  // restores it), so tests can fail the flush, as a disk that runs out
  // while writing back does.
  using FlushFunction = BOOL(WINAPI*)(HANDLE file);
  static void SetFlushFunctionForTesting(FlushFunction flush);
  // Replaces MoveFileExW, the step that puts the staged file in place, for
  // every commit in the process (null restores it), so tests can fail it,
  // as a target held open by another program does.
  using MoveFunction = BOOL(WINAPI*)(LPCWSTR from, LPCWSTR to, DWORD flags);
  static void SetMoveFunctionForTesting(MoveFunction move);
  // MoveFileExW through the function set above: for writers that stage
  // files of their own (several, put in place together) and want the same
  // step to fail under test. The Windows error is left for GetLastError.
  static bool MoveIntoPlace(const std::wstring& from, const std::wstring& to, DWORD flags);

 private:
  // Creates the side file through `create`, which returns false with the
  // Windows error when a file is there, following the naming rule.
  template <typename Create>
  bool Take(Create create);
  bool Started() const;

  std::wstring path_;
  Name name_;
  std::wstring suffix_;
  std::wstring staged_;
  FILE* stream_ = nullptr;
  ZNFile file_;
  HANDLE held_ = INVALID_HANDLE_VALUE;
  bool failed_ = false;
  bool copied_ = false;
  // Whether a writer of its own writes staged_ by its name (CopyFrom or
  // CreateEmpty).
  bool byName_ = false;
  // Whether staged_ is a file this object created, and so its to remove.
  bool created_ = false;
  DWORD sourceAttributes_ = INVALID_FILE_ATTRIBUTES;
};

}  // namespace ZnLib

#endif  // COMMON_FOUNDATION_ZN_STAGED_FILE_H_
