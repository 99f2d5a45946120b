/*
 * Writes and reads the archive's tree of nodes as flat records. Serial measures the whole tree
 * with QuerySerialSize and checks the room once, then SerialRecord writes each node and recurses
 * into folders. Deserial runs DeserialAt the same way, but checks each length as it goes, since it
 * can't know the sizes beforehand. Both move a shared position from record to record, and both
 * pass names below the root through IsSafeName, so what one writes the other accepts by the same
 * name rules.
 */
#include "common/archive/zn_toc_node.h"

#include <cstring>
#include <cwctype>
#include <new>

namespace ZnLib {

namespace {

// 12 bytes stand before the name (type 1, count 3, attributes 4, name length 4) and 50 after it
// (three times 24, raw length 8, codec 2, offset 8, compressed length 8).
constexpr unsigned kFixedRecord = 62;   // folder, file and data records without the name
// Type and count take 4 bytes, the name length 4 and the data length 4.
constexpr unsigned kInlineRecord = 12;  // inline records without name and data

// Low byte first: 0x1234 in two bytes becomes 34 12. bytes may be at most 8.
void Put8(unsigned char* at, unsigned long long value, unsigned bytes) {
  for (unsigned i = 0; i < bytes; ++i) at[i] = static_cast<unsigned char>(value >> (8 * i));
}

unsigned long long Get8(const unsigned char* at, unsigned bytes) {
  unsigned long long value = 0;
  // The cast comes before the shift because a byte would be promoted to int, too narrow for shifts
  // of 32 and more.
  for (unsigned i = 0; i < bytes; ++i) value |= static_cast<unsigned long long>(at[i]) << (8 * i);
  return value;
}

void PutTime(unsigned char* at, const FILETIME& time) {
  Put8(at, time.dwLowDateTime, 4);
  Put8(at + 4, time.dwHighDateTime, 4);
}

FILETIME GetTime(const unsigned char* at) {
  FILETIME time;
  time.dwLowDateTime = static_cast<DWORD>(Get8(at, 4));
  time.dwHighDateTime = static_cast<DWORD>(Get8(at + 4, 4));
  return time;
}

void PutName(unsigned char* at, const std::wstring& name) {
  for (size_t i = 0; i < name.size(); ++i) Put8(at + 2 * i, static_cast<unsigned short>(name[i]), 2);
}

// The caller has checked that bytes is even and lies within the input.
std::wstring GetName(const unsigned char* at, unsigned bytes) {
  std::wstring name(bytes / 2, L'\0');
  for (unsigned i = 0; i < bytes / 2; ++i) name[i] = static_cast<wchar_t>(Get8(at + 2 * i, 2));
  return name;
}

// "nul .txt" is cut to "nul ", then "nul", and matches as "NUL". "COM10" is too long for the port
// test and "COM0" has no port digit, so both pass as plain names.
bool IsDeviceName(const std::wstring& name) {
  // The device names hold with any extension and with trailing spaces.
  std::wstring stem = name.substr(0, name.find(L'.'));
  while (!stem.empty() && stem.back() == L' ') stem.pop_back();
  for (auto& c : stem) c = static_cast<wchar_t>(std::towupper(c));
  static const wchar_t* const kDevices[] = {L"CON", L"PRN", L"AUX", L"NUL", L"CONIN$", L"CONOUT$"};
  for (const wchar_t* device : kDevices) {
    if (stem == device) return true;
  }
  // The system also answers to the superscript digits one to three here.
  const auto isPortDigit = [](wchar_t c) {
    return (c >= L'1' && c <= L'9') || c == L'\u00b9' || c == L'\u00b2' || c == L'\u00b3';
  };
  if (stem.size() == 4 && (stem.compare(0, 3, L"COM") == 0 || stem.compare(0, 3, L"LPT") == 0) &&
      isPortDigit(stem[3])) {
    return true;
  }
  return false;
}

}  // namespace

ZNTocNode::ZNTocNode(ZNTocNode* parent, ZNNodeType type)
    : creationTime{},
      lastAccessTime{},
      lastWriteTime{},
      attributes(0),
      rawLength(0),
      codec(ZN_CODEC_STORE),
      dataOffset(0),
      compressLength(0),
      type_(type),
      parent_(parent) {}

// parent_ is copied as a plain pointer, and the shared children still point to the original node
// as their parent.
ZNTocNode::ZNTocNode(const ZNTocNode& other) = default;
ZNTocNode& ZNTocNode::operator=(const ZNTocNode& other) = default;
ZNTocNode::~ZNTocNode() = default;

// Follows the parent pointers, which own nothing, so every ancestor must still be alive.
unsigned ZNTocNode::GetLevel() const {
  unsigned level = 0;
  for (const ZNTocNode* node = parent_; node != nullptr; node = node->parent_) ++level;
  return level;
}

unsigned ZNTocNode::GetFileNameBytesNum() const { return static_cast<unsigned>(name.size() * 2); }

// "." and ".." need no test of their own, as the trailing-dot rule refuses them.
bool ZNTocNode::IsSafeName(const std::wstring& text) {
  // The system drops trailing dots and blanks: "..." or "a." would name the
  // folder itself or another entry.
  if (text.empty() || text.back() == L'.' || text.back() == L' ') return false;
  for (wchar_t c : text) {
    if (c < 0x20 || c == L'\\' || c == L'/' || c == L':') return false;
  }
  // Characters no file name may hold, and halves of a surrogate pair
  // standing alone (file systems that store names as UTF-8 cannot hold
  // them): creating the file would fail, after the entries before it were
  // written.
  if (text.find_first_of(L"*?\"<>|") != std::wstring::npos) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const wchar_t c = text[i];
    if (c >= 0xDC00 && c <= 0xDFFF) return false;
    // A high half must be followed by a low half: D83D DE00 passes and both units are skipped,
    // while D83D at the end is refused.
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 == text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) return false;
      ++i;
    }
  }
  return !IsDeviceName(text);
}

// Summed in 64 bits so that Serial can detect a total beyond its 32-bit position. A folder "ab"
// holding an inline node "x" with 5 data bytes takes 62 + 4 + 12 + 2 + 5 = 85 bytes.
unsigned long long ZNTocNode::QuerySerialSize() const {
  unsigned long long size = GetFileNameBytesNum();
  if (type_ == ZN_NODE_INLINE) return size + kInlineRecord + buffer.GetDataLength();
  size += kFixedRecord;
  if (type_ == ZN_NODE_FOLDER) {
    for (const auto& child : children_) size += child->QuerySerialSize();
  }
  return size;
}

bool ZNTocNode::Serial(ZNBuffer<unsigned char>& out, unsigned& position) const {
  const unsigned long long size = QuerySerialSize();
  if (size > 0xFFFFFFFFull) return false;
  // Position is compared first, or the subtraction could wrap around. Once this passes,
  // SerialRecord writes without further room checks.
  if (position > out.GetCapacity() || out.GetCapacity() - position < size) return false;
  return SerialRecord(out, position);
}

// A refusal deeper in the tree can come after earlier records were written and position moved, so
// on false the caller must discard both. The data length of out is not set here.
bool ZNTocNode::SerialRecord(ZNBuffer<unsigned char>& out, unsigned& position) const {
  if (parent_ != nullptr && !IsSafeName(name)) return false;
  if (type_ > ZN_NODE_INLINE) return false;
  if (type_ == ZN_NODE_INLINE && buffer.GetDataLength() > MAX_INLINE_SIZE) return false;
  if (type_ == ZN_NODE_FOLDER && children_.size() > MAX_CHILDREN) return false;
  unsigned char* at = out.data() + position;
  const unsigned nameBytes = GetFileNameBytesNum();
  at[0] = type_;
  const unsigned count = type_ == ZN_NODE_FOLDER ? static_cast<unsigned>(children_.size()) : 0;
  // High byte first, unlike the other fields: 258 children give 00 01 02. Nodes that are not
  // folders write 0.
  at[1] = static_cast<unsigned char>(count >> 16);
  at[2] = static_cast<unsigned char>(count >> 8);
  at[3] = static_cast<unsigned char>(count);
  if (type_ == ZN_NODE_INLINE) {
    Put8(at + 4, nameBytes, 4);
    PutName(at + 8, name);
    const unsigned length = buffer.GetDataLength();
    Put8(at + 8 + nameBytes, length, 4);
    if (length != 0) std::memcpy(at + 12 + nameBytes, buffer.data(), length);
    position += kInlineRecord + nameBytes + length;
    return true;
  }
  Put8(at + 4, attributes, 4);
  Put8(at + 8, nameBytes, 4);
  PutName(at + 12, name);
  unsigned char* fixed = at + 12 + nameBytes;
  PutTime(fixed, creationTime);
  PutTime(fixed + 8, lastAccessTime);
  PutTime(fixed + 16, lastWriteTime);
  Put8(fixed + 24, rawLength, 8);
  Put8(fixed + 32, codec, 2);
  Put8(fixed + 34, dataOffset, 8);
  Put8(fixed + 42, compressLength, 8);
  // Moved before the children are written, so that the first one starts right behind this record.
  position += kFixedRecord + nameBytes;
  if (type_ == ZN_NODE_FOLDER) {
    for (const auto& child : children_) {
      if (!child->SerialRecord(out, position)) return false;
    }
  }
  return true;
}

bool ZNTocNode::Deserial(const ZNBuffer<unsigned char>& in, unsigned& position) {
  try {
    // Starts at this node's own level, so the depth limit counts from the root even when a subtree
    // is read.
    return DeserialAt(in, position, GetLevel());
  } catch (const std::bad_alloc&) {
    return false;
  }
}

// A record that fails its own checks leaves the node's fields as they were. If a child fails, this
// node has already been overwritten, holds the children read so far, and position has moved.
bool ZNTocNode::DeserialAt(const ZNBuffer<unsigned char>& in, unsigned& position, unsigned depth) {
  if (depth > MAX_DEPTH) return false;
  const unsigned end = in.GetDataLength();
  if (position > end) return false;
  const unsigned char* base = in.data();
  unsigned at = position;
  // Every length below is checked against what is left before it is used.
  auto left = [&]() { return end - at; };
  if (left() < 4) return false;
  const unsigned type = base[at];
  if (type > ZN_NODE_INLINE) return false;
  const unsigned count = (base[at + 1] << 16) | (base[at + 2] << 8) | base[at + 3];
  at += 4;
  const bool checkName = parent_ != nullptr;
  if (type == ZN_NODE_INLINE) {
    if (left() < 4) return false;
    const unsigned nameBytes = static_cast<unsigned>(Get8(base + at, 4));
    at += 4;
    // Comparing with what is left avoids adding nameBytes to at, which could wrap for a huge
    // length.
    if (nameBytes % 2 != 0 || left() < nameBytes) return false;
    std::wstring text = GetName(base + at, nameBytes);
    at += nameBytes;
    if (checkName && !IsSafeName(text)) return false;
    if (left() < 4) return false;
    const unsigned length = static_cast<unsigned>(Get8(base + at, 4));
    at += 4;
    if (length > MAX_INLINE_SIZE || left() < length) return false;
    if (buffer.GetCapacity() < length) buffer.SetCapacity(length);
    if (length != 0) std::memcpy(buffer.data(), base + at, length);
    buffer.SetDataLength(length);
    at += length;
    type_ = ZN_NODE_INLINE;
    name = text;
    // An inline record has none of these fields, so they are reset; a node that is read into again
    // would otherwise keep old values.
    attributes = 0;
    creationTime = lastAccessTime = lastWriteTime = FILETIME{};
    rawLength = compressLength = dataOffset = 0;
    codec = ZN_CODEC_STORE;
    children_.clear();
    position = at;
    return true;
  }
  if (left() < 8) return false;
  const DWORD attrs = static_cast<DWORD>(Get8(base + at, 4));
  const unsigned nameBytes = static_cast<unsigned>(Get8(base + at + 4, 4));
  at += 8;
  if (nameBytes % 2 != 0 || left() < nameBytes) return false;
  std::wstring text = GetName(base + at, nameBytes);
  at += nameBytes;
  if (checkName && !IsSafeName(text)) return false;
  // The 50 bytes behind the name are checked together, so the fixed offsets below need no checks
  // of their own.
  if (left() < kFixedRecord - 12) return false;
  const unsigned char* fixed = base + at;
  type_ = static_cast<ZNNodeType>(type);
  name = text;
  attributes = attrs;
  creationTime = GetTime(fixed);
  lastAccessTime = GetTime(fixed + 8);
  lastWriteTime = GetTime(fixed + 16);
  rawLength = Get8(fixed + 24, 8);
  codec = static_cast<ZNCompressCodeType>(Get8(fixed + 32, 2));
  dataOffset = Get8(fixed + 34, 8);
  compressLength = Get8(fixed + 42, 8);
  at += kFixedRecord - 12;
  position = at;
  children_.clear();
  if (type_ != ZN_NODE_FOLDER) return true;
  // Each child needs at least an inline record's bytes.
  if (static_cast<unsigned long long>(count) * kInlineRecord > end - position) return false;
  for (unsigned i = 0; i < count; ++i) {
    // Having this node as parent is what turns on the name check for the child. The folder type is
    // provisional and is replaced by the one in the record.
    auto child = std::make_shared<ZNTocNode>(this, ZN_NODE_FOLDER);
    if (!child->DeserialAt(in, position, depth + 1)) return false;
    // Added only once it is read in full, so a failed child is freed with its pointer.
    children_.push_back(child);
  }
  return true;
}

unsigned long long ZNTocNode::TotalRawLength() const {
  // Inline data counts as 0. A folder's own rawLength is added to that of its children.
  unsigned long long total = type_ == ZN_NODE_INLINE ? 0 : rawLength;
  if (type_ == ZN_NODE_FOLDER) {
    for (const auto& child : children_) total += child->TotalRawLength();
  }
  return total;
}

unsigned long long ZNTocNode::TotalCompressLength() const {
  unsigned long long total = type_ == ZN_NODE_INLINE ? 0 : compressLength;
  if (type_ == ZN_NODE_FOLDER) {
    for (const auto& child : children_) total += child->TotalCompressLength();
  }
  return total;
}

}  // namespace ZnLib
