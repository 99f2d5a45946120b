/*
 * Builds a map from DLL name to full path by reading the import tables of mapped files. The public
 * call empties the map and hands it to the recursive overload, which maps one file, reads its
 * normal and then its delayed descriptors, resolves each new name with GetDllFullPath and calls
 * itself on the path found. The map is both the result and the record of what was visited, and
 * programPath and appFolder pass unchanged to every depth.
 */
#include "common/system/zn_pe_depend.h"

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "common/foundation/zn_file_mapping_ex.h"
#include "common/foundation/zn_file_path_utils.h"
#include "common/foundation/zn_string_convert.h"
#include "common/system/internal/zn_pe_layout.h"
#include "common/system/zn_pe_info.h"

namespace ZnLib {

namespace {

std::wstring Join(const std::wstring& folder, const std::wstring& name) {
  if (folder.empty()) return name;
  const wchar_t last = folder[folder.size() - 1];
  return (last == L'\\' || last == L'/') ? folder + name : folder + L"\\" + name;
}

bool IsFile(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// The NUL-ended name at `offset`, lower case, read only inside the file and
// at most 259 bytes long; false when it runs off the end.
bool NameAt(const unsigned char* bytes, unsigned size, int offset, std::wstring& name) {
  if (offset < 0 || static_cast<unsigned>(offset) >= size) return false;
  const unsigned left = size - static_cast<unsigned>(offset);
  // The limit counts the NUL, so 259 name bytes fit; a longer name is refused, not cut. With 100
  // bytes left in the file, only those 100 are searched.
  const unsigned limit = left < 260 ? left : 260;
  const void* end = std::memchr(bytes + offset, 0, limit);
  if (end == nullptr) return false;
  name = ZNStringConvert::MultiByteToUnicodeString(
      reinterpret_cast<const char*>(bytes + offset),
      static_cast<int>(static_cast<const unsigned char*>(end) - (bytes + offset)), CP_ACP);
  CharLowerBuffW(&name[0], static_cast<DWORD>(name.size()));
  return !name.empty();
}

}  // namespace

// The returned reference is to files_, so the next call on the same object rewrites what an
// earlier caller still holds.
const std::map<std::wstring, std::wstring>& ZNPEDepend::GetDependFiles(
    const std::wstring& programPath, const std::wstring& appFolder) {
  files_.clear();
  GetDependFiles(programPath, programPath, appFolder, files_);
  return files_;
}

void ZNPEDepend::GetDependFiles(const std::wstring& filePath, const std::wstring& programPath,
                                const std::wstring& appFolder,
                                std::map<std::wstring, std::wstring>& found) {
  ZNFileMappingEx mapping;
  if (!mapping.MappingRawFile(filePath, ZNFileMappingEx::kAccessRead)) return;
  const unsigned char* bytes = static_cast<const unsigned char*>(mapping.GetMapAddress());
  const unsigned size = static_cast<unsigned>(ZNFilePathUtils::FileSize(filePath));
  if (bytes == nullptr) return;
  ZNPEInfo info(const_cast<unsigned char*>(bytes), size);
  if (!info.IsPEFile()) return;
  IMAGE_DOS_HEADER* dos = nullptr;
  if (!info.GetDosHeader(&dos)) return;
  const unsigned nt = static_cast<unsigned>(dos->e_lfanew);
  internal::PELayout layout;
  if (!layout.Parse(bytes + nt, size - nt, nt) || layout.importRva == 0) return;

  auto follow = [&](const std::wstring& name) {
    if (found.count(name)) return;
    const std::wstring path = GetDllFullPath(name, programPath, appFolder);
    // Recorded before descending: if a.dll imports b.dll and b.dll imports a.dll, the second
    // meeting finds the entry and the recursion ends.
    found[name] = path;
    if (!path.empty()) GetDependFiles(path, programPath, appFolder, found);
  };

  const int imports = info.RvaToOffset(layout.importRva);
  if (imports >= 0) {
    // The 64-bit offset keeps at + 20 from wrapping near 4 GiB. The walk does not use the
    // directory's size: it ends at an all-zero descriptor, an unreadable name or the file's end.
    for (unsigned long long at = static_cast<unsigned>(imports); at + 20 <= size; at += 20) {
      const unsigned char* d = bytes + at;
      bool empty = true;
      for (int i = 0; i < 20 && empty; ++i) empty = d[i] == 0;
      if (empty) break;
      std::wstring name;
      if (!NameAt(bytes, size, info.RvaToOffset(internal::PELayout::U32(d + 12)), name)) break;
      follow(name);
    }
  }

  if (layout.delayImportRva == 0) return;
  const int delayed = info.RvaToOffset(layout.delayImportRva);
  if (delayed < 0) return;
  // This table is bounded by its declared size instead: 96 bytes give 3 descriptors, and a
  // remainder under 32 is dropped. An unreadable name skips only its own descriptor.
  const unsigned long long count = layout.delayImportSize / 32;
  for (unsigned long long i = 0; i < count; ++i) {
    const unsigned long long at = static_cast<unsigned>(delayed) + i * 32;
    if (at + 32 > size) break;
    std::wstring name;
    if (!NameAt(bytes, size, info.RvaToOffset(internal::PELayout::U32(bytes + at + 4)), name)) {
      continue;
    }
    follow(name);
  }
}

std::wstring ZNPEDepend::GetDllFullPath(const std::wstring& name, const std::wstring& programPath,
                                        const std::wstring& appFolder) {
  const std::wstring::size_type slash = programPath.find_last_of(L"\\/");
  const bool hasProgramFolder = slash != std::wstring::npos;
  const std::wstring programFolder = hasProgramFolder ? programPath.substr(0, slash) : L"";
  std::vector<std::wstring> candidates;
  if (hasProgramFolder) candidates.push_back(Join(programFolder, name));
  candidates.push_back(Join(appFolder, name));
  wchar_t folder[MAX_PATH];
  if (GetSystemDirectoryW(folder, MAX_PATH)) candidates.push_back(Join(folder, name));
  if (GetWindowsDirectoryW(folder, MAX_PATH)) candidates.push_back(Join(folder, name));
  // Asked without a buffer, the call returns the length needed with the NUL, or 0 when there is no
  // such variable.
  const DWORD length = GetEnvironmentVariableW(L"path", nullptr, 0);
  if (length > 0) {
    std::vector<wchar_t> value(length + 1);
    GetEnvironmentVariableW(L"path", value.data(), length + 1);
    std::wstring rest = value.data();
    std::wstring::size_type start = 0;
    while (start <= rest.size()) {
      const std::wstring::size_type end = rest.find(L';', start);
      const std::wstring entry =
          rest.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start);
      // An empty entry, as in "a;;b" or after a closing semicolon, is dropped: Join would return
      // the bare name and IsFile would test it in the current directory.
      if (!entry.empty()) candidates.push_back(Join(entry, name));
      if (end == std::wstring::npos) break;
      start = end + 1;
    }
  }
  for (const std::wstring& candidate : candidates) {
    if (IsFile(candidate)) return candidate;
  }
  // Tried last, so a copy in one of the folders above wins. The patterns need the lower-case name:
  // msvcr100.dll gives version 100 and the folder Microsoft.VC100.CRT, while msvcrt.dll has no
  // number and matches neither.
  if (hasProgramFolder) {
    int version = 0;
    if ((swscanf(name.c_str(), L"msvcr%d.dll", &version) == 1 ||
         swscanf(name.c_str(), L"msvcp%d.dll", &version) == 1) &&
        version != 0) {
      wchar_t crt[64];
      swprintf(crt, 64, L"Microsoft.VC%d.CRT", version);
      const std::wstring path = Join(Join(programFolder, crt), name);
      if (IsFile(path)) return path;
    }
  }
  return std::wstring();
}

}  // namespace ZnLib
