/*
 * Converts a string map to a compact byte form and back. Serial builds the bytes in a temporary
 * string and copies them out only if they fit. Deserial walks the input with one offset that its
 * helpers advance and never move past the end, which keeps their size - at subtractions from
 * wrapping.
 */
#include "common/archive/zn_meta_map.h"

#include "common/archive/zn_toc_node.h"

namespace ZnLib {

namespace {

void PutU32(std::basic_string<unsigned char>& out, unsigned value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<unsigned char>(value >> (8 * i)));
}

void PutText(std::basic_string<unsigned char>& out, const std::wstring& text) {
  PutU32(out, static_cast<unsigned>(text.size()));
  for (wchar_t c : text) {
    out.push_back(static_cast<unsigned char>(c));
    out.push_back(static_cast<unsigned char>(static_cast<unsigned>(c) >> 8));
  }
}

bool GetU32(const unsigned char* data, size_t size, size_t& at, unsigned& value) {
  if (size - at < 4) return false;
  // Little-endian: 01 02 00 00 gives 513. The top byte is made unsigned before the shift, as
  // shifting it as an int could reach the sign bit.
  value = data[at] | (data[at + 1] << 8) | (data[at + 2] << 16) |
          (static_cast<unsigned>(data[at + 3]) << 24);
  at += 4;
  return true;
}

bool GetText(const unsigned char* data, size_t size, size_t& at, std::wstring& text) {
  unsigned units = 0;
  if (!GetU32(data, size, at, units)) return false;
  // Tested before the resize, so a huge count in a short input is refused without allocating.
  if ((size - at) / 2 < units) return false;
  text.resize(units);
  for (unsigned i = 0; i < units; ++i) {
    text[i] = static_cast<wchar_t>(data[at + 2 * i] | (data[at + 2 * i + 1] << 8));
  }
  at += 2ull * units;
  return true;
}

}  // namespace

bool ZNMetaMap::Serial(const std::map<std::wstring, std::wstring>& pairs,
                       ZNBuffer<unsigned char>& out) {
  std::basic_string<unsigned char> bytes;
  PutU32(bytes, static_cast<unsigned>(pairs.size()));
  // std::map orders wchar_t keys by code unit, the order readers expect.
  for (const auto& pair : pairs) {
    PutText(bytes, pair.first);
    PutText(bytes, pair.second);
    // Checked after each pair, so an oversized map stops early with out unchanged.
    if (bytes.size() > ZNTocNode::MAX_INLINE_SIZE) return false;
  }
  const unsigned length = static_cast<unsigned>(bytes.size());
  if (out.GetCapacity() < length) out.SetCapacity(length);
  std::copy(bytes.begin(), bytes.end(), out.data());
  out.SetDataLength(length);
  return true;
}

bool ZNMetaMap::Deserial(const ZNBuffer<unsigned char>& in,
                         std::map<std::wstring, std::wstring>& pairs) {
  // After a failure, pairs keeps the entries read before it.
  pairs.clear();
  const unsigned char* data = in.data();
  const size_t size = in.GetDataLength();
  size_t at = 0;
  unsigned count = 0;
  if (!GetU32(data, size, at, count)) return false;
  for (unsigned i = 0; i < count; ++i) {
    std::wstring key;
    std::wstring value;
    if (!GetText(data, size, at, key) || !GetText(data, size, at, value)) return false;
    pairs.emplace(key, value);  // the first of a repeated key stays
  }
  return at == size;
}

}  // namespace ZnLib
