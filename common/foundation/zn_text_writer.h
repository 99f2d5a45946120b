#ifndef COMMON_FOUNDATION_ZN_TEXT_WRITER_H_
#define COMMON_FOUNDATION_ZN_TEXT_WRITER_H_

#include <string>

#include "common/foundation/zn_buffer.h"
#include "common/foundation/zn_export.h"

namespace ZnLib {

class ZNFile;

// Writes wide strings line by line, as UTF-16LE behind a byte-order mark or
// as ANSI text without one, to a ZNFile or a growing byte buffer. Neither
// target is owned. A short file write throws std::runtime_error; a buffer
// never fails.
class ZN_API ZNTextWriter {
 public:
  // With `wide` the buffer is reset to exactly FF FE; without it writing
  // continues behind its current data.
  ZNTextWriter(ZNBuffer<unsigned char>& buffer, bool wide, const std::wstring& lineEnd);
  // With `wide` writes FF FE at the file's current position.
  ZNTextWriter(ZNFile& file, bool wide, const std::wstring& lineEnd);

  ZNTextWriter(const ZNTextWriter&) = delete;
  ZNTextWriter& operator=(const ZNTextWriter&) = delete;

  void WriteString(const std::wstring& text, bool appendLineEnd);
  void WriteLineEnd();

 private:
  void WriteBytes(const void* data, size_t count);
  void WriteText(const std::wstring& text);

  ZNFile* m_file;
  bool m_wide;
  std::wstring m_lineEnd;
  bool m_toBuffer;
  ZNBuffer<unsigned char>* m_buffer;
};

}  // namespace ZnLib

#endif  // COMMON_FOUNDATION_ZN_TEXT_WRITER_H_
