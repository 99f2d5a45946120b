#ifndef PLATFORM_CEF_INTERNAL_V8_CONTEXT_H_
#define PLATFORM_CEF_INTERNAL_V8_CONTEXT_H_

#include <memory>

#include "platform/cef/cef_browser.h"
#include "platform/cef/cef_v8.h"
#include "platform/cef/internal/html_document.h"

namespace cef_internal {

// A frame's document on the render side: its own global environment in the
// script engine (the window object) and whether it is still the frame's live
// document. Render thread only.
class V8ContextImpl : public CefV8Context {
 public:
  V8ContextImpl(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                std::shared_ptr<const HtmlDocument> document);
  ~V8ContextImpl() override;

  bool IsValid() override { return valid_; }
  CefRefPtr<CefBrowser> GetBrowser() override { return browser_; }
  CefRefPtr<CefFrame> GetFrame() override { return frame_; }
  CefRefPtr<CefV8Value> GetGlobal() override;
  bool Enter() override;
  bool Exit() override;
  bool IsSame(CefRefPtr<CefV8Context> that) override { return that.get() == this; }

  // The document is gone: its global, its timers and its scripts go too.
  void Invalidate();
  int engine_id() const { return engine_id_; }
  const HtmlDocument& document() const { return *document_; }

 private:
  CefRefPtr<CefBrowser> browser_;
  CefRefPtr<CefFrame> frame_;
  std::shared_ptr<const HtmlDocument> document_;
  int engine_id_ = 0;
  bool valid_ = true;
};

}  // namespace cef_internal

#endif  // PLATFORM_CEF_INTERNAL_V8_CONTEXT_H_
