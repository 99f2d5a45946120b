#ifndef PLATFORM_PANELOOM_INTERNAL_UI_SKIN_CACHE_H_
#define PLATFORM_PANELOOM_INTERNAL_UI_SKIN_CACHE_H_

#include <windows.h>

#include <pugixml.hpp>

namespace Paneloom {
namespace internal {

// The parsed XML skin resource of a module, parsed once per process and kept
// for its life (windows of any thread read it; nothing writes it after the
// parse). Null when the resource is missing or not well-formed XML.
const pugi::xml_document* GetSkinDocument(HINSTANCE instance, UINT id, const wchar_t* type);

// The first child element of the skin root named `tag` whose "name" is
// `name` (UTF-8); an empty node when none.
pugi::xml_node FindSkinElement(const pugi::xml_document& skin, const char* tag, const char* name);

}  // namespace internal
}  // namespace Paneloom

#endif  // PLATFORM_PANELOOM_INTERNAL_UI_SKIN_CACHE_H_
