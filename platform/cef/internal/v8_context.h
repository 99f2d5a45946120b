#ifndef PLATFORM_CEF_INTERNAL_V8_CONTEXT_H_
#define PLATFORM_CEF_INTERNAL_V8_CONTEXT_H_

#include "platform/cef/cef_browser.h"
#include "platform/cef/cef_v8.h"

namespace cef_internal {

// A frame's document on the render side: its window object and whether it is
// still the frame's live document. Render thread only.
class V8ContextImpl : public CefV8Context {
 public:
  V8ContextImpl(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame)
      : browser_(browser), frame_(frame), global_(CefV8Value::CreateObject(nullptr)) {}

  bool IsValid() override { return valid_; }
  CefRefPtr<CefBrowser> GetBrowser() override { return browser_; }
  CefRefPtr<CefFrame> GetFrame() override { return frame_; }
  CefRefPtr<CefV8Value> GetGlobal() override { return global_; }
  bool Enter() override;
  bool Exit() override;
  bool IsSame(CefRefPtr<CefV8Context> that) override { return that.get() == this; }

  void Invalidate() { valid_ = false; }

 private:
  CefRefPtr<CefBrowser> browser_;
  CefRefPtr<CefFrame> frame_;
  CefRefPtr<CefV8Value> global_;
  bool valid_ = true;
};

}  // namespace cef_internal

#endif  // PLATFORM_CEF_INTERNAL_V8_CONTEXT_H_
