#ifndef COMMON_HOOKS_ZN_ICON_EXTRACT_H_
#define COMMON_HOOKS_ZN_ICON_EXTRACT_H_

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/foundation/zn_export.h"
#include "common/hooks/zn_icon_types.h"

namespace ZnLib {

// The icon groups of a PE file (program or library), opened as data: lists
// them, makes icons of their images and saves a group as an .ico file.
//
// A group name is a resource name: a pointer to text, or an integer id
// below 65,536 passed in the pointer (MAKEINTRESOURCEW). The first group is
// the first of the kind (text or integer) that the file lists first.
//
// Every count and size read from the file is checked against the resource
// that holds it: a damaged file gives null or false, never a read beyond it.
class ZN_API ZNIconExtract {
 public:
  explicit ZNIconExtract(const std::wstring& path);
  ~ZNIconExtract();
  // A copy opens the file again, so each object frees its own handle.
  ZNIconExtract(const ZNIconExtract& other);
  ZNIconExtract& operator=(const ZNIconExtract& other);

  bool IsOpen() const;
  // Groups named by text plus groups named by id.
  unsigned GetIconNums();
  // The ids through the argument; the text names as the result.
  std::vector<std::wstring> GetIconIDs(std::vector<uint64_t>& ids);
  // The first group's image closest to 48 x 48 x 32; null without groups.
  HICON GetDefultIcon();
  // The group's image of exactly that size and colour bits; when none is
  // and `exactOnly` is false, the best image that is not smaller and has
  // more colour bits than the ones before it.
  HICON GetIcon(LPCWSTR group, int width, int height, int colors, bool exactOnly);
  // The RT_ICON image of that id; 0xFFFFFFFF asks the group which image
  // suits the screen best. Ids above 0xFFFF are refused.
  HICON GetIcon(LPCWSTR group, unsigned id);
  // The group with copies of its images; null when it is missing or
  // damaged. Free with FreeIconResource.
  ICON_RESOURCE* ReadIcon(LPCWSTR group);
  // Writes the images as an .ico file; false, and the path as it was, on
  // any error.
  bool SaveFile(const ICON_RESOURCE* icon, const std::wstring& path);
  // The first group as an .ico file.
  bool SaveIcon(const std::wstring& path);
  // Frees what ReadIcon returned (also null).
  static void FreeIconResource(ICON_RESOURCE* icon);

 private:
  enum GroupKind { kNone = 0, kInteger = 1, kText = 2 };

  bool EnumIconNums();
  static BOOL CALLBACK EnumResourceNamesFunc(HMODULE module, LPCWSTR type, LPWSTR name,
                                             LONG_PTR param);
  // Lists the groups when neither list holds any yet.
  void EnsureListed();
  // The first group's name, or null.
  LPCWSTR FirstGroup();

  std::wstring m_path;
  std::vector<std::wstring> m_names;
  std::vector<uint64_t> m_ids;
  HMODULE m_module;
  int m_firstKind;
};

}  // namespace ZnLib

#endif  // COMMON_HOOKS_ZN_ICON_EXTRACT_H_
