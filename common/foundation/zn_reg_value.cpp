/*
 * Holds one registry value and converts it between the registry's bytes, the literal behind the
 * equals sign in .reg text, and a record form for storage elsewhere. The type decides which field
 * carries the data: text, list, 32-bit or 64-bit number, or raw bytes for the rest. Reading fills
 * that field and writing builds the output from it, so the type must be right before bytes are
 * parsed. Bytes that the typed field could not reproduce are kept beside it as an exact copy,
 * which wins when the value is turned back into bytes until a setter or a new parse clears it.
 */
#include "common/foundation/zn_reg_value.h"

#include <windows.h>

#include <cstring>
#include <cwctype>
#include <utility>

#include "common/foundation/zn_string_token.h"
#include "common/foundation/zn_string_utils.h"
#include "common/system/zn_environment_variable.h"

namespace ZnLib {

namespace {

// Sizes below are computed as two bytes per character, and characters are copied to and from
// registry data as they are.
static_assert(sizeof(wchar_t) == 2, "registry texts are UTF-16");

// Grows the buffer but does not shrink it, so the data length and not the capacity tells how much
// is valid. With size 0 the pointer is not touched and may be null.
void AssignBytes(ZNBuffer<unsigned char>& buffer, const void* data, unsigned size) {
  if (buffer.GetCapacity() < size) buffer.SetCapacity(size);
  if (size != 0) std::memcpy(buffer.data(), data, size);
  buffer.SetDataLength(size);
}

// Registry text data, NUL terminated or not; an odd last byte is ignored.
std::wstring TextFromBytes(const unsigned char* data, unsigned size) {
  // Copied with memcpy because the bytes need not be aligned for wchar_t. All zeros at the end go,
  // zeros inside stay: 41 00 00 00 gives "A".
  std::wstring text(size / 2, L'\0');
  if (!text.empty()) std::memcpy(&text[0], data, text.size() * 2);
  while (!text.empty() && text.back() == L'\0') text.pop_back();
  return text;
}

// A list whose last string lacks its NUL keeps that string: dropping it would
// lose data that other writers do leave unterminated.
std::vector<std::wstring> MultiStringFromBytes(const unsigned char* data, unsigned size,
                                               bool keepEmpty) {
  // For a, 0, 0, b, 0, 0 the result is "a", "", "b" with keepEmpty and "a", "b" without. The last
  // zero adds no string, as nothing is open when it comes.
  std::vector<std::wstring> list;
  const unsigned units = size / 2;
  std::wstring current;
  for (unsigned i = 0; i < units; ++i) {
    wchar_t unit;
    std::memcpy(&unit, data + i * 2, 2);
    if (unit != L'\0') {
      current += unit;
      continue;
    }
    // The last zero of the data closes the list, not a string, unless a
    // string is still open.
    if (i + 1 == units && current.empty()) return list;
    if (keepEmpty || !current.empty()) list.push_back(current);
    current.clear();
  }
  // Reached with an open string only if the data stops without a zero: a, 0, b still gives "a" and
  // "b".
  if (!current.empty()) list.push_back(current);
  return list;
}

// Fewer than 8 bytes leave the high part zero, more are ignored. 2A 00 00 00 gives 42.
unsigned long long LittleEndianFromBytes(const unsigned char* data, unsigned size) {
  unsigned long long value = 0;
  const unsigned count = size < 8 ? size : 8;
  for (unsigned i = 0; i < count; ++i) value |= static_cast<unsigned long long>(data[i]) << (8 * i);
  return value;
}

// The bytes of a hex list: "hex:" data with its continuation backslashes,
// line ends and indentation still in it.
std::vector<unsigned char> ParseByteList(const std::wstring& list) {
  std::wstring compact;
  compact.reserve(list.size());
  for (wchar_t ch : list) {
    if (ch == L'\\' || ch == L'\r' || ch == L'\n' || ch == L' ' || ch == L'\t') continue;
    compact += ch;
  }
  std::vector<std::wstring> pieces;
  ZNStringToken::StringToArray(compact, L',', pieces);
  std::vector<unsigned char> bytes;
  bytes.reserve(pieces.size());
  for (const std::wstring& piece : pieces) {
    // Only the low 8 bits of each number are kept.
    bytes.push_back(static_cast<unsigned char>(ZNStringUtils::ConvertHexToUInt32(piece)));
  }
  return bytes;
}

void AppendHexBytes(std::wstring& out, const unsigned char* bytes, unsigned size) {
  static const wchar_t kDigits[] = L"0123456789ABCDEF";
  for (unsigned i = 0; i < size; ++i) {
    // A comma goes between bytes, not before the first or after the last, so callers that join
    // several runs add their own.
    if (i != 0) out += L',';
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 0xF];
  }
}

void AppendHexText(std::wstring& out, const std::wstring& text) {
  // Writes the characters without a terminator; callers add 00,00 themselves. Empty text writes
  // nothing, so a caller must not put a comma behind it unchecked.
  if (text.empty()) return;
  AppendHexBytes(out, reinterpret_cast<const unsigned char*>(text.data()),
                 static_cast<unsigned>(text.size() * 2));
}

// "hex(N):" with N in hexadecimal, as regedit writes and reads it.
bool SplitTypedHexPrefix(const std::wstring& literal, unsigned& type, std::wstring::size_type& dataStart) {
  if (!ZNStringUtils::BeginWith(literal, L"hex(")) return false;
  const std::wstring::size_type close = literal.find(L"):", 4);
  // Needs one to eight digits, which is what fits in 32 bits. For hex(b):01 the bracket is at 5,
  // the type is 11 and the data starts at 7. The outputs are set only on success.
  if (close == std::wstring::npos || close == 4 || close > 12) return false;
  for (std::wstring::size_type i = 4; i < close; ++i) {
    if (!iswxdigit(literal[i])) return false;
  }
  type = ZNStringUtils::ConvertHexToUInt32(literal.substr(4, close - 4));
  dataStart = close + 2;
  return true;
}

}  // namespace

ZNRegValue::ZNRegValue(unsigned type, std::wstring name)
    : m_type(type),
      m_name(std::move(name)),
      m_doubleWord(0),
      m_quadWord(0),
      m_remove(false) {}

void ZNRegValue::SetString(const std::wstring& text, bool expandable) {
  // Without this, ValueSerial would go on returning the exact bytes of the earlier data. The other
  // setters clear it for the same reason. The remove flag is left alone.
  m_exact = false;
  m_string = text;
  m_type = expandable ? REG_EXPAND_SZ : REG_SZ;
}

std::wstring ZNRegValue::GetExpandString(bool expand) const {
  // Works on the text field whatever the type is, and leaves the stored text unexpanded.
  return expand ? ZNEnvironmentVariable::GetEnvironmentRealPath(m_string) : m_string;
}

void ZNRegValue::SetDoubleWord(unsigned value) {
  m_exact = false;
  m_doubleWord = value;
  // Makes the value little-endian even if it was REG_DWORD_BIG_ENDIAN; data of that type has to
  // come in through ParseValue.
  m_type = REG_DWORD;
}

void ZNRegValue::SetQuardWord(unsigned long long value) {
  m_exact = false;
  m_quadWord = value;
  m_type = REG_QWORD;
}

bool ZNRegValue::ParseValue(const void* data, unsigned size) {
  // No pointer means nothing to read: the value stays as it is, exact copy included. Callers with
  // empty data must pass a real pointer to have the field replaced.
  if (data == nullptr) return true;
  m_exact = false;
  const unsigned char* bytes = static_cast<const unsigned char*>(data);
  switch (m_type) {
    // The record RecordSerial writes for exact values: four bytes of real type, low byte first,
    // then the data. A marker type inside the record is refused, as it names no registry type.
    case kExactType: {
      if (size < 4) return false;
      const unsigned type = static_cast<unsigned>(LittleEndianFromBytes(bytes, 4));
      if (type == kExactType || type == kRemovedType) return false;
      SetExactBytes(type, bytes + 4, size - 4);
      return true;
    }
    case REG_SZ:
    case REG_EXPAND_SZ:
      m_string = TextFromBytes(bytes, size);
      return true;
    case REG_DWORD:
      // A wrong length leaves the number untouched and reports false, which tells SetExactBytes to
      // keep the bytes themselves.
      if (size != 4) return false;
      m_doubleWord = static_cast<unsigned>(LittleEndianFromBytes(bytes, 4));
      return true;
    case REG_DWORD_BIG_ENDIAN:
      if (size != 4) return false;
      // The casts come before the shifts because a byte promotes to int, where a set top bit
      // shifted by 24 would not fit. 00 00 01 02 gives 258.
      m_doubleWord = (static_cast<unsigned>(bytes[0]) << 24) | (static_cast<unsigned>(bytes[1]) << 16) |
                     (static_cast<unsigned>(bytes[2]) << 8) | bytes[3];
      return true;
    case REG_MULTI_SZ:
      // Empty strings are kept here, unlike in .reg text, so that the list can be written back to
      // the same bytes.
      m_multiString = MultiStringFromBytes(bytes, size, true);
      return true;
    case REG_QWORD:
      // Accepts other lengths than 8; SetExactBytes notices them because the value always
      // serializes to 8 bytes.
      m_quadWord = LittleEndianFromBytes(bytes, size);
      return true;
    case kRemovedType:
      m_remove = true;
      return true;
    case REG_NONE:
    case REG_BINARY:
      AssignBytes(m_binary, bytes, size);
      return true;
    // An unknown type keeps its bytes all the same; false only says that there is no typed reading
    // of them.
    default:
      AssignBytes(m_binary, bytes, size);
      return false;
  }
}

void ZNRegValue::SetExactBytes(unsigned type, const void* data, unsigned size) {
  // Stands in for a null pointer when there is no data, since ParseValue would return at once on
  // null and leave the old field in place.
  static const unsigned char kNoBytes[1] = {0};
  const unsigned char* bytes = size != 0 ? static_cast<const unsigned char*>(data) : kNoBytes;
  m_type = type;
  // The type is set first because ParseValue switches on it, and ParseValue clears the exact flag
  // so that ValueSerial below shows what the typed field alone yields.
  const bool parsed = type != kExactType && type != kRemovedType && ParseValue(bytes, size);
  ZNBuffer<unsigned char> typed;
  ValueSerial(typed);
  // Keeps a copy if that output differs in any way. REG_SZ data 41 00 lacks its terminator: it
  // reads as "A" but serializes to four bytes, so the original two are kept.
  m_exact = !parsed || typed.GetDataLength() != size || (size != 0 && std::memcmp(typed.data(), bytes, size) != 0);
  if (m_exact) m_exactBytes.assign(bytes, bytes + size);
}

void ZNRegValue::RecordSerial(unsigned& type, ZNBuffer<unsigned char>& out) const {
  // Removal comes before exact bytes, so a removed value is recorded under the marker type.
  // ParseValue ignores the data of that type.
  if (!m_exact || m_remove) {
    type = m_remove ? kRemovedType : m_type;
    ValueSerial(out);
    return;
  }
  type = kExactType;
  std::vector<unsigned char> bytes;
  // The real type goes in front of the data because the record's own type is only a marker. REG_SZ
  // with the single byte 41 becomes 01 00 00 00 41.
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<unsigned char>(m_type >> (8 * i)));
  bytes.insert(bytes.end(), m_exactBytes.begin(), m_exactBytes.end());
  AssignBytes(out, bytes.data(), static_cast<unsigned>(bytes.size()));
}

bool ZNRegValue::ValueSerial(ZNBuffer<unsigned char>& out) const {
  if (m_exact) {
    AssignBytes(out, m_exactBytes.data(), static_cast<unsigned>(m_exactBytes.size()));
    return true;
  }
  std::vector<unsigned char> bytes;
  auto appendText = [&bytes](const std::wstring& text) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text.c_str());
    // One character more than the text, so the terminator goes along: "A" gives 41 00 00 00.
    bytes.insert(bytes.end(), p, p + (text.size() + 1) * 2);
  };
  switch (m_type) {
    case REG_SZ:
    case REG_EXPAND_SZ:
      appendText(m_string);
      break;
    case REG_DWORD:
      for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<unsigned char>(m_doubleWord >> (8 * i)));
      break;
    case REG_DWORD_BIG_ENDIAN:
      for (int i = 3; i >= 0; --i) bytes.push_back(static_cast<unsigned char>(m_doubleWord >> (8 * i)));
      break;
    case REG_MULTI_SZ:
      for (const std::wstring& text : m_multiString) appendText(text);
      // The extra zero closes the list. An empty list is just these two bytes, and a list with one
      // empty string is four, so the two can be told apart on reading.
      bytes.push_back(0);
      bytes.push_back(0);
      break;
    case REG_QWORD:
      for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<unsigned char>(m_quadWord >> (8 * i)));
      break;
    default:
      AssignBytes(out, m_binary.data(), m_binary.GetDataLength());
      return true;
  }
  AssignBytes(out, bytes.data(), static_cast<unsigned>(bytes.size()));
  return true;
}

bool ZNRegValue::ParseValue(const std::wstring& literal) {
  // Cleared before the form is known, so it is off even when the literal is refused.
  m_exact = false;
  if (literal == L"-") {
    // Type and data stay as they were; only the flag marks the deletion.
    m_remove = true;
    return true;
  }
  if (!literal.empty() && literal[0] == L'"') {
    std::wstring text = literal;
    ZNStringUtils::RemoveQuote(text);
    // Pairs first, so that "\\\"" (an escaped backslash before an escaped
    // quote) comes out as a backslash and a quote.
    ZNStringUtils::Replace(text, L"\\\\", L"\\");
    ZNStringUtils::Replace(text, L"\\\"", L"\"");
    m_type = REG_SZ;
    m_string = text;
    return true;
  }
  // Covers the form without a type number. A list written as hex(3): goes through the typed branch
  // below and ends in the same field with the same type.
  if (ZNStringUtils::BeginWith(literal, L"hex:")) {
    const std::vector<unsigned char> bytes = ParseByteList(literal.substr(4));
    m_type = REG_BINARY;
    AssignBytes(m_binary, bytes.data(), static_cast<unsigned>(bytes.size()));
    return true;
  }
  if (ZNStringUtils::BeginWith(literal, L"dword:")) {
    m_type = REG_DWORD;
    m_doubleWord = ZNStringUtils::ConvertHexToUInt32(literal.substr(6));
    return true;
  }
  unsigned type = 0;
  std::wstring::size_type dataStart = 0;
  if (!SplitTypedHexPrefix(literal, type, dataStart)) return false;
  const std::vector<unsigned char> bytes = ParseByteList(literal.substr(dataStart));
  // May be null for an empty list. The typed case below swaps in a non-null pointer then, because
  // ParseValue would otherwise skip the data and keep the old field.
  const unsigned char* data = bytes.data();
  const unsigned size = static_cast<unsigned>(bytes.size());
  m_type = type;
  switch (type) {
    case REG_MULTI_SZ:
      // Empty strings are not kept in .reg text, as regedit drops them too.
      m_multiString = MultiStringFromBytes(data, size, false);
      return true;
    // The length rules of the byte form apply here too, so hex(4): with two bytes gives false.
    case REG_SZ:
    case REG_EXPAND_SZ:
    case REG_DWORD:
    case REG_DWORD_BIG_ENDIAN:
    case REG_QWORD:
      // A type with a field of its own keeps its data there, so that the
      // value is written back with these bytes and not a stale field.
      return ParseValue(data != nullptr ? data : reinterpret_cast<const unsigned char*>(""), size);
    // Any other type number is accepted with its bytes and reports true, unlike in the byte form
    // of ParseValue.
    default:
      AssignBytes(m_binary, data, size);
      return true;
  }
}

bool ZNRegValue::SaveValueToLiteral(std::wstring& out) const {
  // Checked before the type, as a deletion has the same literal for all of them. The output is
  // appended to what the caller already has.
  if (m_remove) {
    out += L"-";
    return true;
  }
  switch (m_type) {
    case REG_SZ: {
      // A line end inside quotes would cut the .reg line; such texts go as
      // bytes, which regedit reads back exactly.
      if (m_string.find_first_of(L"\r\n") != std::wstring::npos) {
        out += L"hex(1):";
        AppendHexText(out, m_string);
        // The leading comma is right here because the text holds at least one line end. A lone LF
        // comes out as hex(1):0A,00,00,00.
        out += L",00,00";
        return true;
      }
      std::wstring text = m_string;
      // Backslashes before quotes, or the backslash added for a quote would itself be doubled.
      ZNStringUtils::Replace(text, L"\\", L"\\\\");
      ZNStringUtils::Replace(text, L"\"", L"\\\"");
      out += L'"';
      out += text;
      out += L'"';
      return true;
    }
    case REG_EXPAND_SZ:
      out += L"hex(2):";
      AppendHexText(out, m_string);
      // Empty text has written nothing yet, so the terminator stands alone as hex(2):00,00.
      if (!m_string.empty()) out += L',';
      out += L"00,00";
      return true;
    case REG_BINARY:
      out += L"hex:";
      AppendHexBytes(out, m_binary.data(), m_binary.GetDataLength());
      return true;
    case REG_DWORD:
      out += L"dword:";
      out += ZNStringUtils::ConvertUInt32ToHex(m_doubleWord);
      return true;
    case REG_MULTI_SZ: {
      out += L"hex(7):";
      bool written = false;
      for (const std::wstring& text : m_multiString) {
        // An empty string would look like the end of the list to readers that stop at the first
        // one. "a", "", "b" is written as 61,00,00,00,62,00,00,00,00,00.
        if (text.empty()) continue;
        if (written) out += L',';
        AppendHexText(out, text);
        out += L",00,00";
        written = true;
      }
      // The list's own terminator, without a comma if no string came before it.
      if (written) out += L',';
      out += L"00,00";
      return true;
    }
    case REG_QWORD: {
      unsigned char bytes[8];
      // Low byte first: 1 is written as hex(b):01,00,00,00,00,00,00,00.
      for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(m_quadWord >> (8 * i));
      out += L"hex(b):";
      AppendHexBytes(out, bytes, 8);
      return true;
    }
    case REG_DWORD_BIG_ENDIAN: {
      // High byte first, as this type is stored: 258 is written as hex(5):00,00,01,02.
      const unsigned char bytes[4] = {
          static_cast<unsigned char>(m_doubleWord >> 24), static_cast<unsigned char>(m_doubleWord >> 16),
          static_cast<unsigned char>(m_doubleWord >> 8), static_cast<unsigned char>(m_doubleWord)};
      out += L"hex(5):";
      AppendHexBytes(out, bytes, 4);
      return true;
    }
    default: {
      // REG_NONE comes out as hex(0):, like every other raw type.
      std::wstring prefix;
      // The number must be hexadecimal, since SplitTypedHexPrefix reads it that way: type 10 is
      // written as hex(a):.
      ZNStringUtils::Format(prefix, L"hex(%x):", m_type);
      out += prefix;
      AppendHexBytes(out, m_binary.data(), m_binary.GetDataLength());
      return true;
    }
  }
}

}  // namespace ZnLib
