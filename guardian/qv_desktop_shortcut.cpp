/*
 * Swaps one desktop link file for another. DesktopFolder finds the folder, LinkPath builds both
 * file names in it, and Upkeep decides by looking at the disk alone, so a run that finds the new
 * link and no old one changes nothing. The folder is a parameter of Upkeep, which lets it work on
 * any directory.
 */
#include "guardian/qv_desktop_shortcut.h"

#include <windows.h>
#include <shlobj.h>

#include "common/foundation/zn_file_name.h"
#include "common/foundation/zn_file_path_utils.h"
#include "common/system/zn_quick_launch.h"

namespace ZnLib {

const wchar_t QVDesktopShortcut::kFormerName[] = L"Tavelin老师端";
const wchar_t QVDesktopShortcut::kCurrentName[] = L"Artevia老师端";

std::wstring QVDesktopShortcut::DesktopFolder() {
  wchar_t folder[MAX_PATH] = {};
  // FALSE means a missing desktop folder is not created.
  if (!SHGetSpecialFolderPathW(nullptr, folder, CSIDL_DESKTOPDIRECTORY, FALSE)) {
    return std::wstring();
  }
  return folder;
}

std::wstring QVDesktopShortcut::LinkPath(const std::wstring& desktop, const wchar_t* name) {
  return desktop + L"\\" + name + L".lnk";
}

void QVDesktopShortcut::Upkeep(const std::wstring& desktop, const std::wstring& target) {
  // Without a desktop folder the paths would be relative to the current one.
  if (desktop.empty()) return;
  const std::wstring former = LinkPath(desktop, kFormerName);
  if (ZNFilePathUtils::IsExistsFile(former) && ZNFilePathUtils::RemoveFile(former)) {
    const std::wstring folder = ZNFileName::GetDirectory(former);
    // Sent only once the file is really gone. SHCNF_FLUSH waits for delivery, so a slow shell
    // holds up this call.
    SHChangeNotify(SHCNE_DELETE | SHCNE_INTERRUPT, SHCNF_PATHW | SHCNF_FLUSH, former.c_str(),
                   nullptr);
    SHChangeNotify(SHCNE_UPDATEDIR | SHCNE_INTERRUPT, SHCNF_PATHW | SHCNF_FLUSH, folder.c_str(),
                   nullptr);
  }
  const std::wstring current = LinkPath(desktop, kCurrentName);
  if (!ZNFilePathUtils::IsExistsFile(current)) {
    ZNQuickLaunch links;
    links.CreateQuickLaunch(target, L"", L"", current, L"", -1, nullptr, true);
  }
}

}  // namespace ZnLib
