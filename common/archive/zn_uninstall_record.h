#ifndef COMMON_ARCHIVE_ZN_UNINSTALL_RECORD_H_
#define COMMON_ARCHIVE_ZN_UNINSTALL_RECORD_H_

#include <map>
#include <string>
#include <vector>

#include "common/foundation/zn_buffer.h"
#include "common/foundation/zn_export.h"

namespace ZnLib {

// The uninstall record "ZNUnistall.dat" and the encodings it shares with
// packages: "ZNUT", a version byte, then blocks of {u32 length, bytes}
// (entries, registry undo data, and from version 2 task lines, the package
// .reg text and the metadata). A block above 10 MiB, a short block and an
// entry list whose entries run past their block or have odd lengths make the
// whole record unreadable. An entry may name a path on the network (a
// desktop redirected to a server): the uninstall decides what it removes.
class ZN_API ZNUninstallRecord {
 public:
  static constexpr unsigned kMaxBlock = 0xA00000;
  static constexpr unsigned char kVersion = 2;

  unsigned char version = 0;
  ZNBuffer<unsigned char> entries;
  ZNBuffer<unsigned char> registry;
  ZNBuffer<unsigned char> tasks;
  ZNBuffer<unsigned char> regText;
  ZNBuffer<unsigned char> metadata;

  // All blocks the version holds; false for anything damaged.
  bool Read(const std::wstring& path);
  // False, writing nothing, for blocks Read would refuse. The record is
  // written beside `path` and put in its place whole, so a failed write
  // leaves the record that was there. Without `replace` it fails, writing
  // nothing, when a record is at `path` by the time it is put in place.
  bool Write(const std::wstring& path, bool replace = true) const;
  // `path` with a part no other call of this process or another gives, and
  // `suffix`: the name of a temporary the caller then creates exclusively.
  static std::wstring UniqueName(const std::wstring& path, const wchar_t* suffix);

  // Entries {u32 byte length, UTF-16LE}; false, adding nothing, when
  // damaged.
  static bool ParseEntries(const ZNBuffer<unsigned char>& block, std::vector<std::wstring>& out);
  // What ParseEntries refuses, found without making the entries.
  static bool CheckEntries(const ZNBuffer<unsigned char>& block);
  static void AppendEntry(ZNBuffer<unsigned char>& block, const std::wstring& entry);
  // u32 count, then per line a u32 length in UTF-16 units and the units.
  // Data that ends early throws std::bad_exception.
  static void ReadLines(const unsigned char* data, unsigned size, std::vector<std::wstring>& out);
  static void WriteLines(const std::vector<std::wstring>& lines, ZNBuffer<unsigned char>& out);
  // u32 pair count, key and value as texts above; a key already in `out`
  // keeps its value. Throws std::bad_exception like ReadLines.
  static void ReadMap(const unsigned char* data, unsigned size, std::map<std::wstring, std::wstring>& out);
  static void WriteMap(const std::map<std::wstring, std::wstring>& pairs, ZNBuffer<unsigned char>& out);
};

}  // namespace ZnLib

#endif  // COMMON_ARCHIVE_ZN_UNINSTALL_RECORD_H_
