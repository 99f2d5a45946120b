#ifndef COMMON_SYSTEM_ZN_QUICK_LAUNCH_H_
#define COMMON_SYSTEM_ZN_QUICK_LAUNCH_H_

#include <string>

#include "common/foundation/zn_export.h"
#include "common/system/zn_shortcut_info.h"

namespace ZnLib {

// Writes and reads shortcut files (".lnk") through the shell's link object.
//
// The object brackets the shell calls with COM: it initialises an
// apartment-threaded COM on its thread and undoes only what its own
// initialisation did, so a caller's COM apartment is never torn down. Create
// and destroy it on the thread that uses it.
//
// Replacing an existing link writes the new one beside it first and then
// moves it over, so a failed save never loses the old link. Nothing throws or
// logs; failures are false results.
class ZN_API ZNQuickLaunch {
 public:
  ZNQuickLaunch();
  ~ZNQuickLaunch();
  ZNQuickLaunch(const ZNQuickLaunch&) = delete;
  ZNQuickLaunch& operator=(const ZNQuickLaunch&) = delete;

  // Saves a link to `target` at `linkPath` (".lnk" appended unless it ends
  // so, in any case), creating the link's folder. A null `workingDirectory`
  // means the target's folder. The icon is `iconPath` (index 0) when given,
  // else the target's icon `iconIndex` when that is 0 or more, else none.
  // `overwrite` false still replaces an existing link when the save
  // succeeds; it only matters to callers that look first.
  bool CreateQuickLaunch(const std::wstring& target, const std::wstring& arguments,
                         const std::wstring& description, const std::wstring& linkPath,
                         const std::wstring& iconPath, int iconIndex,
                         const wchar_t* workingDirectory, bool overwrite);
  // The record's target, arguments, description, icon and working folder
  // (an empty one stays empty), overwriting; hot key and show command are not
  // written.
  bool CreateQuickLaunch(const std::wstring& linkPath, ZNShortCutInfo& info);
  // A link named `linkName` in the shell folder `csidl` (and `subFolder`
  // below it when not empty).
  bool CreateSpecialQuickLaunch(const std::wstring& target, const std::wstring& arguments,
                                const std::wstring& description, const std::wstring& linkName,
                                int csidl, int iconIndex, const std::wstring& subFolder,
                                const wchar_t* workingDirectory);

  // Fills the record from an existing ".lnk" file, the target as stored
  // (environment references kept); true when the target is not empty. Only
  // the fields that could be read are replaced; the target is cleared first.
  bool ParseLinkFile(const std::wstring& linkPath, ZNShortCutInfo& info);
  // Target and working folder with environment references expanded, the
  // arguments as stored; true when the target is not empty.
  bool ParseLinkFile(const std::wstring& linkPath, std::wstring& target, std::wstring& arguments,
                     std::wstring& workingDirectory);
  bool ParseLinkFile(const std::wstring& linkPath, std::wstring& target);
  // Plus the target's file attributes as recorded in the link.
  bool ParseLinkFile(const std::wstring& linkPath, std::wstring& target, unsigned long& attributes);

 private:
  bool ParseLinkFile(const std::wstring& linkPath, std::wstring& target, std::wstring& arguments,
                     std::wstring& workingDirectory, unsigned long& attributes);

  bool comInitialized_;
};

}  // namespace ZnLib

#endif  // COMMON_SYSTEM_ZN_QUICK_LAUNCH_H_
