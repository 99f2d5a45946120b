/*
 * Turns a whole file, or bytes already in memory, into one wide string. LoadContent looks at the
 * first two bytes to choose the encoding, seeks to where the text starts, reads it all and only
 * then converts. m_content and m_encoding receive their results at the very end, so a failed load
 * leaves the earlier text in place.
 */
#include "common/foundation/zn_text_reader.h"

#include <windows.h>

#include <vector>

#include "common/foundation/zn_file.h"
#include "common/foundation/zn_string_convert.h"

namespace ZnLib {

namespace {

// Joins low and high byte by hand: 2D 4E gives 0x4E2D. Halving the length drops an odd last byte,
// so 3 bytes give one character.
std::wstring WideFromBytes(const unsigned char* data, size_t length) {
  std::wstring text(length / 2, L'\0');
  for (size_t i = 0; i < text.size(); ++i) {
    text[i] = static_cast<wchar_t>(data[2 * i] | (data[2 * i + 1] << 8));
  }
  return text;
}

}  // namespace

ZNTextReader::ZNTextReader(ZNFile& file)
    : m_file(&file), m_encoding(kNone), m_ownsFile(false) {}

ZNTextReader::ZNTextReader(const std::wstring& path)
    : m_file(new ZNFile()), m_encoding(kNone), m_ownsFile(true) {
  (void)m_file->Create(path, FILE_GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL);
}

// A borrowed file is left open for its owner.
ZNTextReader::~ZNTextReader() {
  if (m_ownsFile) delete m_file;
}

bool ZNTextReader::LoadContent(bool utf8) {
  m_encoding = kNone;
  unsigned long long size = 0;
  if (m_file == nullptr || !m_file->IsOpen() || !m_file->GetSize(size)) return false;
  // The whole text is held in memory as one string; refuse what can't be.
  if (size > 0x7FFFFFFFull) return false;

  int encoding = utf8 ? kUtf8 : kAnsi;
  unsigned long long start = 0;
  if (size >= 2) {
    unsigned char mark[2] = {};
    DWORD got = 0;
    // A borrowed file may stand at any position, so the mark is looked for from the beginning.
    if (!m_file->SeekBeginOfFile() || !m_file->Read(mark, 2, got) || got != 2) return false;
    if (mark[0] == 0xFF && mark[1] == 0xFE) {
      encoding = kUtf16Le;
      start = 2;
    } else if (mark[0] == 0xFE && mark[1] == 0xFF) {
      return false;
    }
  }
  unsigned long long position = 0;
  // Reading the mark moved the position by two. This goes back to 0 when there was no mark, or to
  // 2 behind a UTF-16 one: a 6-byte file with FF FE leaves 4 bytes to read.
  if (!m_file->Seek(static_cast<long long>(start), FILE_BEGIN, position)) return false;
  const size_t length = static_cast<size_t>(size - start);
  // Reached by an empty file and by one holding nothing but its mark.
  if (length == 0) return false;
  std::vector<unsigned char> bytes(length);
  size_t done = 0;
  while (done < length) {
    DWORD got = 0;
    // One read may deliver less than asked, hence the loop. The size limit above keeps the cast to
    // DWORD, and the one to int below, from losing bits.
    if (!m_file->Read(bytes.data() + done, static_cast<DWORD>(length - done), got)) {
      // A read error part-way would pass a cut text off as the whole file.
      if (GetLastError() != ERROR_HANDLE_EOF) return false;
      break;
    }
    done += got;
  }
  // A file that shrank under us still loads what was there; nothing read fails.
  if (done == 0) return false;

  if (encoding == kUtf16Le) {
    // Uses the bytes really read, not the size asked for at the start.
    m_content = WideFromBytes(bytes.data(), done);
  } else {
    m_content = ZNStringConvert::MultiByteToUnicodeString(
        reinterpret_cast<const char*>(bytes.data()), static_cast<int>(done),
        encoding == kUtf8 ? CP_UTF8 : CP_ACP);
  }
  m_encoding = encoding;
  return true;
}

bool ZNTextReader::LoadContentFromFileBuffer(const ZNBuffer<unsigned char>& buffer,
                                             std::wstring& out) {
  const unsigned length = buffer.GetDataLength();
  const unsigned char* data = buffer.data();
  if (length >= 2 && data[0] == 0xFF && data[1] == 0xFE) {
    out = WideFromBytes(data + 2, length - 2);
    return true;
  }
  if (length >= 2) {
    // Only the first bytes are judged; a byte above 0x7E further on is still decoded by the code
    // page.
    if ((data[0] == 0xFE && data[1] == 0xFF) || data[0] == 0xEF || data[0] > 0x7E) return false;
  }
  // Empty input counts as success with an empty text here, while LoadContent fails on an empty
  // file.
  out = length == 0 ? std::wstring()
                    : ZNStringConvert::MultiByteToUnicodeString(
                          reinterpret_cast<const char*>(data), static_cast<int>(length), CP_ACP);
  return true;
}

}  // namespace ZnLib
