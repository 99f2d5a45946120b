/*
 * Converts between UTF-16 units and UTF-8 bytes by bit arithmetic. The private functions handle
 * one code point at a time and move a cursor along, and the public overloads loop over them, with
 * either a string or a fixed buffer as the target. Two values double as signals between the
 * layers: the decoder returns UCS_CHAR_INVALID or UCS_CHAR_NONE in place of a code point, and each
 * loop must test for both before storing anything.
 */
#include "common/foundation/zn_utf8.h"

#include <string.h>
#include <wchar.h>

namespace ZnLib {

namespace {

bool IsContinuation(unsigned char byte) { return byte >= 0x80 && byte <= 0xBF; }

// Units needed for a decoded code point: above the BMP it takes a pair.
unsigned UnitsOf(int codePoint) { return codePoint > 0xFFFF ? 2u : 1u; }

// Writes as many units as UnitsOf reports, so out needs room for that many. U+1F600 leaves 0xF600
// after the subtraction; its upper ten bits give D83D and its lower ten DE00.
void PutUnits(int codePoint, wchar_t* out) {
  if (codePoint > 0xFFFF) {
    const unsigned v = static_cast<unsigned>(codePoint) - 0x10000u;
    out[0] = static_cast<wchar_t>(0xD800u | (v >> 10));
    out[1] = static_cast<wchar_t>(0xDC00u | (v & 0x3FFu));
  } else {
    out[0] = static_cast<wchar_t>(codePoint);
  }
}

}  // namespace

// Definitions for the in-class constants, needed when one is bound to a reference or has its
// address taken.
const int ZNUtf8::UCS_CHAR_INVALID;
const int ZNUtf8::UCS_CHAR_NONE;

// Returns the number of bytes written, 0 to 3. Callers pass single 16-bit units, so three bytes
// are enough.
unsigned ZNUtf8::convert_from_ucs(unsigned codePoint, unsigned char out[4]) {
  if (codePoint == static_cast<unsigned>(UCS_CHAR_NONE)) return 0;
  if (codePoint < 0x80) {
    out[0] = static_cast<unsigned char>(codePoint);
    return 1;
  }
  if (codePoint < 0x800) {
    out[0] = static_cast<unsigned char>(0xC0 | (codePoint >> 6));
    out[1] = static_cast<unsigned char>(0x80 | (codePoint & 0x3F));
    return 2;
  }
  // Four, six and six bits: 0x20AC becomes E2 82 AC.
  out[0] = static_cast<unsigned char>(0xE0 | ((codePoint >> 12) & 0x0F));
  out[1] = static_cast<unsigned char>(0x80 | ((codePoint >> 6) & 0x3F));
  out[2] = static_cast<unsigned char>(0x80 | (codePoint & 0x3F));
  return 3;
}

bool ZNUtf8::convert_from_ucs(unsigned codePoint, unsigned char** cursor, unsigned& room) {
  unsigned char bytes[4];
  const unsigned count = convert_from_ucs(codePoint, bytes);
  // The sequence is built aside and copied only if it fits whole, so a full buffer does not end in
  // half a character. A count of 0 passes and moves nothing.
  if (count > room) return false;
  memcpy(*cursor, bytes, count);
  *cursor += count;
  room -= count;
  return true;
}

// Needs at least one byte of input, since the lead byte is read unchecked. Returns the code point
// and moves the cursor past it; for an invalid sequence it moves by one byte.
int ZNUtf8::convert_to_ucs(const unsigned char** cursor, unsigned& length) {
  const unsigned char* p = *cursor;
  const unsigned char lead = p[0];
  int needed;
  int value;
  if (lead < 0x80) {
    *cursor = p + 1;
    --length;
    return lead;
  } else if (lead < 0xC0) {
    // A continuation byte cannot start a sequence.
    needed = 0;
    value = 0;
  } else if (lead < 0xE0) {
    needed = 2;
    value = lead & 0x1F;
  } else if (lead < 0xF0) {
    needed = 3;
    value = lead & 0x0F;
  } else if (lead <= 0xF4) {
    needed = 4;
    value = lead & 0x07;
  } else {
    needed = 0;
    value = 0;
  }
  if (needed == 0) {
    *cursor = p + 1;
    --length;
    return UCS_CHAR_INVALID;
  }
  // Cursor and length are unchanged here, so a caller has to stop: calling again would give the
  // same answer without end.
  if (length < static_cast<unsigned>(needed)) return UCS_CHAR_NONE;  // nothing used
  for (int i = 1; i < needed; ++i) {
    // Above U+10FFFF: F4 admits only 80-8F as its second byte.
    const bool bad = !IsContinuation(p[i]) || (i == 1 && lead == 0xF4 && p[1] >= 0x90);
    if (bad) {
      *cursor = p + 1;
      --length;
      return UCS_CHAR_INVALID;
    }
    // Each continuation byte adds six bits. E4 BD A0 starts as 4, becomes 0x13D and ends as
    // 0x4F60.
    value = (value << 6) | (p[i] & 0x3F);
  }
  *cursor = p + needed;
  length -= static_cast<unsigned>(needed);
  return value;
}

bool ZNUtf8::ConvertFromUcs(const std::wstring& text, std::string& out) {
  return ConvertFromUcs(text.data(), static_cast<int>(text.size()), out);
}

bool ZNUtf8::ConvertFromUcs(const wchar_t* text, std::string& out) {
  if (text == nullptr) return false;
  return ConvertFromUcs(text, static_cast<int>(wcslen(text)), out);
}

bool ZNUtf8::ConvertFromUcs(const wchar_t* text, int count, std::string& out) {
  if (text == nullptr) return false;
  out.clear();
  if (count <= 0) return true;
  // A starting guess only: a unit can take three bytes, and the string grows if needed.
  out.reserve(static_cast<std::string::size_type>(count) * 2);
  unsigned char bytes[4];
  for (int i = 0; i < count; ++i) {
    // The cast keeps the unit within 0 to 0xFFFF, whatever the signedness of wchar_t.
    const unsigned n = convert_from_ucs(static_cast<unsigned short>(text[i]), bytes);
    out.append(reinterpret_cast<const char*>(bytes), n);
  }
  return true;
}

bool ZNUtf8::ConvertFromUcs(const wchar_t* text, int count, unsigned char* buffer,
                            unsigned size) {
  if (text == nullptr || buffer == nullptr) return false;
  unsigned char* cursor = buffer;
  unsigned room = size;
  for (int i = 0; i < count; ++i) {
    if (!convert_from_ucs(static_cast<unsigned short>(text[i]), &cursor, room)) return false;
  }
  return true;
}

bool ZNUtf8::ConvertFromUcs(const wchar_t* text, unsigned char* buffer, unsigned size) {
  if (text == nullptr) return false;
  return ConvertFromUcs(text, static_cast<int>(wcslen(text)), buffer, size);
}

bool ZNUtf8::ConvertToUcs(const std::string& text, std::wstring& out) {
  return ConvertToUcs(text.c_str(), out);
}

bool ZNUtf8::ConvertToUcs(const char* text, std::wstring& out) {
  if (text == nullptr) return false;
  return ConvertToUcs(text, static_cast<unsigned>(strlen(text)), out);
}

bool ZNUtf8::ConvertToUcs(const char* text, unsigned length, std::wstring& out) {
  if (text == nullptr) return false;
  const unsigned char* cursor = reinterpret_cast<const unsigned char*>(text);
  // Enough for any input, because no sequence yields more units than it has bytes: four bytes make
  // two units.
  out.reserve(out.size() + length);
  wchar_t units[2];
  while (length > 0) {
    const int codePoint = convert_to_ucs(&cursor, length);
    if (codePoint == UCS_CHAR_INVALID) return false;
    if (codePoint == UCS_CHAR_NONE) return true;
    PutUnits(codePoint, units);
    out.append(units, UnitsOf(codePoint));
  }
  return true;
}

bool ZNUtf8::ConvertToUcs(const unsigned char* text, unsigned length, wchar_t* out, int count) {
  // These cases return before anything is written, so out gets no terminator. Failures further
  // down still leave it terminated.
  if (text == nullptr || length == 0 || out == nullptr || count <= 1) return false;
  const unsigned char* cursor = text;
  const unsigned room = static_cast<unsigned>(count) - 1;
  unsigned written = 0;
  bool result = true;
  while (length > 0) {
    const int codePoint = convert_to_ucs(&cursor, length);
    if (codePoint == UCS_CHAR_INVALID) {
      result = false;
      break;
    }
    if (codePoint == UCS_CHAR_NONE) break;
    // Checked for the whole code point, so a surrogate pair is not split at the end of the buffer.
    if (written + UnitsOf(codePoint) > room) {
      result = false;
      break;
    }
    PutUnits(codePoint, out + written);
    written += UnitsOf(codePoint);
  }
  // Within the count: room for it is always left.
  out[written] = L'\0';
  return result;
}

bool ZNUtf8::ConvertToUcs(const char* text, wchar_t* out, int count) {
  if (text == nullptr) return false;
  return ConvertToUcs(reinterpret_cast<const unsigned char*>(text),
                      static_cast<unsigned>(strlen(text)), out, count);
}

}  // namespace ZnLib
