#ifndef TESTING_SCOPED_TEMP_DIR_H_
#define TESTING_SCOPED_TEMP_DIR_H_

#include <string>
#include <vector>

namespace qvtest {

// A fresh folder under the temporary folder, removed with everything in it
// when the object dies. Path() ends without a backslash.
class ScopedTempDir {
 public:
  ScopedTempDir();
  ~ScopedTempDir();
  ScopedTempDir(const ScopedTempDir&) = delete;
  ScopedTempDir& operator=(const ScopedTempDir&) = delete;

  const std::wstring& Path() const { return path_; }
  // Path() + L"\\" + name.
  std::wstring Join(const std::wstring& name) const;
  // Removes everything in the folder and keeps the folder: a search that
  // runs several seeds in one case starts each from an empty one.
  void Empty() const;

 private:
  std::wstring path_;
};

// Writes bytes to a file, replacing it; false when it can't be written.
bool WriteFileBytes(const std::wstring& path, const std::string& bytes);
// Reads a whole file; empty when it can't be read.
std::string ReadFileBytes(const std::wstring& path);
// The names in a folder, sorted, without "." and "..": what a test that
// must leave nothing behind compares.
std::vector<std::wstring> FileNames(const std::wstring& folder);

}  // namespace qvtest

#endif  // TESTING_SCOPED_TEMP_DIR_H_
