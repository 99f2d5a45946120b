#ifndef COMMON_SYSTEM_INTERNAL_ZN_LIST_VIEW_ITEM_RECORD_H_
#define COMMON_SYSTEM_INTERNAL_ZN_LIST_VIEW_ITEM_RECORD_H_

#include <windows.h>

#include <commctrl.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace ZnLib {
namespace internal {

// The list view item record (LVITEMW) as the process that owns the list
// view reads it: a 64-bit Explorer reads its text pointer at offset 24, with
// eight bytes, where a 32-bit one reads four bytes at offset 20. The record
// is written into that process, so its layout is the owner's, not ours.
struct ListViewItemLayout {
  size_t prefixSize;         // the record up to and including iIndent, padded
  size_t textPointerOffset;  // pszText
  size_t textPointerSize;
  size_t capacityOffset;     // cchTextMax
};

inline ListViewItemLayout ItemLayoutFor(bool owner64) {
  if (owner64) return ListViewItemLayout{56, 24, 8, 32};
  return ListViewItemLayout{40, 20, 4, 24};
}

// Our own build reads the record as the system's header lays it out.
static_assert(offsetof(LVITEMW, pszText) == (sizeof(void*) == 8 ? 24 : 20), "text pointer");
static_assert(offsetof(LVITEMW, cchTextMax) == (sizeof(void*) == 8 ? 32 : 24), "text capacity");

const unsigned kItemTextCapacity = 260;  // characters the list view may write
// The text buffer after the record: the capacity and room for a terminator.
const size_t kItemTextBytes = (kItemTextCapacity + 2) * sizeof(wchar_t);

// The block written at `remoteAddress` in the owner: the zeroed record with
// its text pointer at the block's text buffer, then that buffer. False when
// the owner cannot hold the buffer's address in its pointer.
inline bool BuildItemTextRequest(bool owner64, uint64_t remoteAddress, std::vector<unsigned char>& block) {
  const ListViewItemLayout layout = ItemLayoutFor(owner64);
  const uint64_t text = remoteAddress + layout.prefixSize;
  if (!owner64 && text > 0xFFFFFFFFull) return false;
  block.assign(layout.prefixSize + kItemTextBytes, 0);
  if (owner64) {
    std::memcpy(&block[layout.textPointerOffset], &text, sizeof(uint64_t));
  } else {
    const uint32_t text32 = static_cast<uint32_t>(text);
    std::memcpy(&block[layout.textPointerOffset], &text32, sizeof(uint32_t));
  }
  const int32_t capacity = kItemTextCapacity;
  std::memcpy(&block[layout.capacityOffset], &capacity, sizeof(capacity));
  return true;
}

// The text in a block read back from the owner, ended inside the block
// whatever the owner left there.
inline std::wstring ItemTextOf(bool owner64, const std::vector<unsigned char>& block) {
  const size_t prefix = ItemLayoutFor(owner64).prefixSize;
  if (block.size() < prefix + kItemTextBytes) return std::wstring();
  std::vector<wchar_t> text(kItemTextCapacity + 2, L'\0');
  std::memcpy(text.data(), &block[prefix], kItemTextBytes);
  text.back() = L'\0';
  return std::wstring(text.data());
}

// Whether a process runs 64-bit code, from the word size of this build and
// what IsWow64Process says of both. False when that cannot be told.
inline bool ProcessIs64Bit(HANDLE process, bool& is64) {
  BOOL selfWow = FALSE;
  BOOL otherWow = FALSE;
  if (!IsWow64Process(GetCurrentProcess(), &selfWow) || !IsWow64Process(process, &otherWow)) return false;
  const bool system64 = sizeof(void*) == 8 || selfWow != FALSE;
  is64 = system64 && otherWow == FALSE;
  return true;
}

}  // namespace internal
}  // namespace ZnLib

#endif  // COMMON_SYSTEM_INTERNAL_ZN_LIST_VIEW_ITEM_RECORD_H_
