#ifndef COMMON_ARCHIVE_ZN_INSTALL_SEARCH_STATE_H_
#define COMMON_ARCHIVE_ZN_INSTALL_SEARCH_STATE_H_

// What the installation search reads off the machine after every step: the
// scratch folders and key read whole into one map, an ini value by value,
// and an uninstall record read from its bytes by its documented layout.
// Kept apart from the search so that what it holds things against does not
// go through the code it searches.
#include <windows.h>

#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "common/archive/zn_archive_test_util.h"
#include "testing/scoped_temp_dir.h"

namespace install_search {

using State = std::map<std::wstring, std::string>;

inline std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < bytes.size() && i < 48; ++i) {
    out += kDigits[static_cast<unsigned char>(bytes[i]) >> 4];
    out += kDigits[static_cast<unsigned char>(bytes[i]) & 15];
  }
  return bytes.size() > 48 ? out + "..." : out;
}

// An ini file read as any program reads it, value by value: "N name" ->
// mark for the file and "I name\section|key" -> value for each value, so
// that a value another program wrote into it is told from one of ours
// whatever the order of the lines.
inline void ReadIni(const std::string& text, const std::wstring& name, State& out) {
  const auto trim = [](std::string part) {
    const size_t first = part.find_first_not_of(" \t\r");
    const size_t last = part.find_last_not_of(" \t\r");
    return first == std::string::npos ? std::string() : part.substr(first, last - first + 1);
  };
  std::string section;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    line = trim(line);
    if (line.empty() || line[0] == ';') continue;
    if (line[0] == '[') {
      section = line.substr(1, line.find(']') - 1);
      continue;
    }
    const size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    const std::string key = trim(line.substr(0, equals));
    out[L"I " + name + L"\\" + std::wstring(section.begin(), section.end()) + L"|" +
        std::wstring(key.begin(), key.end())] = trim(line.substr(equals + 1));
  }
}

inline bool IsIni(const std::wstring& name) {
  return name.size() > 4 && _wcsicmp(name.c_str() + name.size() - 4, L".ini") == 0;
}

// "D name" -> mark for a folder, "F name" -> mark and bytes for a file
// (the mark "r:" when it is read-only); an ini as ReadIni reads it.
inline void ReadFolder(const std::wstring& folder, const std::wstring& prefix, State& out) {
  archive_test::ForEachEntry(folder, [&](const std::wstring& name, const std::wstring& path,
                                         const WIN32_FIND_DATAW& data) {
    // A read-only mark is part of what is there.
    const std::string mark = data.dwFileAttributes & FILE_ATTRIBUTE_READONLY ? "r:" : "";
    if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      out[L"D " + prefix + name] = mark;
      ReadFolder(path, prefix + name + L"\\", out);
    } else if (IsIni(name)) {
      out[L"N " + prefix + name] = mark;
      ReadIni(qvtest::ReadFileBytes(path), prefix + name, out);
    } else {
      out[L"F " + prefix + name] = mark + qvtest::ReadFileBytes(path);
    }
  });
}

// "K path" for a key, "V path|name" -> type and bytes for a value.
inline void ReadKey(HKEY key, const std::wstring& prefix, State& out) {
  wchar_t name[512];
  for (DWORD i = 0;; ++i) {
    DWORD length = 512;
    BYTE data[4096];
    DWORD size = sizeof(data), type = 0;
    if (RegEnumValueW(key, i, name, &length, nullptr, &type, data, &size) != ERROR_SUCCESS) break;
    out[L"V " + prefix + L"|" + std::wstring(name, length)] =
        std::to_string(type) + ":" + std::string(reinterpret_cast<const char*>(data), size);
  }
  for (DWORD i = 0;; ++i) {
    DWORD length = 512;
    if (RegEnumKeyExW(key, i, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    const std::wstring sub(name, length);
    HKEY child = nullptr;
    if (RegOpenKeyExW(key, sub.c_str(), 0, KEY_READ, &child) != ERROR_SUCCESS) continue;
    out[L"K " + prefix + L"\\" + sub] = std::string();
    ReadKey(child, prefix + L"\\" + sub, out);
    RegCloseKey(child);
  }
}

// Whether the entry is a folder above `folder` (relative to the scratch folder).
inline bool IsAncestor(const std::wstring& entry, const std::wstring& folder) {
  const std::wstring path = entry.substr(2) + L"\\";
  return entry[0] == L'D' && folder.size() > path.size() && folder.compare(0, path.size(), path) == 0;
}

// An ini holds its values as a folder its files.
inline bool IsContainer(const std::wstring& entry) { return entry[0] == L'D' || entry[0] == L'K' || entry[0] == L'N'; }

// Whether `state` holds an entry below the container `entry` that is not in `ours`.
inline bool HoldsOthers(const State& state, const std::wstring& entry, const std::set<std::wstring>& ours) {
  const std::wstring below = entry.substr(2) + L"\\";
  const std::wstring belowValue = entry.substr(2) + L"|";
  for (const auto& item : state) {
    const std::wstring path = item.first.substr(2);
    const bool inside = path.compare(0, below.size(), below) == 0 ||
                        (entry[0] == L'K' && item.first[0] == L'V' && path.compare(0, belowValue.size(), belowValue) == 0);
    if (inside && ours.count(item.first) == 0) return true;
  }
  return false;
}

// The record read from its bytes by the layout it is documented to have,
// not through the product's reader, so that a fault its writer and reader
// share shows: "ZNUT", a version byte, then blocks {u32 length, bytes}:
// the entries ({u32 byte length, UTF-16LE} each), the registry inverses
// (u32 count, u32 byte total, per key a u32 length and the key), then the
// task lines, the .reg text and the metadata. A key: u32 path length in
// UTF-16 units, the path ("-" before a key the undo removes), u32 sub key
// count and each a u32 length and a key, u32 value count and each a u32
// name length in units, the name, a u16 type, a u32 data length and the
// data. Little-endian throughout.
struct RecordBytes {
  std::vector<std::wstring> entries;
  // Full paths of the keys the undo removes (made by the installation).
  std::vector<std::wstring> madeKeys;
  // "full path|name" of every value an inverse names.
  std::vector<std::wstring> values;
};

class ByteCursor {
 public:
  ByteCursor(const std::string& bytes, size_t at, size_t end) : bytes_(bytes), at_(at), end_(end) {}
  bool Number(unsigned& out) {
    if (end_ - at_ < 4) return false;
    out = 0;
    for (int i = 3; i >= 0; --i) out = (out << 8) | static_cast<unsigned char>(bytes_[at_ + i]);
    at_ += 4;
    return true;
  }
  bool Short(unsigned& out) {
    if (end_ - at_ < 2) return false;
    out = static_cast<unsigned char>(bytes_[at_]) | (static_cast<unsigned char>(bytes_[at_ + 1]) << 8);
    at_ += 2;
    return true;
  }
  bool Units(size_t units, std::wstring& out) {
    if ((end_ - at_) / 2 < units) return false;
    out.clear();
    for (size_t i = 0; i < units; ++i) {
      out += static_cast<wchar_t>(static_cast<unsigned char>(bytes_[at_ + 2 * i]) |
                                  (static_cast<unsigned char>(bytes_[at_ + 2 * i + 1]) << 8));
    }
    at_ += units * 2;
    return true;
  }
  bool Skip(size_t count) {
    if (end_ - at_ < count) return false;
    at_ += count;
    return true;
  }
  size_t At() const { return at_; }
  bool AtEnd() const { return at_ == end_; }

 private:
  const std::string& bytes_;
  size_t at_, end_;
};

inline bool ReadInverse(const std::string& bytes, size_t at, size_t end, int depth, RecordBytes& out) {
  ByteCursor cursor(bytes, at, end);
  unsigned units = 0, subs = 0, values = 0;
  std::wstring path;
  if (depth > 64 || !cursor.Number(units) || !cursor.Units(units, path) || !cursor.Number(subs)) return false;
  const bool removed = !path.empty() && path[0] == L'-';
  if (removed) path.erase(0, 1);
  // A key of no path below the root marks an inverse, changes nothing, or
  // holds what the installation wrote into the values its parent names.
  const bool real = path.find(L'\\') != std::wstring::npos;
  if (removed && real) out.madeKeys.push_back(path);
  for (unsigned i = 0; i < subs; ++i) {
    unsigned length = 0;
    if (!cursor.Number(length) || !ReadInverse(bytes, cursor.At(), cursor.At() + length, depth + 1, out) ||
        !cursor.Skip(length)) {
      return false;
    }
  }
  if (!cursor.Number(values)) return false;
  for (unsigned i = 0; i < values; ++i) {
    unsigned nameUnits = 0, type = 0, length = 0;
    std::wstring name;
    if (!cursor.Number(nameUnits) || !cursor.Units(nameUnits, name) || !cursor.Short(type) ||
        !cursor.Number(length) || !cursor.Skip(length)) {
      return false;
    }
    if (real) out.values.push_back(path + L"|" + name);
  }
  return cursor.AtEnd();
}

inline bool ReadRecordBytes(const std::string& bytes, RecordBytes& out) {
  if (bytes.size() < 5 || bytes.compare(0, 4, "ZNUT") != 0 || bytes[4] == 0) return false;
  ByteCursor record(bytes, 5, bytes.size());
  std::vector<std::pair<size_t, size_t>> blocks;
  for (int i = 0; i < (bytes[4] == 1 ? 2 : 5); ++i) {
    unsigned length = 0;
    if (!record.Number(length)) return false;
    blocks.emplace_back(record.At(), record.At() + length);
    if (!record.Skip(length)) return false;
  }
  if (!record.AtEnd()) return false;
  ByteCursor entries(bytes, blocks[0].first, blocks[0].second);
  while (!entries.AtEnd()) {
    unsigned length = 0;
    std::wstring entry;
    if (!entries.Number(length) || length % 2 != 0 || !entries.Units(length / 2, entry)) return false;
    out.entries.push_back(entry);
  }
  if (blocks[1].first == blocks[1].second) return true;
  ByteCursor list(bytes, blocks[1].first, blocks[1].second);
  unsigned count = 0, total = 0;
  if (!list.Number(count) || !list.Number(total)) return false;
  for (unsigned i = 0; i < count; ++i) {
    unsigned length = 0;
    if (!list.Number(length) || !ReadInverse(bytes, list.At(), list.At() + length, 0, out) || !list.Skip(length)) {
      return false;
    }
  }
  return list.AtEnd();
}

// `path` past `prefix` (ignoring case) when it lies in it; false otherwise.
inline bool Below(const std::wstring& path, const std::wstring& prefix, std::wstring& rest) {
  if (path.size() < prefix.size() || _wcsnicmp(path.c_str(), prefix.c_str(), prefix.size()) != 0) return false;
  rest = path.substr(prefix.size());
  return true;
}

}  // namespace install_search

#endif  // COMMON_ARCHIVE_ZN_INSTALL_SEARCH_STATE_H_
