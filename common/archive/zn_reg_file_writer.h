#ifndef COMMON_ARCHIVE_ZN_REG_FILE_WRITER_H_
#define COMMON_ARCHIVE_ZN_REG_FILE_WRITER_H_

#include <memory>
#include <string>

#include "common/foundation/zn_buffer.h"
#include "common/foundation/zn_export.h"
#include "common/foundation/zn_reg_file_type.h"
#include "common/foundation/zn_reg_key.h"

namespace ZnLib {

class ZNFile;
class ZNTextWriter;

// Writes key trees as .reg text that regedit imports: "REGEDIT4" in the ANSI
// code page or version 5 text in UTF-16LE, into a file or a byte buffer. The
// header is written at construction. Names are escaped as values are
// (backslashes doubled, then quotes escaped).
class ZN_API ZNRegFileWriter {
 public:
  // Version 5 resets the buffer to FF FE; REGEDIT4 writes behind its data.
  ZNRegFileWriter(ZNBuffer<unsigned char>& buffer, ZNRegFileType type, const std::wstring& lineEnd);
  // Replaces the file; throws std::runtime_error when it cannot be created.
  ZNRegFileWriter(const std::wstring& path, ZNRegFileType type, const std::wstring& lineEnd);
  ~ZNRegFileWriter();
  ZNRegFileWriter(const ZNRegFileWriter&) = delete;
  ZNRegFileWriter& operator=(const ZNRegFileWriter&) = delete;

  void WriteHeader();
  // The key, its values and its sub keys; a value without a literal throws
  // std::invalid_argument.
  void WriteRegKey(const ZNRegKey& key);

 private:
  std::unique_ptr<ZNFile> file_;
  std::unique_ptr<ZNTextWriter> writer_;
  ZNRegFileType type_;
};

}  // namespace ZnLib

#endif  // COMMON_ARCHIVE_ZN_REG_FILE_WRITER_H_
