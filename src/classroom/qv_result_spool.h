#ifndef SRC_CLASSROOM_QV_RESULT_SPOOL_H_
#define SRC_CLASSROOM_QV_RESULT_SPOOL_H_

#include <string>
#include <vector>

namespace ZnLib {

// The results that the local server told a student it received, kept on
// disk until they are forwarded: one file per result text in a folder of
// its own, named by the text's MD5 digest. Keep returns only once the file
// is written through and in place, so a result that was answered "received"
// survives a crash of the client before the main window stores it in the
// database. Not a substitute for the database: the reload folds what is
// here into it.
//
// A file is written whole under a temporary name and then moved into place,
// so a crash leaves either the whole text or none; leftovers of an
// interrupted write are ignored and removed by ReadAll.
class QVResultSpool {
 public:
  QVResultSpool() = default;
  QVResultSpool(const QVResultSpool&) = delete;
  QVResultSpool& operator=(const QVResultSpool&) = delete;

  // The folder; created by the first Keep.
  void SetFolder(const std::wstring& folder);

  // True once the text is durably on disk.
  [[nodiscard]] bool Keep(const std::wstring& text);
  // Removes the text's file; nothing when there is none.
  void Forget(const std::wstring& text);
  // Every kept text, in no particular order.
  std::vector<std::wstring> ReadAll();

 private:
  std::wstring PathOf(const std::wstring& text) const;

  std::wstring folder_;
};

}  // namespace ZnLib

#endif  // SRC_CLASSROOM_QV_RESULT_SPOOL_H_
