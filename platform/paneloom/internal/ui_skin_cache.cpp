/*
 * Loads XML skins from module resources, keeps the parsed documents in a process-wide map and
 * looks up named elements in them. The map owns the documents, and callers get plain pointers that
 * they must not free.
 */
#include "platform/paneloom/internal/ui_skin_cache.h"

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>

#include "platform/paneloom/ui_resource.h"

namespace Paneloom {
namespace internal {

const pugi::xml_document* GetSkinDocument(HINSTANCE instance, UINT id, const wchar_t* type) {
  using Key = std::tuple<HINSTANCE, UINT, std::wstring>;
  static std::mutex mutex;
  static std::map<Key, std::unique_ptr<pugi::xml_document>> cache;
  // The type is upper-cased so that spellings differing only in case share one entry; null means
  // XML.
  std::wstring upper = type != nullptr ? type : L"XML";
  for (wchar_t& c : upper) c = static_cast<wchar_t>(towupper(c));
  Key key(instance, id, upper);
  // Held through loading and parsing, so two threads asking for the same skin can't both parse it.
  std::lock_guard<std::mutex> lock(mutex);
  auto found = cache.find(key);
  if (found != cache.end()) return found->second.get();
  const BYTE* data = nullptr;
  DWORD size = 0;
  if (!LoadResourceBytes(instance, id, upper.c_str(), &data, &size)) return nullptr;
  auto document = std::make_unique<pugi::xml_document>();
  pugi::xml_parse_result parsed =
      document->load_buffer(data, size, pugi::parse_default, pugi::encoding_utf8);
  // A failure is reported to the debugger but not cached, so the next request tries again.
  if (!parsed) {
    std::string message = "Paneloom: skin resource is not well-formed XML: ";
    message += parsed.description();
    message += "\n";
    OutputDebugStringA(message.c_str());
    return nullptr;
  }
  // Taken before the move empties `document`; the parsed object itself stays at the same address.
  const pugi::xml_document* result = document.get();
  cache.emplace(key, std::move(document));
  return result;
}

pugi::xml_node FindSkinElement(const pugi::xml_document& skin, const char* tag, const char* name) {
  pugi::xml_node root = skin.document_element();
  for (pugi::xml_node node = root.child(tag); node; node = node.next_sibling(tag)) {
    if (std::strcmp(node.attribute("name").value(), name) == 0) return node;
  }
  return pugi::xml_node();
}

}  // namespace internal
}  // namespace Paneloom
