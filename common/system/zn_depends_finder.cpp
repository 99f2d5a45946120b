#include "common/system/zn_depends_finder.h"

#include <windows.h>

#include <cstdint>

#include "common/foundation/zn_file.h"
#include "common/foundation/zn_string_convert.h"
#include "common/foundation/zn_string_utils.h"
#include "common/system/internal/zn_pe_layout.h"

namespace ZnLib {

namespace {

using internal::PELayout;

struct Section {
  uint32_t virtualAddress;
  uint32_t rawSize;
  uint32_t rawPointer;
};

// By raw size: an RVA past a section's raw data, or outside every section,
// gives offset 0.
uint64_t RvaToFileOffset(const std::vector<Section>& sections, uint32_t rva) {
  for (const Section& s : sections) {
    if (rva >= s.virtualAddress && static_cast<uint64_t>(rva) < static_cast<uint64_t>(s.virtualAddress) + s.rawSize) {
      return static_cast<uint64_t>(s.rawPointer) + (rva - s.virtualAddress);
    }
  }
  return 0;
}

// Reading nothing succeeds without touching the file: the file handle calls a
// read of no bytes a failure, and an empty import directory or section table
// is no bad file.
bool ReadAt(ZNFile& file, uint64_t offset, void* buffer, DWORD count, DWORD& read) {
  read = 0;
  if (count == 0) return true;
  unsigned long long position = 0;
  if (!file.Seek(static_cast<long long>(offset), FILE_BEGIN, position)) return false;
  return file.Read(buffer, count, read);
}

// Hands each whole entry of `entrySize` bytes of a directory to `visit`,
// as far as the file holds the directory, until `visit` says stop. The
// directory is read in pieces of a fixed size: its size comes from the file
// and may name 4 GiB, more than a 32-bit process can hold at once.
template <class Visit>
bool ForEachEntry(ZNFile& file, uint64_t fileSize, uint64_t offset, uint32_t size,
                  size_t entrySize, Visit visit) {
  if (offset > fileSize) return false;
  const uint64_t left = fileSize - offset;
  const uint64_t end = offset + (size < left ? size : left);
  uint8_t piece[64 * 32];  // a whole number of entries of 20 or 32 bytes
  const size_t perPiece = sizeof(piece) / entrySize * entrySize;
  for (uint64_t at = offset; end - at >= entrySize;) {
    const uint64_t wanted = end - at < perPiece ? (end - at) / entrySize * entrySize : perPiece;
    DWORD read = 0;
    if (!ReadAt(file, at, piece, static_cast<DWORD>(wanted), read)) return false;
    for (size_t i = 0; i + entrySize <= read; i += entrySize) {
      if (!visit(piece + i)) return true;
    }
    if (read < wanted) return true;
    at += wanted;
  }
  return true;
}

// The NUL-ended name at `offset`, at most 259 bytes; false when nothing is
// there to read.
bool ReadName(ZNFile& file, uint64_t offset, std::wstring& name) {
  char buffer[260] = {};
  DWORD read = 0;
  if (!ReadAt(file, offset, buffer, 259, read) || read == 0) return false;
  buffer[read] = '\0';
  name = ZNStringConvert::MultiByteToUnicodeString(buffer, -1, CP_ACP);
  return true;
}

}  // namespace

bool ZNDependsFinder::GetDependLibrarys(const std::wstring& path,
                                        std::vector<std::wstring>& names) {
  ZNFile file;
  if (!file.Create(path, FILE_GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0)) return false;
  unsigned long long fileSize = 0;
  if (!file.GetSize(fileSize)) return false;

  uint8_t dos[PELayout::kDosHeaderSize];
  DWORD read = 0;
  if (!ReadAt(file, 0, dos, sizeof(dos), read) || read != sizeof(dos) ||
      PELayout::U16(dos) != IMAGE_DOS_SIGNATURE) {
    return false;
  }
  const LONG lfanew = static_cast<LONG>(PELayout::U32(dos + 60));
  if (lfanew < 0) return false;
  uint8_t headers[PELayout::kPE32PlusHeadersSize];
  if (!ReadAt(file, static_cast<uint64_t>(lfanew), headers, sizeof(headers), read)) return false;
  PELayout layout;
  if (!layout.Parse(headers, read, static_cast<uint64_t>(lfanew)) ||
      !(layout.characteristics & IMAGE_FILE_EXECUTABLE_IMAGE)) {
    return false;
  }

  const uint64_t tableSize = uint64_t{layout.sectionCount} * PELayout::kSectionHeaderSize;
  if (layout.sectionTableOffset + tableSize > fileSize) return false;
  std::vector<uint8_t> table(static_cast<size_t>(tableSize));
  if (!ReadAt(file, layout.sectionTableOffset, table.data(), static_cast<DWORD>(tableSize),
              read) ||
      read != tableSize) {
    return false;
  }
  std::vector<Section> sections;
  for (uint16_t i = 0; i < layout.sectionCount; ++i) {
    const uint8_t* h = table.data() + i * PELayout::kSectionHeaderSize;
    sections.push_back(Section{PELayout::U32(h + 12), PELayout::U32(h + 16), PELayout::U32(h + 20)});
  }

  bool listed = ForEachEntry(
      file, fileSize, RvaToFileOffset(sections, layout.importRva), layout.importSize, 20,
      [&](const uint8_t* entry) {
        if (PELayout::U32(entry + 16) == 0) return false;
        std::wstring name;
        if (!ReadName(file, RvaToFileOffset(sections, PELayout::U32(entry + 12)), name)) {
          return false;
        }
        names.push_back(name);
        return true;
      });
  if (!listed) return false;
  listed = ForEachEntry(file, fileSize, RvaToFileOffset(sections, layout.delayImportRva),
                        layout.delayImportSize, 32, [&](const uint8_t* entry) {
                          // An entry of zeros ends the table.
                          bool zeros = true;
                          for (int i = 0; i < 32 && zeros; ++i) zeros = entry[i] == 0;
                          if (zeros) return false;
                          const uint32_t nameRva = PELayout::U32(entry + 4);
                          std::wstring name;
                          if (nameRva != 0 &&
                              ReadName(file, RvaToFileOffset(sections, nameRva), name)) {
                            names.push_back(name);
                          }
                          return true;
                        });
  return listed;
}

namespace {

bool Imports(const std::vector<std::wstring>& imported, const std::wstring& name) {
  for (const std::wstring& dll : imported) {
    if (ZNStringUtils::WildcardCompare(dll.c_str(), name.c_str(), true)) return true;
  }
  return false;
}

}  // namespace

bool ZNDependsFinder::CheckDependLibrary(const std::wstring& path, std::wstring name) {
  std::vector<std::wstring> imported;
  GetDependLibrarys(path, imported);
  return Imports(imported, name);
}

bool ZNDependsFinder::CheckDependLibrarys(const std::wstring& path,
                                          std::vector<std::wstring> names,
                                          std::vector<bool>& found) {
  std::vector<std::wstring> imported;
  if (!GetDependLibrarys(path, imported) && imported.empty()) return false;
  found.assign(names.size(), false);
  bool any = false;
  for (size_t i = 0; i < names.size(); ++i) {
    found[i] = Imports(imported, names[i]);
    any = any || found[i];
  }
  return any;
}

}  // namespace ZnLib
