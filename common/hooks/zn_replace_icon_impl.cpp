/*
 * Swaps the images of an icon group inside a PE file for those of an .ico file. The .ico is read
 * and checked first, then the target's resources are enumerated for group languages and the
 * highest icon id, and last a new group and its images are written to a staged copy that is
 * committed only on success. When the source is another PE, its icon is first saved to a temporary
 * .ico and takes the same path. The enumeration callbacks are static and reach the object through
 * their LONG_PTR parameter, leaving results in its members, so enumeration has to come before the
 * ids are assigned.
 */
#include "common/hooks/zn_replace_icon_impl.h"

#include <cstdint>
#include <cstring>
#include <new>

#include "common/foundation/zn_file_system_utils.h"
#include "common/foundation/zn_staged_file.h"
#include "common/foundation/zn_temp_file.h"
#include "common/hooks/zn_icon_extract.h"
#include "common/hooks/zn_icon_group.h"

namespace ZnLib {

namespace {

// Seeks to an absolute offset, so no call depends on where an earlier one left the file pointer. A
// short read counts as failure, which means a true result guarantees that all of the requested
// bytes were filled.
bool ReadAt(HANDLE file, uint64_t offset, void* out, DWORD size) {
  LARGE_INTEGER at;
  at.QuadPart = static_cast<LONGLONG>(offset);
  LARGE_INTEGER landed;
  if (!SetFilePointerEx(file, at, &landed, FILE_BEGIN) || landed.QuadPart != at.QuadPart) {
    return false;
  }
  DWORD got = 0;
  return ReadFile(file, out, size, &got, nullptr) && got == size;
}

// One pointer for every instance. Only the final write goes through it; discarding a failed update
// calls the Windows function directly.
ZNReplaceIconImpl::EndUpdateFunction g_endUpdate = &EndUpdateResourceW;

}  // namespace

void ZNReplaceIconImpl::SetEndUpdateFunctionForTesting(EndUpdateFunction function) {
  // Null puts the real function back.
  g_endUpdate = function != nullptr ? function : &EndUpdateResourceW;
}

ZNReplaceIconImpl::ZNReplaceIconImpl()
    : m_language(0), m_highestIconId(0), m_bundles(), m_bundleCount(0) {}

bool ZNReplaceIconImpl::ReplaceIcon(const std::wstring& icoPath, const std::wstring& pePath,
                                    WORD groupId) {
  ICONDIR header;
  std::vector<ICONDIRENTRY> entries;
  std::vector<std::vector<BYTE>> images;
  // A malformed .ico is refused here, before the target is opened at all.
  if (!ExtractIcoFromFile(icoPath, header, entries, images)) return false;
  if (!EnumResourceTypesInFile(pePath)) return false;
  bool recorded = false;
  WORD language = 0;
  for (WORD i = 0; i < m_bundleCount && !recorded; ++i) {
    recorded = m_bundles[i].id == groupId;
    if (recorded) language = static_cast<WORD>(m_bundles[i].language);
  }
  // A group after the table's last is asked for its language on its own:
  // written in language 0 it would be a second group beside the old one,
  // which stays what Windows shows.
  if (!recorded) language = GroupLanguage(pePath, groupId);
  const bool replaced = ReplaceIconResource(pePath, groupId, language, header, entries, images);
  // Cleared only now, because ReplaceIconResource still needs the highest icon id to number extra
  // images.
  m_bundleCount = 0;
  m_highestIconId = 0;
  return replaced;
}

bool ZNReplaceIconImpl::ReplaceIconByPE(const std::wstring& sourcePe, const std::wstring& targetPe,
                                        WORD groupId) {
  ZNIconExtract source(sourcePe);
  if (!source.IsOpen()) return false;
  std::wstring folder, path;
  ZNTempFile temp;
  if (!ZNFileSystemUtils::MyGetTempPath(folder) || !temp.CreateTempFile(folder, path)) {
    return false;
  }
  // Going through an .ico file gives the extracted icon the same bounds checks as one supplied by
  // the caller. The temporary file object stays in scope until ReplaceIcon has returned.
  return source.SaveIcon(path) && ReplaceIcon(path, targetPe, groupId);
}

bool ZNReplaceIconImpl::ExtractIcoFromFile(const std::wstring& icoPath, ICONDIR& header,
                                           std::vector<ICONDIRENTRY>& entries,
                                           std::vector<std::vector<BYTE>>& images) {
  HANDLE file = CreateFileW(icoPath.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  LARGE_INTEGER fileSize = {};
  bool ok = GetFileSizeEx(file, &fileSize) &&
            ReadAt(file, 0, &header, offsetof(ICONDIR, idEntries)) && header.idCount != 0;
  // Computed in 64 bits. With the 6-byte header and 16-byte entries of the .ico format, two images
  // give 6 + 2 * 16 = 38, the first offset where image data may start.
  const uint64_t directoryEnd =
      offsetof(ICONDIR, idEntries) + static_cast<uint64_t>(header.idCount) * sizeof(ICONDIRENTRY);
  ok = ok && directoryEnd <= static_cast<uint64_t>(fileSize.QuadPart);
  if (ok) {
    // Bounded by the file's size, checked above.
    entries.resize(header.idCount);
    ok = ReadAt(file, offsetof(ICONDIR, idEntries), entries.data(),
                static_cast<DWORD>(entries.size() * sizeof(ICONDIRENTRY)));
  }
  // Every image lies after the directory, and all of them together take no
  // more than the bytes there: 65,535 entries naming the whole file would
  // otherwise ask for 65,535 copies of it.
  uint64_t total = 0;
  for (size_t i = 0; ok && i < entries.size(); ++i) {
    const ICONDIRENTRY& entry = entries[i];
    total += entry.dwBytesInRes;
    // The sum of offset and size is widened to 64 bits so that it cannot wrap round and pass. The
    // subtraction cannot go below zero, since the directory was already found to fit. In a
    // 1000-byte file with two entries, the images may take 962 bytes together.
    ok = entry.dwBytesInRes > 0 && entry.dwImageOffset >= directoryEnd &&
         static_cast<uint64_t>(entry.dwImageOffset) + entry.dwBytesInRes <=
             static_cast<uint64_t>(fileSize.QuadPart) &&
         total <= static_cast<uint64_t>(fileSize.QuadPart) - directoryEnd;
  }
  for (size_t i = 0; ok && i < entries.size(); ++i) {
    const ICONDIRENTRY& entry = entries[i];
    // Caught here so that running out of memory ends like a failed read: the handle is still
    // closed and the caller gets false.
    try {
      images.emplace_back(entry.dwBytesInRes);
    } catch (const std::bad_alloc&) {
      ok = false;
      break;
    }
    ok = ReadAt(file, entry.dwImageOffset, images.back().data(), entry.dwBytesInRes);
  }
  CloseHandle(file);
  // A failure part-way through leaves the caller empty lists, not some of the images.
  if (!ok) {
    entries.clear();
    images.clear();
  }
  return ok;
}

WORD ZNReplaceIconImpl::GroupLanguage(const std::wstring& pePath, WORD groupId) {
  HMODULE module = LoadLibraryExW(pePath.c_str(), nullptr,
                                  LOAD_LIBRARY_AS_DATAFILE | DONT_RESOLVE_DLL_REFERENCES);
  if (module == nullptr) return 0;
  // Reset first, so that a group for which no language is reported yields 0 and not the language
  // of the group enumerated before it.
  m_language = 0;
  EnumResourceLanguagesW(module, RT_GROUP_ICON, MAKEINTRESOURCEW(groupId), &EnumLangsFunc,
                         reinterpret_cast<LONG_PTR>(this));
  FreeLibrary(module);
  return m_language;
}

bool ZNReplaceIconImpl::EnumResourceTypesInFile(const std::wstring& pePath) {
  HMODULE module = LoadLibraryExW(pePath.c_str(), nullptr,
                                  LOAD_LIBRARY_AS_DATAFILE | DONT_RESOLVE_DLL_REFERENCES);
  if (module == nullptr) return false;
  m_bundleCount = 0;
  m_highestIconId = 0;
  const BOOL listed =
      EnumResourceTypesW(module, &EnumTypesFunc, reinterpret_cast<LONG_PTR>(this));
  // Freed before anything updates the file: Windows refuses to rewrite a
  // file that is mapped.
  FreeLibrary(module);
  return listed != FALSE;
}

// Skips the other resource types and always returns TRUE, so the walk goes on even when the name
// enumeration below was stopped early by a full table. RT_ICON ids are therefore still counted
// whichever type comes first.
BOOL CALLBACK ZNReplaceIconImpl::EnumTypesFunc(HMODULE module, LPWSTR type, LONG_PTR param) {
  if (type == RT_ICON || type == RT_GROUP_ICON) {
    EnumResourceNamesW(module, type, &EnumNamesFunc, param);
  }
  return TRUE;
}

BOOL CALLBACK ZNReplaceIconImpl::EnumNamesFunc(HMODULE module, LPCWSTR type, LPWSTR name,
                                               LONG_PTR param) {
  ZNReplaceIconImpl* self = reinterpret_cast<ZNReplaceIconImpl*>(param);
  if (!IS_INTRESOURCE(name)) return TRUE;  // text names are not ours to count
  const WORD id = static_cast<WORD>(reinterpret_cast<uintptr_t>(name));
  if (type == RT_ICON) {
    if (id > self->m_highestIconId) self->m_highestIconId = id;
    return TRUE;
  }
  // Stops the listing of groups only. ReplaceIcon looks up a group that did not fit by itself,
  // through GroupLanguage.
  if (self->m_bundleCount >= MAX_NR_BUNDLES) return FALSE;
  self->m_language = 0;
  EnumResourceLanguagesW(module, type, name, &EnumLangsFunc, param);
  self->m_bundles[self->m_bundleCount].id = id;
  self->m_bundles[self->m_bundleCount].language = self->m_language;
  ++self->m_bundleCount;
  return TRUE;
}

// Each call overwrites the last, so a group present in several languages ends up with the one
// reported last.
BOOL CALLBACK ZNReplaceIconImpl::EnumLangsFunc(HMODULE, LPCWSTR, LPCWSTR, WORD language,
                                               LONG_PTR param) {
  reinterpret_cast<ZNReplaceIconImpl*>(param)->m_language = language;
  return TRUE;
}

bool ZNReplaceIconImpl::ExtractGroupIconDirs(const std::wstring& pePath, WORD groupId,
                                             WORD language, MEMICONDIR& header,
                                             std::vector<MEMICONDIRENTRY>& entries) {
  HMODULE module = LoadLibraryExW(pePath.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  if (module == nullptr) return false;
  DWORD size = 0;
  const BYTE* data =
      icon_group::Load(module, RT_GROUP_ICON, MAKEINTRESOURCEW(groupId), language, size, false);
  // Falls back to an RT_ICON resource with the same id when no group is found.
  if (data == nullptr) {
    data = icon_group::Load(module, RT_ICON, MAKEINTRESOURCEW(groupId), language, size, false);
  }
  // Parsed into the caller's header and entries before the module the data was loaded from is
  // freed.
  const bool parsed = icon_group::Parse(data, size, header, entries);
  FreeLibrary(module);
  return parsed;
}

bool ZNReplaceIconImpl::ReplaceIconResource(const std::wstring& pePath, WORD groupId,
                                            WORD language, const ICONDIR& header,
                                            const std::vector<ICONDIRENTRY>& entries,
                                            const std::vector<std::vector<BYTE>>& images) {
  MEMICONDIR oldHeader;
  std::vector<MEMICONDIRENTRY> oldEntries;
  // The old entries supply the icon ids to reuse. If they cannot be read, the call ends before any
  // copy of the target is made.
  if (!ExtractGroupIconDirs(pePath, groupId, language, oldHeader, oldEntries)) return false;

  // The new group: the .ico's header and entries, with RT_ICON ids.
  const size_t kHeader = offsetof(MEMICONDIR, idEntries);
  std::vector<BYTE> group(kHeader + entries.size() * sizeof(MEMICONDIRENTRY));
  const WORD words[3] = {header.idReserved, header.idType, static_cast<WORD>(entries.size())};
  std::memcpy(group.data(), words, kHeader);
  std::vector<WORD> ids(entries.size());
  // New images take over the old group's ids in order, and any beyond those get ids above the
  // highest in the file, so they do not overwrite icons of other groups. With old ids 3 and 4, a
  // highest id of 12 and four new images, the ids become 3, 4, 13 and 14.
  WORD next = m_highestIconId;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i < oldEntries.size()) {
      ids[i] = oldEntries[i].nID;
    } else {
      // Tested before the increment, which would wrap 0xFFFF to 0.
      if (next == 0xFFFF) return false;  // no id left
      ids[i] = ++next;
    }
    MEMICONDIRENTRY entry;
    entry.bWidth = entries[i].bWidth;
    entry.bHeight = entries[i].bHeight;
    entry.bColorCount = entries[i].bColorCount;
    entry.bReserved = entries[i].bReserved;
    entry.wPlanes = entries[i].wPlanes;
    entry.wBitCount = entries[i].wBitCount;
    entry.dwBytesInRes = entries[i].dwBytesInRes;
    entry.nID = ids[i];
    // Entry i of the group and image i share ids[i]; this is how Windows finds the image belonging
    // to an entry.
    std::memcpy(group.data() + kHeader + i * sizeof(entry), &entry, sizeof(entry));
  }

  // Written to a copy: EndUpdateResourceW rewrites the file it updates in
  // place, and one that fails part-way can leave it damaged.
  ZNStagedFile staged(pePath);
  if (!staged.CopyFrom(pePath)) return false;
  // FALSE keeps the resources already in the file, so only those written below change.
  HANDLE update = BeginUpdateResourceW(staged.StagedPath().c_str(), FALSE);
  if (update == nullptr) return false;
  // The group and its images are written in the language found for the old group, because an
  // update replaces a resource only when type, name and language all match.
  bool ok = UpdateResourceW(update, RT_GROUP_ICON, MAKEINTRESOURCEW(groupId), language,
                            group.data(), static_cast<DWORD>(group.size())) != FALSE;
  for (size_t i = 0; ok && i < images.size(); ++i) {
    ok = UpdateResourceW(update, RT_ICON, MAKEINTRESOURCEW(ids[i]), language,
                         const_cast<BYTE*>(images[i].data()),
                         static_cast<DWORD>(images[i].size())) != FALSE;
  }
  if (!ok) {
    // TRUE drops the queued changes and releases the update handle; the target has not been
    // touched.
    EndUpdateResourceW(update, TRUE);
    return false;
  }
  // A read-only file is changed all the same and stays read-only.
  return g_endUpdate(update, FALSE) && staged.Commit();
}

}  // namespace ZnLib
