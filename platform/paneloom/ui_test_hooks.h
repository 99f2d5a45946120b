#ifndef PLATFORM_PANELOOM_UI_TEST_HOOKS_H_
#define PLATFORM_PANELOOM_UI_TEST_HOOKS_H_

#include <windows.h>

#include <functional>
#include <string>

#include "platform/paneloom/ui_png_codec.h"

namespace Paneloom {

// What a test can read of a control.
struct UIControlState {
  bool found = false;
  std::wstring class_name;
  std::wstring text;
  std::wstring user_data;
  bool visible = false;
  bool enabled = false;
  bool focused = false;
  bool selected = false;  // options
  int value = 0;          // progress bars
  double rotation = 0;    // pictures
  RECT pos = {0, 0, 0, 0};
};

// Drives skinned windows the way a person would, for tests: clicks go in as
// mouse messages at the control's centre, typing as WM_CHAR to the edit, so
// the same code paths run as for real input. Everything acts on windows of
// the calling thread.
class UITestHooks {
 public:
  static UIControlState ReadControl(HWND window, UINT id);
  // Mouse down and up at the centre of a visible control. False when there
  // is no such control or another control covers its centre.
  static bool Click(HWND window, UINT id);
  // Sends a notification as if the control had sent it.
  static bool FireNotify(HWND window, UINT id, const std::wstring& type, WPARAM wParam = 0,
                         LPARAM lParam = 0);
  // Focuses an edit and types `text` at the caret, one WM_CHAR per character.
  static bool TypeText(HWND window, UINT id, const std::wstring& text);
  // Enter in an edit.
  static bool PressReturn(HWND window, UINT id);

  // Modal windows: each ShowModal, once its window shows, takes the oldest
  // queued action and runs it inside its own loop with its window. Queue
  // before the code under test opens the box. Safe from any thread.
  static void QueueModalAction(std::function<void(HWND modal)> action);
  static void QueueModalClick(UINT id);
  static size_t PendingModalActions();
  // Also drops the queued menu actions.
  static void ClearModalActions();

  // Menus: each UIMenu::Popup, once its window shows, takes the oldest
  // queued action and runs it at once with the menu's window. A menu closes
  // when its program loses the foreground, which any other program on the
  // desktop may take between two pumped messages; an action run here sees
  // the menu as it opened. Safe from any thread.
  static void QueueMenuAction(std::function<void(HWND menu)> action);
  static size_t PendingMenuActions();

  // The open skinned menu, and choosing one of its entries by a click.
  static HWND CurrentMenu();
  static bool ChooseMenuEntry(UINT id);

  // The window as it looks (skin, native children such as edits, round
  // corners as transparency), painted off screen.
  static bool CaptureWindow(HWND window, UIPixels* out);
  static bool CaptureWindowToPng(HWND window, const std::wstring& path);

  // Runs this thread's messages for `ms` milliseconds.
  static void PumpMessages(DWORD ms);
};

}  // namespace Paneloom

#endif  // PLATFORM_PANELOOM_UI_TEST_HOOKS_H_
