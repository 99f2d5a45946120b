#ifndef PLATFORM_PANELOOM_UI_DIALOG_BUILDER_H_
#define PLATFORM_PANELOOM_UI_DIALOG_BUILDER_H_

#include <windows.h>

#include <string>

namespace Paneloom {

class IDialogBuilderCallback;
class UIControl;
class UIPaintManager;

// Builds a window's control tree from the program's XML skin. A skin is one
// resource (type "XML", id 101 by convention) holding every window of the
// program, each a <Window name="..."> named like the window class:
//
//   <Skin>
//     <Font name="title" face="微软雅黑" size="14" bold="true"/>   (all windows)
//     <Window name="QVMessagebox" size="340,150" mininfo="340,150"
//             maxinfo="340,150" caption="0,0,0,32" roundcorner="3,3"
//             sizebox="0,0,0,0">
//       <Font name="text" face="微软雅黑" size="12" default="true"/>
//       <VerticalLayout bkcolor="#FFFFFFFF"> ...controls... </VerticalLayout>
//     </Window>
//     <Menu name="MainMenu"> ...see UIMenu... </Menu>
//   </Skin>
//
// Library tags: Control, Container, VerticalLayout, HorizontalLayout, Label,
// Text, Button, Option, Edit, Progress, Image. Other tags go to the callback.
// The window element's attributes and fonts are handed to the paint manager.
// Attributes shadow* are accepted and not drawn.
class UIDialogBuilder {
 public:
  // The root control (the caller attaches it with AttachDialog), or null
  // when the skin or the layout is missing or has no control.
  UIControl* Create(const std::wstring& layout, UINT res_id, const wchar_t* res_type,
                    IDialogBuilderCallback* callback, UIPaintManager* manager);
  // The same from skin text (UTF-8) rather than a resource.
  UIControl* CreateFromXml(const std::string& xml, const std::wstring& layout,
                           IDialogBuilderCallback* callback, UIPaintManager* manager);

  // A new control for a library tag; null for other tags.
  static UIControl* CreateControlForTag(const std::wstring& tag);
};

}  // namespace Paneloom

#endif  // PLATFORM_PANELOOM_UI_DIALOG_BUILDER_H_
