#ifndef PLATFORM_PANELOOM_UI_DIALOG_BUILDER_CALLBACK_H_
#define PLATFORM_PANELOOM_UI_DIALOG_BUILDER_CALLBACK_H_

namespace Paneloom {

class UIControl;

// Creates the controls of skin tags the library does not know (a program's
// own controls). Returning null skips the tag and everything inside it. The
// builder owns what is returned and sets its attributes afterwards.
class IDialogBuilderCallback {
 public:
  virtual ~IDialogBuilderCallback() = default;
  virtual UIControl* CreateControl(const wchar_t* class_name) = 0;
};

}  // namespace Paneloom

#endif  // PLATFORM_PANELOOM_UI_DIALOG_BUILDER_CALLBACK_H_
