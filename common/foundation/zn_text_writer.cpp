/*
 * Turns wide strings into bytes and appends them to a file or a memory buffer. The writer keeps a
 * bare pointer to its target, which must therefore outlive it. The constructor fixes target,
 * encoding and line end, and in wide mode puts the byte-order mark down first. Text and line ends
 * then both pass through WriteText, which encodes them, and WriteBytes, which delivers the bytes
 * or throws std::runtime_error.
 */
#include "common/foundation/zn_text_writer.h"

#include <windows.h>

#include <cstring>
#include <stdexcept>

#include "common/foundation/zn_file.h"
#include "common/foundation/zn_string_convert.h"

namespace ZnLib {

namespace {

// The messages are kept in the GBK code page: callers show or log them as is.
const char kBomWriteFailed[] = "\xD0\xB4\xC8\xEB" "Unicode" "\xCD\xB7\xB2\xBF\xB3\xF6\xB4\xED";
const char kWriteFailed[] = "\xD0\xB4\xC8\xEB\xCE\xC4\xBC\xFE\xB3\xF6\xB4\xED";

const unsigned char kBom[2] = {0xFF, 0xFE};

}  // namespace

ZNTextWriter::ZNTextWriter(ZNBuffer<unsigned char>& buffer, bool wide,
                           const std::wstring& lineEnd)
    : m_file(nullptr), m_wide(wide), m_lineEnd(lineEnd), m_toBuffer(true), m_buffer(&buffer) {
  if (m_wide) {
    m_buffer->SetDataLength(0);
    m_buffer->SetCapacity(2);
    std::memcpy(m_buffer->data(), kBom, 2);
    m_buffer->SetDataLength(2);
  }
}

ZNTextWriter::ZNTextWriter(ZNFile& file, bool wide, const std::wstring& lineEnd)
    : m_file(&file), m_wide(wide), m_lineEnd(lineEnd), m_toBuffer(false), m_buffer(nullptr) {
  if (m_wide) {
    DWORD written = 0;
    if (!m_file->Write(kBom, 2, written) || written != 2) {
      throw std::runtime_error(kBomWriteFailed);
    }
  }
}

void ZNTextWriter::WriteString(const std::wstring& text, bool appendLineEnd) {
  // Two separate writes: if the one for the line end throws, the text is already in the target.
  WriteText(text);
  if (appendLineEnd) WriteText(m_lineEnd);
}

void ZNTextWriter::WriteLineEnd() { WriteText(m_lineEnd); }

void ZNTextWriter::WriteText(const std::wstring& text) {
  if (m_wide) {
    // Little-endian bytes whatever the host, so the file matches its mark.
    std::string bytes(text.size() * 2, '\0');
    for (size_t i = 0; i < text.size(); ++i) {
      bytes[2 * i] = static_cast<char>(text[i] & 0xFF);
      bytes[2 * i + 1] = static_cast<char>((text[i] >> 8) & 0xFF);
    }
    WriteBytes(bytes.data(), bytes.size());
  } else {
    const std::string bytes = ZNStringConvert::UnicodeStringToMultiByte(text, CP_ACP);
    WriteBytes(bytes.data(), bytes.size());
  }
}

void ZNTextWriter::WriteBytes(const void* data, size_t count) {
  if (count > 0x7FFFFFFFu) throw std::runtime_error(kWriteFailed);
  if (!m_toBuffer) {
    DWORD written = 0;
    // An empty string or line end never reaches the file.
    if (count == 0) return;
    if (!m_file->Write(data, static_cast<DWORD>(count), written) || written != count) {
      throw std::runtime_error(kWriteFailed);
    }
    return;
  }
  const unsigned length = m_buffer->GetDataLength();
  const unsigned long long needed = static_cast<unsigned long long>(length) + count;
  // The limit leaves room for the growth below: 0x7FFFFFFF * 3 / 2 still fits a 32-bit unsigned.
  if (needed > 0xFFFFFFFFull / 2) throw std::runtime_error(kWriteFailed);
  // Growing by half keeps many small writes from reallocating each time. After the mark the
  // capacity is 2: writing "ab" needs 6 bytes and asks for 9, and a CR LF behind it needs 10 and
  // asks for 15.
  if (needed >= m_buffer->GetCapacity()) {
    m_buffer->SetCapacity(static_cast<unsigned>(needed * 3 / 2));
  }
  if (count != 0) std::memcpy(m_buffer->data() + length, data, count);
  m_buffer->SetDataLength(static_cast<unsigned>(needed));
}

}  // namespace ZnLib
