/*
 * Turns registry paths into a root handle plus a sub path, and key trees into length-prefixed
 * binary records and back. One table of root names serves the conversions between handle and text,
 * so a root missing there cannot be written in a form that reads back. Writing first measures the
 * whole tree, then fills a buffer of that size; measuring and writing must therefore change
 * together, and reading must follow the same field order. Reading builds a separate tree and
 * replaces the target only once the whole record has been accepted.
 */
#include "common/foundation/zn_reg_key.h"

#include <cstring>
#include <utility>

#include "common/foundation/zn_serial.h"
#include "common/foundation/zn_string_utils.h"

namespace ZnLib {

namespace {

// The length counts the characters of the name without its terminator and must agree with it:
// SplitRegKey looks for the separator at exactly that index, 10 for HKEY_USERS.
struct RootEntry {
  HKEY root;
  const wchar_t* name;
  unsigned length;
};

// Order matters to SplitRegKey, which takes the first name that fits.
const RootEntry kRoots[] = {
    {HKEY_CURRENT_USER, L"HKEY_CURRENT_USER", 17},
    {HKEY_CURRENT_CONFIG, L"HKEY_CURRENT_CONFIG", 19},
    {HKEY_USERS, L"HKEY_USERS", 10},
    {HKEY_LOCAL_MACHINE, L"HKEY_LOCAL_MACHINE", 18},
    {HKEY_PERFORMANCE_DATA, L"HKEY_PERFORMANCE_DATA", 21},
    {HKEY_DYN_DATA, L"HKEY_DYN_DATA", 13},
};

// The registry itself nests keys no deeper than this.
const int kMaxDepth = 512;

// Bounds every read by the record's size: a cut or damaged record ends the
// reading with false, never a read past the data.
class RecordReader {
 public:
  RecordReader(const unsigned char* data, unsigned size) : m_data(data), m_size(size), m_pos(0) {}

  bool ReadU32(unsigned& value) {
    // Remaining() cannot wrap below zero, because m_pos moves only after a check like this one has
    // passed.
    if (Remaining() < 4) return false;
    value = static_cast<unsigned>(m_data[m_pos]) | (static_cast<unsigned>(m_data[m_pos + 1]) << 8) |
            (static_cast<unsigned>(m_data[m_pos + 2]) << 16) | (static_cast<unsigned>(m_data[m_pos + 3]) << 24);
    m_pos += 4;
    return true;
  }
  bool ReadU16(unsigned& value) {
    if (Remaining() < 2) return false;
    value = static_cast<unsigned>(m_data[m_pos]) | (static_cast<unsigned>(m_data[m_pos + 1]) << 8);
    m_pos += 2;
    return true;
  }
  bool ReadText(unsigned units, std::wstring& text) {
    // Halving what is left avoids doubling units, which could wrap: 0x80000000 units times 2 is 0
    // in 32 bits and would pass.
    if (Remaining() / 2 < units) return false;
    text.assign(units, L'\0');
    if (units != 0) std::memcpy(&text[0], m_data + m_pos, static_cast<size_t>(units) * 2);
    m_pos += units * 2;
    return true;
  }
  bool Take(unsigned count, const unsigned char*& bytes) {
    if (Remaining() < count) return false;
    bytes = m_data + m_pos;
    m_pos += count;
    return true;
  }

 private:
  unsigned Remaining() const { return m_size - m_pos; }

  const unsigned char* m_data;
  unsigned m_size;
  unsigned m_pos;
};

bool SplitFullPath(const std::wstring& fullPath, bool& remove, HKEY& root, std::wstring& subPath) {
  remove = !fullPath.empty() && fullPath[0] == L'-';
  return ZNRegKey::SplitRegKey(remove ? fullPath.substr(1) : fullPath, root, subPath);
}

// Reads the path, then the sub keys, then the values, calling itself for each sub key with depth
// one higher; the outermost key is depth 0. On failure the key may be left partly filled, which is
// why Deserial passes a local one.
bool DeserialKey(const unsigned char* data, unsigned size, int depth, ZNRegKey& key) {
  if (depth > kMaxDepth) return false;
  RecordReader reader(data, size);
  unsigned pathLength = 0;
  std::wstring path;
  if (!reader.ReadU32(pathLength) || !reader.ReadText(pathLength, path)) return false;
  bool remove = false;
  HKEY root = HKEY_CURRENT_USER;
  std::wstring subPath;
  if (!SplitFullPath(path, remove, root, subPath)) return false;
  key = ZNRegKey(root, subPath);
  key.SetRemoveFlag(remove);

  unsigned subKeyCount = 0;
  if (!reader.ReadU32(subKeyCount)) return false;
  // The count is not used to reserve memory: a false count such as 0xFFFFFFFF ends at the first
  // record that is not there.
  for (unsigned i = 0; i < subKeyCount; ++i) {
    unsigned length = 0;
    const unsigned char* record = nullptr;
    if (!reader.ReadU32(length) || !reader.Take(length, record)) return false;
    ZNRegKey subKey;
    // The sub key gets a reader limited to its own length, so it cannot run on into its sibling's
    // bytes.
    if (!DeserialKey(record, length, depth + 1, subKey)) return false;
    key.GetSubKeys().push_back(std::move(subKey));
  }

  unsigned valueCount = 0;
  if (!reader.ReadU32(valueCount)) return false;
  for (unsigned i = 0; i < valueCount; ++i) {
    unsigned nameLength = 0;
    std::wstring name;
    unsigned type = 0;
    unsigned dataLength = 0;
    const unsigned char* bytes = nullptr;
    if (!reader.ReadU32(nameLength) || !reader.ReadText(nameLength, name) || !reader.ReadU16(type) ||
        !reader.ReadU32(dataLength) || !reader.Take(dataLength, bytes)) {
      return false;
    }
    ZNRegValue value(type, name);
    if (type == ZNRegValue::kRemovedType) value.SetRemoveFlag(true);
    // With no data, bytes may point just past the record's end, so ParseValue gets a readable
    // address instead.
    static const unsigned char kNoBytes[1] = {0};
    if (!value.ParseValue(dataLength != 0 ? bytes : kNoBytes, dataLength)) return false;
    key.GetValues().push_back(value);
  }
  return true;
}

void SerialKey(const ZNRegKey& key, ZNSerial& out) {
  out.Write(key.GetRegFullPath(true));
  out.Write(static_cast<unsigned int>(key.GetSubKeys().size()));
  for (const ZNRegKey& subKey : key.GetSubKeys()) {
    out.Write(subKey.SerialSize());
    SerialKey(subKey, out);
  }
  out.Write(static_cast<unsigned int>(key.GetValues().size()));
  ZNBuffer<unsigned char> bytes;
  for (const ZNRegValue& value : key.GetValues()) {
    out.Write(value.GetName());
    unsigned type = 0;
    // For a value to be removed this yields type 255, the only trace of its flag in the record.
    value.RecordSerial(type, bytes);
    out.Write(static_cast<unsigned short>(type));
    out.Write(bytes.GetDataLength());
    out.WriteData(bytes.data(), bytes.GetDataLength());
  }
}

}  // namespace

// m_root needs its default first, since ParseRegFullPath keeps the present root when the path
// names none it knows.
ZNRegKey::ZNRegKey(const std::wstring& fullPath) : m_root(HKEY_CURRENT_USER), m_remove(false) {
  ParseRegFullPath(fullPath);
}

ZNRegKey::ZNRegKey(HKEY root, const std::wstring& subPath)
    : m_root(root), m_subPath(subPath), m_remove(false) {}

bool ZNRegKey::ParseRegFullPath(const std::wstring& fullPath) {
  bool remove = false;
  HKEY root = m_root;
  std::wstring subPath = m_subPath;
  const bool known = SplitFullPath(fullPath, remove, root, subPath);
  m_remove = remove;
  m_root = root;
  m_subPath = subPath;
  return known;
}

std::wstring ZNRegKey::GetRegFullPath(bool markRemoved) const {
  std::wstring path = HKEYToString(m_root);
  if (path.empty()) return path;
  if (!m_subPath.empty()) path += L"\\" + m_subPath;
  if (markRemoved && m_remove) path.insert(0, L"-");
  return path;
}

std::wstring ZNRegKey::HKEYToString(const HKEY& root) {
  for (const RootEntry& entry : kRoots) {
    if (entry.root == root) return entry.name;
  }
  return std::wstring();
}

bool ZNRegKey::StringToHKEY(const std::wstring& name, HKEY& root) {
  for (const RootEntry& entry : kRoots) {
    if (ZNStringUtils::CompareNoCase(name, entry.name) == 0) {
      root = entry.root;
      return true;
    }
  }
  return false;
}

std::wstring ZNRegKey::JoinPath(const std::wstring& a, const std::wstring& b) {
  if (!a.empty() && a.back() == L'\\') return a + b;
  return a + L"\\" + b;
}

bool ZNRegKey::SplitRegKey(const std::wstring& fullPath, HKEY& root, std::wstring& subPath) {
  for (const RootEntry& entry : kRoots) {
    if (fullPath.compare(0, entry.length, entry.name) != 0) continue;
    // "HKEY_CURRENT_USER_X\..." names no known root; taking it for
    // HKEY_CURRENT_USER would put its values under another key.
    if (fullPath.size() > entry.length && fullPath[entry.length] != L'\\') continue;
    root = entry.root;
    subPath = fullPath.size() > entry.length ? fullPath.substr(entry.length + 1) : std::wstring();
    return true;
  }
  return false;
}

// Must match SerialKey byte for byte. The 12 is the path length and the two counts, 4 bytes each;
// a sub key adds 4 for its length; a value adds 10: name length 4, type 2, data length 4.
unsigned ZNRegKey::SerialSize() const {
  unsigned size = 12 + 2 * static_cast<unsigned>(GetRegFullPath(true).size());
  for (const ZNRegKey& subKey : m_subKeys) size += 4 + subKey.SerialSize();
  ZNBuffer<unsigned char> bytes;
  for (const ZNRegValue& value : m_values) {
    unsigned type = 0;
    value.RecordSerial(type, bytes);
    size += 10 + 2 * static_cast<unsigned>(value.GetName().size()) + bytes.GetDataLength();
  }
  return size;
}

ZNBuffer<unsigned char> ZNRegKey::Serial() const {
  ZNBuffer<unsigned char> buffer(SerialSize());
  ZNSerial out(buffer);
  SerialKey(*this, out);
  return buffer;
}

bool ZNRegKey::Deserial(const unsigned char* data, unsigned size) {
  if (data == nullptr) return false;
  ZNRegKey key;
  if (!DeserialKey(data, size, 0, key)) return false;
  *this = key;
  return true;
}

}  // namespace ZnLib
