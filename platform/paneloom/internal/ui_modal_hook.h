#ifndef PLATFORM_PANELOOM_INTERNAL_UI_MODAL_HOOK_H_
#define PLATFORM_PANELOOM_INTERNAL_UI_MODAL_HOOK_H_

#include <windows.h>

namespace Paneloom {
namespace internal {

// Called by every modal loop once its window shows; the test hooks answer
// from here (see UITestHooks::QueueModalAction).
void OnModalLoopStarted(HWND window);

// The message that carries a queued action into the modal loop; the paint
// manager runs it. True when `msg` was one.
bool RunModalActionMessage(HWND window, UINT msg, WPARAM wParam, LPARAM lParam);

// Called by every menu once its window shows, as the last thing it does
// (the action may close it); see UITestHooks::QueueMenuAction.
void OnMenuShown(HWND menu);

}  // namespace internal
}  // namespace Paneloom

#endif  // PLATFORM_PANELOOM_INTERNAL_UI_MODAL_HOOK_H_
