#ifndef PLATFORM_CEF_CEF_DOM_H_
#define PLATFORM_CEF_CEF_DOM_H_

#include "platform/cef/cef_base.h"
#include "platform/cef/cef_string.h"

// A node of a page's document, as far as focus events describe it.
class CefDOMNode : public virtual CefBase {
 public:
  CefDOMNode(const CefString& element_tag, bool editable)
      : tag_(element_tag), editable_(editable) {}
  bool IsElement() const { return true; }
  bool IsEditable() const { return editable_; }
  CefString GetElementTagName() const { return tag_; }

 private:
  CefString tag_;
  bool editable_;
};

#endif  // PLATFORM_CEF_CEF_DOM_H_
