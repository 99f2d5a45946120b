/* A library loaded after the time hooks are in place: it calls the clocks
 * through its own import slots. */
#include <windows.h>
#include <mmsystem.h>

__declspec(dllexport) DWORD CallGetTickCount(void) { return GetTickCount(); }
__declspec(dllexport) DWORD CallTimeGetTime(void) { return timeGetTime(); }
