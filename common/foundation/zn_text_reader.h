#ifndef COMMON_FOUNDATION_ZN_TEXT_READER_H_
#define COMMON_FOUNDATION_ZN_TEXT_READER_H_

#include <string>

#include "common/foundation/zn_buffer.h"
#include "common/foundation/zn_export.h"

namespace ZnLib {

class ZNFile;

// Loads a whole text file (UTF-16LE with byte-order mark, UTF-8 or the ANSI
// code page) into one wide string. A reader made from a path owns the file
// it opens; one made from a ZNFile only borrows it.
class ZN_API ZNTextReader {
 public:
  // `file` must be open for reading and outlive the reader.
  explicit ZNTextReader(ZNFile& file);
  // A failed open shows only as LoadContent returning false.
  explicit ZNTextReader(const std::wstring& path);
  ~ZNTextReader();

  ZNTextReader(const ZNTextReader&) = delete;
  ZNTextReader& operator=(const ZNTextReader&) = delete;

  // FF FE selects UTF-16LE (mark dropped); a big-endian mark fails; anything
  // else is UTF-8 when `utf8`, else ANSI (a UTF-8 mark stays as U+FEFF).
  // False, content untouched, for a closed, unreadable or empty file, and
  // for a read that fails part-way.
  bool LoadContent(bool utf8);
  const std::wstring& GetFileContent() const { return m_content; }

  // For bytes already in memory: UTF-16LE with its mark, or ANSI text whose
  // first byte is 7-bit. A big-endian or UTF-8 mark, or a first byte above
  // 0x7E, gives false with `out` untouched.
  static bool LoadContentFromFileBuffer(const ZNBuffer<unsigned char>& buffer, std::wstring& out);

 private:
  enum Encoding { kNone = 0, kAnsi = 1, kUtf8 = 2, kUtf16Le = 4 };

  ZNFile* m_file;
  int m_encoding;
  std::wstring m_content;
  bool m_ownsFile;
};

}  // namespace ZnLib

#endif  // COMMON_FOUNDATION_ZN_TEXT_READER_H_
