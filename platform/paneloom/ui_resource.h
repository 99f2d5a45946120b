#ifndef PLATFORM_PANELOOM_UI_RESOURCE_H_
#define PLATFORM_PANELOOM_UI_RESOURCE_H_

#include <windows.h>

#include <string>

namespace Paneloom {

// Skins, images, icons and strings come from one module: the program's own
// unless SetResourceInstance named another. Set it once at start-up, before the
// first window is built; reading it from other threads afterwards is safe.
void SetResourceInstance(HINSTANCE instance);
HINSTANCE GetResourceInstance();

// A string resource of the resource module; empty when the id is missing.
std::wstring LoadStr(UINT id);

// The bytes of a custom resource (type names such as "XML" or "PNG" match
// without case). The pointer stays valid while the module is loaded; false and
// an empty result when the resource is missing.
bool LoadResourceBytes(HINSTANCE instance, UINT id, const wchar_t* type, const BYTE** data,
                       DWORD* size);

}  // namespace Paneloom

#endif  // PLATFORM_PANELOOM_UI_RESOURCE_H_
