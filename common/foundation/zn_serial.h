#ifndef COMMON_FOUNDATION_ZN_SERIAL_H_
#define COMMON_FOUNDATION_ZN_SERIAL_H_

#include <map>
#include <string>
#include <vector>

#include "common/foundation/zn_buffer.h"
#include "common/foundation/zn_export.h"

namespace ZnLib {

// Appends typed values to a byte buffer in the library's binary records (the
// installer's uninstall record among them): numbers little-endian in their
// in-memory width, texts as a u32 length followed by the units without a
// terminator. In counting mode it writes nothing and only adds up the bytes
// the same calls would take, so that a record can be sized first.
//
// The buffer grows in 4096-byte steps until an item fits; a failed
// allocation throws std::bad_alloc with the data written so far kept.
class ZN_API ZNSerial {
 public:
  static constexpr unsigned kGrowStep = 4096;

  // Writes into a buffer of its own, starting with `capacity` bytes of room.
  explicit ZNSerial(unsigned int capacity = kGrowStep, bool countOnly = false);
  // Writes into the caller's buffer behind its current data; the buffer must
  // outlive the serializer.
  explicit ZNSerial(ZNBuffer<unsigned char>& target);
  // A copy of a serializer that writes into its own buffer gets its own copy
  // of that buffer; one that writes into a caller's buffer keeps writing
  // there.
  ZNSerial(const ZNSerial& other);
  ZNSerial& operator=(const ZNSerial& other);
  ~ZNSerial();

  ZNSerial& Write(char value);
  ZNSerial& Write(unsigned char value);
  ZNSerial& Write(bool value);
  ZNSerial& Write(short value);
  ZNSerial& Write(unsigned short value);
  ZNSerial& Write(wchar_t value);
  ZNSerial& Write(int value);
  ZNSerial& Write(unsigned int value);
  // Windows' long is 32 bits; these keep DWORD and LONG arguments unambiguous.
  ZNSerial& Write(long value);
  ZNSerial& Write(unsigned long value);
  ZNSerial& Write(float value);
  ZNSerial& Write(double value);
  ZNSerial& Write(long long value);
  ZNSerial& Write(unsigned long long value);
  // u32 byte count, then the bytes.
  ZNSerial& Write(const std::string& text);
  // u32 count of UTF-16 units, then two bytes per unit.
  ZNSerial& Write(const std::wstring& text);
  // u32 count, then each text as above.
  ZNSerial& Write(const std::vector<std::wstring>& texts);
  // u32 pair count, then key and value of each pair in the map's order.
  ZNSerial& Write(const std::map<std::wstring, std::wstring>& pairs);

  ZNSerial& WriteData(const void* data, unsigned size);

  const ZNBuffer<unsigned char>& GetBuffer() const { return *m_target; }
  // The bytes counted in counting mode.
  unsigned GetNeedSize() const { return m_needSize; }

 private:
  // Makes room for `size` more bytes behind the data.
  void CheckAndRelloc(unsigned size);

  ZNBuffer<unsigned char> m_own;
  ZNBuffer<unsigned char>* m_target;
  bool m_countOnly;
  unsigned m_needSize;
};

}  // namespace ZnLib

#endif  // COMMON_FOUNDATION_ZN_SERIAL_H_
