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

}  // namespace internal
}  // namespace Paneloom

#endif  // PLATFORM_PANELOOM_INTERNAL_UI_MODAL_HOOK_H_
