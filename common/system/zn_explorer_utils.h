#ifndef COMMON_SYSTEM_ZN_EXPLORER_UTILS_H_
#define COMMON_SYSTEM_ZN_EXPLORER_UTILS_H_

#include <windows.h>

#include <string>

#include "common/foundation/zn_export.h"

namespace ZnLib {

// Which folder the user points at: the folder an Explorer window under the
// mouse cursor shows, or the folder item under the cursor there or on the
// desktop. The list view is asked inside Explorer's process which item is
// hit, with records laid out for that process's word size. Call on a thread
// with COM initialised (apartment), normally the UI thread. Stateless;
// failures give false or an empty text.
class ZN_API ZNExplorerUtils {
 public:
  ZNExplorerUtils() {}
  ZNExplorerUtils& operator=(const ZNExplorerUtils&) { return *this; }

  // True when the cursor is over the list view of an Explorer or desktop
  // folder view and the hit test was made; `item` is -1 when no item is hit.
  // The windows and the flag are stored once the list view is found.
  static bool GetExplorerListViewFromCursorPos(HWND& view, HWND& listView, int& item, bool& onDesktop);
  // The current user's desktop folder, or the folder on the desktop that
  // item `item` of the desktop's list view names.
  static std::wstring GetDesktopItemPath(HWND listView, int item);
  // The folder under the cursor; empty when there is none.
  static std::wstring GetExplorerPathFromCursorPos();
};

}  // namespace ZnLib

#endif  // COMMON_SYSTEM_ZN_EXPLORER_UTILS_H_
