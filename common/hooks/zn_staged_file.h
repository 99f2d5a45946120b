#ifndef COMMON_HOOKS_ZN_STAGED_FILE_H_
#define COMMON_HOOKS_ZN_STAGED_FILE_H_

#include <cstddef>
#include <cstdio>
#include <string>

#include "common/foundation/zn_file.h"

namespace ZnLib {

// A file written beside `path` under a name of its own and put in place of
// `path` only once it is whole: a write that fails leaves whatever was at
// `path` as it was, the source itself when a conversion writes onto its own
// file. Nothing of it stays behind but a committed `path`. It guards against
// a failed or cut-short write, not against a crash between the replace and
// the disk (nothing is flushed to the disk first). Internal to Common.
//
// Written either as a C stream (Open, for writers that want a FILE*),
// through ZNFile (OpenForWrites and Write), or, started as a copy of a file
// (CopyFrom), by a writer that opens StagedPath itself and closes it before
// Commit; one of them only.
class StagedFile {
 public:
  explicit StagedFile(const std::wstring& path);
  ~StagedFile();
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;

  // The staged file, opened for writing; null when it cannot be created.
  FILE* Open();
  // The staged file, opened for Write; false when it cannot be created.
  bool OpenForWrites();
  // All `size` bytes to the file OpenForWrites opened; false on a short or
  // failed write, after which Commit refuses.
  bool Write(const void* data, size_t size);
  // The staged file as a copy of `source` (the path itself, for a change
  // made in place), with its attributes but read-only; false when
  // it cannot be copied.
  bool CopyFrom(const std::wstring& source);
  const std::wstring& StagedPath() const { return staged_; }
  // Closes the staged file and, when everything written to it arrived, puts
  // it in place of the path; false (and the path untouched) otherwise.
  bool Commit();

 private:
  std::wstring path_;
  std::wstring staged_;
  FILE* stream_ = nullptr;
  ZNFile file_;
  bool failed_ = false;
  bool copied_ = false;
};

}  // namespace ZnLib

#endif  // COMMON_HOOKS_ZN_STAGED_FILE_H_
