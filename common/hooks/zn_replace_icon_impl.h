#ifndef COMMON_HOOKS_ZN_REPLACE_ICON_IMPL_H_
#define COMMON_HOOKS_ZN_REPLACE_ICON_IMPL_H_

#include <windows.h>

#include <string>
#include <vector>

#include "common/foundation/zn_export.h"
#include "common/hooks/zn_icon_types.h"

namespace ZnLib {

// The worker behind ZNReplaceIcon: replaces one existing icon group of a PE
// file by the images of an .ico file. The group keeps its id and language;
// its images reuse the old group's RT_ICON ids in order and take new ids
// above the file's highest for the rest (RT_ICON images of the old group
// beyond the new count stay in the file). Only existing groups are
// replaced; every count, offset and size of the .ico file is checked
// against the file. The update is written to a copy beside the PE file,
// which takes the PE file's place only once it is whole: a failure leaves
// the PE file as it was. A read-only PE file is made writable to take it;
// one that another holds open without sharing its deletion cannot be
// replaced, and the call fails.
class ZN_API ZNReplaceIconImpl {
 public:
  static const int MAX_NR_BUNDLES = 512;

  ZNReplaceIconImpl();
  bool ReplaceIcon(const std::wstring& icoPath, const std::wstring& pePath, WORD groupId);
  bool ReplaceIconByPE(const std::wstring& sourcePe, const std::wstring& targetPe, WORD groupId);

  // Stands in for EndUpdateResourceW when the update is written (null puts
  // it back), so that tests can make the write fail.
  using EndUpdateFunction = BOOL(WINAPI*)(HANDLE update, BOOL discard);
  static void SetEndUpdateFunctionForTesting(EndUpdateFunction function);

 private:
  struct Bundle {
    DWORD id;
    DWORD language;
  };

  // Records the highest RT_ICON id and each integer-named group with its
  // language, the first MAX_NR_BUNDLES groups only.
  bool EnumResourceTypesInFile(const std::wstring& pePath);
  // The language of one group (the last one listed), 0 when it has none.
  WORD GroupLanguage(const std::wstring& pePath, WORD groupId);
  static bool ExtractIcoFromFile(const std::wstring& icoPath, ICONDIR& header,
                                 std::vector<ICONDIRENTRY>& entries,
                                 std::vector<std::vector<BYTE>>& images);
  static bool ExtractGroupIconDirs(const std::wstring& pePath, WORD groupId, WORD language,
                                   MEMICONDIR& header, std::vector<MEMICONDIRENTRY>& entries);
  bool ReplaceIconResource(const std::wstring& pePath, WORD groupId, WORD language,
                           const ICONDIR& header, const std::vector<ICONDIRENTRY>& entries,
                           const std::vector<std::vector<BYTE>>& images);
  static BOOL CALLBACK EnumTypesFunc(HMODULE module, LPWSTR type, LONG_PTR param);
  static BOOL CALLBACK EnumNamesFunc(HMODULE module, LPCWSTR type, LPWSTR name, LONG_PTR param);
  static BOOL CALLBACK EnumLangsFunc(HMODULE module, LPCWSTR type, LPCWSTR name, WORD language,
                                     LONG_PTR param);

  WORD m_language;
  WORD m_highestIconId;
  Bundle m_bundles[MAX_NR_BUNDLES];
  WORD m_bundleCount;
};

}  // namespace ZnLib

#endif  // COMMON_HOOKS_ZN_REPLACE_ICON_IMPL_H_
