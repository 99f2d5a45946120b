/*
 * Turns one window description from an XML skin into a tree of controls. Both public entry points
 * obtain a parsed document and hand it to BuildLayout, which finds the named window, passes fonts
 * and window attributes to the manager, and builds the first control element. BuildControl then
 * recurses, creating a control per element, applying its attributes and adding its children. The
 * finished root goes to the caller, who owns it until it is attached.
 */
#include "platform/paneloom/ui_dialog_builder.h"

#include <pugixml.hpp>

#include "platform/paneloom/internal/ui_attributes.h"
#include "platform/paneloom/internal/ui_skin_cache.h"
#include "platform/paneloom/ui_button.h"
#include "platform/paneloom/ui_container.h"
#include "platform/paneloom/ui_dialog_builder_callback.h"
#include "platform/paneloom/ui_edit.h"
#include "platform/paneloom/ui_horizontal_layout.h"
#include "platform/paneloom/ui_image.h"
#include "platform/paneloom/ui_label.h"
#include "platform/paneloom/ui_option.h"
#include "platform/paneloom/ui_paint_manager.h"
#include "platform/paneloom/ui_progress.h"
#include "platform/paneloom/ui_resource.h"
#include "platform/paneloom/ui_vertical_layout.h"

namespace Paneloom {
namespace {

using internal::Utf8ToWide;

// The results of the parse calls are ignored on purpose of the presets: size 12 and plain style
// are what an entry starts from. A missing attribute reads as an empty string in pugixml, so no
// separate check is needed.
void AddFont(const pugi::xml_node& node, UIPaintManager* manager) {
  int size = 12;
  bool bold = false, underline = false, italic = false, is_default = false;
  internal::ParseInt(Utf8ToWide(node.attribute("size").value()), &size);
  internal::ParseBool(Utf8ToWide(node.attribute("bold").value()), &bold);
  internal::ParseBool(Utf8ToWide(node.attribute("underline").value()), &underline);
  internal::ParseBool(Utf8ToWide(node.attribute("italic").value()), &italic);
  internal::ParseBool(Utf8ToWide(node.attribute("default").value()), &is_default);
  std::wstring face = Utf8ToWide(node.attribute("face").value());
  // Covers both a missing and an empty face attribute.
  if (face.empty()) face = L"Microsoft YaHei";
  manager->AddFont(Utf8ToWide(node.attribute("name").value()), face, size, bold, underline, italic,
                   is_default);
}

// A value that fails to parse is skipped, leaving the manager's setting alone. Names not listed
// here have no effect, among them "name", which has already served to find the window.
void ApplyWindowAttributes(const pugi::xml_node& window, UIPaintManager* manager) {
  SIZE size;
  RECT rect;
  for (pugi::xml_attribute attribute : window.attributes()) {
    const std::string name = attribute.name();
    const std::wstring value = Utf8ToWide(attribute.value());
    if (name == "size") {
      if (internal::ParseSize(value, &size)) manager->SetInitSize(size.cx, size.cy);
    } else if (name == "mininfo") {
      if (internal::ParseSize(value, &size)) manager->SetMinInfo(size.cx, size.cy);
    } else if (name == "maxinfo") {
      if (internal::ParseSize(value, &size)) manager->SetMaxInfo(size.cx, size.cy);
    } else if (name == "caption") {
      if (internal::ParseRect(value, &rect)) manager->SetCaptionRect(rect);
    } else if (name == "sizebox") {
      if (internal::ParseRect(value, &rect)) manager->SetSizeBox(rect);
    } else if (name == "roundcorner") {
      if (internal::ParseSize(value, &size)) manager->SetRoundCorner(size.cx, size.cy);
    }
  }
}

UIControl* BuildControl(const pugi::xml_node& node, IDialogBuilderCallback* callback) {
  const std::wstring tag = Utf8ToWide(node.name());
  UIControl* control = UIDialogBuilder::CreateControlForTag(tag);
  // The callback is asked only about tags the library does not know, so it cannot replace a
  // built-in control.
  if (control == nullptr && callback != nullptr) control = callback->CreateControl(tag.c_str());
  // An unknown tag drops its whole subtree: the children are never visited, and the caller goes on
  // with the next sibling.
  if (control == nullptr) return nullptr;
  // Attributes are applied in document order, before any child exists and before the control is
  // added to its parent.
  for (pugi::xml_attribute attribute : node.attributes()) {
    control->SetAttribute(Utf8ToWide(attribute.name()), Utf8ToWide(attribute.value()));
  }
  // Testing the object rather than the tag lets containers made by the callback take children as
  // well. Elements nested in a control that is no container are ignored.
  if (UIContainer* container = dynamic_cast<UIContainer*>(control)) {
    for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling()) {
      if (child.type() != pugi::node_element) continue;
      // The child arrives with its own subtree complete, and Add takes ownership. While the
      // container has no manager, Add passes init as false, so setup for a window waits until the
      // tree is attached.
      if (UIControl* built = BuildControl(child, callback)) container->Add(built);
    }
  }
  return control;
}

UIControl* BuildLayout(const pugi::xml_document& skin, const std::wstring& layout,
                       IDialogBuilderCallback* callback, UIPaintManager* manager) {
  pugi::xml_node window =
      internal::FindSkinElement(skin, "Window", internal::WideToUtf8(layout).c_str());
  // Checked before anything is registered, so a wrong layout name leaves the manager untouched.
  if (!window) return nullptr;
  // Without a manager the controls are still built, but fonts and window attributes are skipped.
  if (manager != nullptr) {
    // Fonts shared by the whole skin are registered first, then those of this window.
    for (pugi::xml_node font = skin.document_element().child("Font"); font;
         font = font.next_sibling("Font")) {
      AddFont(font, manager);
    }
    for (pugi::xml_node font = window.child("Font"); font; font = font.next_sibling("Font")) {
      AddFont(font, manager);
    }
    ApplyWindowAttributes(window, manager);
  }
  for (pugi::xml_node child = window.first_child(); child; child = child.next_sibling()) {
    if (child.type() != pugi::node_element || std::string(child.name()) == "Font") continue;
    // Returns in the first pass that meets a control element, so a window has one root and later
    // siblings are ignored. If that first element has an unknown tag, the result is null even when
    // a valid one follows.
    return BuildControl(child, callback);
  }
  return nullptr;
}

}  // namespace

UIControl* UIDialogBuilder::Create(const std::wstring& layout, UINT res_id, const wchar_t* res_type,
                                   IDialogBuilderCallback* callback, UIPaintManager* manager) {
  const pugi::xml_document* skin =
      internal::GetSkinDocument(GetResourceInstance(), res_id, res_type);
  // A skin that could not be obtained ends here, before the manager is touched. The document is
  // only borrowed and is not freed by this method.
  if (skin == nullptr) return nullptr;
  return BuildLayout(*skin, layout, callback, manager);
}

UIControl* UIDialogBuilder::CreateFromXml(const std::string& xml, const std::wstring& layout,
                                          IDialogBuilderCallback* callback,
                                          UIPaintManager* manager) {
  // The document lives only for this call. That is enough, because controls receive their
  // attributes as newly converted strings and not as references into the XML.
  pugi::xml_document skin;
  if (!skin.load_buffer(xml.data(), xml.size(), pugi::parse_default, pugi::encoding_utf8)) {
    return nullptr;
  }
  return BuildLayout(skin, layout, callback, manager);
}

// The comparison is case-sensitive, so "button" yields null and goes to the callback. "Label" and
// "Text" are two names for the same class. The caller owns the new control until a container takes
// it.
UIControl* UIDialogBuilder::CreateControlForTag(const std::wstring& tag) {
  if (tag == L"Control") return new UIControl();
  if (tag == L"Container") return new UIContainer();
  if (tag == L"VerticalLayout") return new UIVerticalLayout();
  if (tag == L"HorizontalLayout") return new UIHorizontalLayout();
  if (tag == L"Label" || tag == L"Text") return new UILabel();
  if (tag == L"Button") return new UIButton();
  if (tag == L"Option") return new UIOption();
  if (tag == L"Edit") return new UIEdit();
  if (tag == L"Progress") return new UIProgress();
  if (tag == L"Image") return new UIImage();
  return nullptr;
}

}  // namespace Paneloom
