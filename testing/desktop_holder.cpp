// qv_desktop_holder <ready file>: keeps Wine's desktop in use for a whole
// test session (tools/wine-session.sh starts it first, with its output away
// from ctest's).
//
// Wine starts its desktop process (explorer.exe /desktop) from the first
// program that needs a window, and that process inherits the program's
// standard error: when a test starts it, ctest waits on the desktop's copy
// of the test's output pipe until the desktop ends, which it does only once
// no program has used it for a while, so under steady window tests a test
// that ended long ago runs into its time-out. Held from the start, the
// desktop is never started by a test.
#include <windows.h>

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) return 2;
  // A message-only window is enough to make Wine start the desktop and count
  // this program among its users, and shows nothing on the screen.
  HWND window = CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                nullptr, nullptr);
  if (window == nullptr) return 1;
  HANDLE ready = CreateFileW(argv[1], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
  if (ready == INVALID_HANDLE_VALUE) return 1;
  CloseHandle(ready);
  // Until the session's wineserver ends every program of the prefix.
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) DispatchMessageW(&message);
  return 0;
}
