#ifndef PLATFORM_PANELOOM_UI_CONTAINER_H_
#define PLATFORM_PANELOOM_UI_CONTAINER_H_

#include <vector>

#include "platform/paneloom/ui_control.h"

namespace Paneloom {

// A control holding others. The plain container lays every visible child
// over its whole inner rectangle (less the child's padding, up to its fixed
// size); the layouts stack them. Hidden children are never laid out, so a
// child that does work on its first layout (the browser control) waits until
// it is shown.
class UIContainer : public UIControl {
 public:
  UIContainer();
  ~UIContainer() override;

  const wchar_t* GetClass() const override;

  // Ownership of `control` passes to the container. False for null.
  bool Add(UIControl* control);
  bool AddAt(UIControl* control, int index);
  // Removes and deletes the child (after the current message when the
  // window is live). False when it is not a child.
  bool Remove(UIControl* control);
  void RemoveAll();
  int GetCount() const { return static_cast<int>(items_.size()); }
  UIControl* GetItemAt(int index) const;
  int GetItemIndex(UIControl* control) const;

  // Space between the container's edge and its children.
  const RECT& GetInset() const { return inset_; }
  void SetInset(const RECT& inset);
  // Space between stacked children.
  int GetChildPadding() const { return child_padding_; }
  void SetChildPadding(int padding);

  void SetVisible(bool visible = true) override;
  void SetInternVisible(bool visible) override;
  void SetPos(const RECT& rect) override;
  void SetAttribute(const std::wstring& name, const std::wstring& value) override;
  void SetManager(UIPaintManager* manager, UIControl* parent, bool init) override;
  UIControl* FindControlById(UINT id) override;
  UIControl* FindControlAt(POINT pt) override;
  void DoPaint(HDC hdc, const RECT& paint) override;

 protected:
  // The rectangle inside the inset.
  RECT InnerRect(const RECT& rect) const;
  // Places the floating children; every layout calls it.
  void LayoutFloats(const RECT& rect);

  std::vector<UIControl*> items_;

 private:
  RECT inset_ = {0, 0, 0, 0};
  int child_padding_ = 0;
};

}  // namespace Paneloom

#endif  // PLATFORM_PANELOOM_UI_CONTAINER_H_
