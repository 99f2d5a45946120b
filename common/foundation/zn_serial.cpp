/*
 * Appends values to a byte buffer as fixed-width binary records, or merely adds up the bytes they
 * would need. The Write overloads all end in WriteData, which either counts or makes room and
 * copies. Texts, lists and maps put a 32-bit count ahead of their contents.
 */
#include "common/foundation/zn_serial.h"

#include <cstring>
#include <stdexcept>

namespace ZnLib {

namespace {

// The Write overloads pass these widths as literal numbers, so other sizes would copy too few or
// too many bytes.
static_assert(sizeof(wchar_t) == 2 && sizeof(long) == 4 && sizeof(float) == 4 && sizeof(double) == 8,
              "the binary records have fixed widths");

}  // namespace

ZNSerial::ZNSerial(unsigned int capacity, bool countOnly)
    : m_own(countOnly ? 0 : capacity), m_target(&m_own), m_countOnly(countOnly), m_needSize(0) {}

// Writing continues after the data the target already holds. Only its address is kept, so the
// target must outlive this object.
ZNSerial::ZNSerial(ZNBuffer<unsigned char>& target)
    : m_target(&target), m_countOnly(false), m_needSize(0) {}

// A pointer to the other object's own buffer is redirected to the copy's own; otherwise the copy
// would write into the original and dangle after its end. An outside target is shared by both.
ZNSerial::ZNSerial(const ZNSerial& other)
    : m_own(other.m_own),
      m_target(other.m_target == &other.m_own ? &m_own : other.m_target),
      m_countOnly(other.m_countOnly),
      m_needSize(other.m_needSize) {}

ZNSerial& ZNSerial::operator=(const ZNSerial& other) {
  if (this == &other) return *this;
  m_own = other.m_own;
  m_target = other.m_target == &other.m_own ? &m_own : other.m_target;
  m_countOnly = other.m_countOnly;
  m_needSize = other.m_needSize;
  return *this;
}

ZNSerial::~ZNSerial() = default;

// Raises the capacity in whole steps until the data fits. The sum is taken in 64 bits so it cannot
// wrap, and the limit leaves one step spare so the rounded-up capacity still fits in 32 bits.
void ZNSerial::CheckAndRelloc(unsigned size) {
  const unsigned length = m_target->GetDataLength();
  const unsigned capacity = m_target->GetCapacity();
  if (capacity - length >= size) return;
  const unsigned long long needed = static_cast<unsigned long long>(length) + size;
  if (needed > 0xFFFFFFFFull - kGrowStep) throw std::length_error("ZNSerial: record too large");
  unsigned long long grown = capacity;
  while (grown < needed) grown += kGrowStep;
  m_target->SetCapacity(static_cast<unsigned>(grown));
}

// When counting, only the size matters and the data is not read.
ZNSerial& ZNSerial::WriteData(const void* data, unsigned size) {
  if (m_countOnly) {
    m_needSize += size;
    return *this;
  }
  if (size == 0 || data == nullptr) return *this;
  CheckAndRelloc(size);
  const unsigned length = m_target->GetDataLength();
  std::memcpy(m_target->data() + length, data, size);
  m_target->SetDataLength(length + size);
  return *this;
}

ZNSerial& ZNSerial::Write(char value) { return WriteData(&value, 1); }
ZNSerial& ZNSerial::Write(unsigned char value) { return WriteData(&value, 1); }
ZNSerial& ZNSerial::Write(bool value) {
  const unsigned char byte = value ? 1 : 0;
  return WriteData(&byte, 1);
}
ZNSerial& ZNSerial::Write(short value) { return WriteData(&value, 2); }
ZNSerial& ZNSerial::Write(unsigned short value) { return WriteData(&value, 2); }
ZNSerial& ZNSerial::Write(wchar_t value) { return WriteData(&value, 2); }
ZNSerial& ZNSerial::Write(int value) { return WriteData(&value, 4); }
ZNSerial& ZNSerial::Write(unsigned int value) { return WriteData(&value, 4); }
ZNSerial& ZNSerial::Write(long value) { return WriteData(&value, 4); }
ZNSerial& ZNSerial::Write(unsigned long value) { return WriteData(&value, 4); }
ZNSerial& ZNSerial::Write(float value) { return WriteData(&value, 4); }
ZNSerial& ZNSerial::Write(double value) { return WriteData(&value, 8); }
ZNSerial& ZNSerial::Write(long long value) { return WriteData(&value, 8); }
ZNSerial& ZNSerial::Write(unsigned long long value) { return WriteData(&value, 8); }

ZNSerial& ZNSerial::Write(const std::string& text) {
  Write(static_cast<unsigned int>(text.size()));
  return WriteData(text.data(), static_cast<unsigned>(text.size()));
}

// The prefix counts 16-bit units, not bytes, and no NUL follows: L"ab" gives the number 2 and 4
// bytes of text, 8 bytes in all.
ZNSerial& ZNSerial::Write(const std::wstring& text) {
  Write(static_cast<unsigned int>(text.size()));
  return WriteData(text.data(), static_cast<unsigned>(text.size() * 2));
}

ZNSerial& ZNSerial::Write(const std::vector<std::wstring>& texts) {
  Write(static_cast<unsigned int>(texts.size()));
  for (const std::wstring& text : texts) Write(text);
  return *this;
}

// A map iterates in key order, so equal maps give equal bytes. One pair of one-letter texts takes
// 4 + 6 + 6 = 16 bytes.
ZNSerial& ZNSerial::Write(const std::map<std::wstring, std::wstring>& pairs) {
  Write(static_cast<unsigned int>(pairs.size()));
  for (const auto& pair : pairs) {
    Write(pair.first);
    Write(pair.second);
  }
  return *this;
}

}  // namespace ZnLib
