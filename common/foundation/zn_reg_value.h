#ifndef COMMON_FOUNDATION_ZN_REG_VALUE_H_
#define COMMON_FOUNDATION_ZN_REG_VALUE_H_

#include <string>
#include <vector>

#include "common/foundation/zn_buffer.h"
#include "common/foundation/zn_export.h"

namespace ZnLib {

// One typed registry value: its name, its type and its data held in the form
// the type calls for (a text, a list of texts, a 32- or 64-bit number, or raw
// bytes). It converts between that form and the registry's raw bytes, and
// between that form and the literal of .reg text. Only the field that belongs
// to the current type is meaningful; the others keep whatever they held.
//
// The remove flag marks a value that an installation deletes rather than
// writes; in the key-tree binary form such a value carries the type 255.
class ZN_API ZNRegValue {
 public:
  // The type the key-tree binary form gives a value to be removed.
  static constexpr unsigned kRemovedType = 255;
  // The type the key-tree binary form gives a value kept exactly (see
  // SetExactBytes): its data is the value's own type, 4 bytes little
  // endian, then its bytes.
  static constexpr unsigned kExactType = 254;

  explicit ZNRegValue(unsigned type = 1 /* REG_SZ */, std::wstring name = std::wstring());

  unsigned GetType() const { return m_type; }
  void SetType(unsigned type) {
    m_type = type;
    m_exact = false;
  }
  const std::wstring& GetName() const { return m_name; }
  void SetName(const std::wstring& name) { m_name = name; }

  const std::wstring& GetString() const { return m_string; }
  // REG_EXPAND_SZ with `expandable`, else REG_SZ.
  void SetString(const std::wstring& text, bool expandable);
  // With `expand`, the text's %VARIABLE% references are replaced from the
  // calling process's environment; references that do not resolve stay.
  std::wstring GetExpandString(bool expand) const;

  unsigned GetDoubleWord() const { return m_doubleWord; }
  // Also makes the value REG_DWORD.
  void SetDoubleWord(unsigned value);
  unsigned long long GetQuardWord() const { return m_quadWord; }
  // Also makes the value REG_QWORD.
  void SetQuardWord(unsigned long long value);
  std::vector<std::wstring> GetMutiString() const { return m_multiString; }
  // Replaces the list; the type is left as it is.
  void SetMutiString(const std::vector<std::wstring>& strings) {
    m_multiString = strings;
    m_exact = false;
  }

  // The raw bytes of REG_NONE, REG_BINARY and every type without a field of
  // its own. Callers fill it directly (capacity and data length).
  ZNBuffer<unsigned char>& GetBinary() {
    m_exact = false;
    return m_binary;
  }
  const ZNBuffer<unsigned char>& GetBinary() const { return m_binary; }

  bool GetRemoveFlag() const { return m_remove; }
  void SetRemoveFlag(bool remove) { m_remove = remove; }

  // Registry bytes into the field of the current type. A null `data` changes
  // nothing and gives true. Texts replace what was held (trailing NULs
  // dropped); a REG_DWORD or REG_DWORD_BIG_ENDIAN needs exactly 4 bytes;
  // a REG_QWORD shorter than 8 bytes is zero-extended; type 255 only sets the
  // remove flag. An unknown type keeps the bytes raw and gives false.
  bool ParseValue(const void* data, unsigned size);
  // The registry's own type and bytes, as read: the field of the type is
  // filled as far as the bytes allow, and ValueSerial gives back exactly
  // these bytes, whatever their shape (a REG_DWORD of another size, a text
  // without its terminator, a type without a field), until the value is
  // changed. Such a value takes kExactType in the key-tree binary form.
  void SetExactBytes(unsigned type, const void* data, unsigned size);
  // Whether ValueSerial gives bytes the type's field cannot say.
  bool IsExact() const { return m_exact; }
  // The type and data of the key-tree binary form.
  void RecordSerial(unsigned& type, ZNBuffer<unsigned char>& out) const;
  // The field of the current type as registry bytes, written from the start
  // of `out` (its capacity is raised when short). Always true.
  bool ValueSerial(ZNBuffer<unsigned char>& out) const;

  // A .reg data literal ("-", a quoted text, dword:, hex: or hex(N):) into
  // type and field. False for text that is none of these (nothing changes),
  // or for bytes the type cannot hold.
  bool ParseValue(const std::wstring& literal);
  // Appends the value's .reg data literal to `out`, in the escapes that
  // regedit reads back exactly. Always true.
  bool SaveValueToLiteral(std::wstring& out) const;

 private:
  unsigned m_type;
  std::wstring m_name;
  unsigned m_doubleWord;
  std::vector<std::wstring> m_multiString;
  std::wstring m_string;
  unsigned long long m_quadWord;
  ZNBuffer<unsigned char> m_binary;
  bool m_remove;
  bool m_exact = false;
  std::vector<unsigned char> m_exactBytes;
};

}  // namespace ZnLib

#endif  // COMMON_FOUNDATION_ZN_REG_VALUE_H_
