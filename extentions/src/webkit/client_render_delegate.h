#ifndef EXTENTIONS_SRC_WEBKIT_CLIENT_RENDER_DELEGATE_H_
#define EXTENTIONS_SRC_WEBKIT_CLIENT_RENDER_DELEGATE_H_

#include "extentions/src/webkit/client_app.h"
#include "platform/cef/cef_message_router.h"

namespace ZnLib {

// The render side of the client: gives every script context the message
// router's query functions and tells the browser side whenever the keyboard
// focus moves into or out of an editable element.
class ClientRenderDelegate : public ClientApp::RenderDelegate {
 public:
  static constexpr const char* kFocusedNodeChangedMessage = "ClientRenderer.FocusedNodeChanged";

  void OnWebKitInitialized(CefRefPtr<ClientApp> app) override;
  void OnContextCreated(CefRefPtr<ClientApp> app, CefRefPtr<CefBrowser> browser,
                        CefRefPtr<CefFrame> frame, CefRefPtr<CefV8Context> context) override;
  void OnContextReleased(CefRefPtr<ClientApp> app, CefRefPtr<CefBrowser> browser,
                         CefRefPtr<CefFrame> frame, CefRefPtr<CefV8Context> context) override;
  void OnFocusedNodeChanged(CefRefPtr<ClientApp> app, CefRefPtr<CefBrowser> browser,
                            CefRefPtr<CefFrame> frame, CefRefPtr<CefDOMNode> node) override;
  bool OnProcessMessageReceived(CefRefPtr<ClientApp> app, CefRefPtr<CefBrowser> browser,
                                CefProcessId source_process,
                                CefRefPtr<CefProcessMessage> message) override;

 private:
  bool last_node_is_editable_ = false;
  CefRefPtr<CefMessageRouterRendererSide> message_router_;
};

}  // namespace ZnLib

#endif  // EXTENTIONS_SRC_WEBKIT_CLIENT_RENDER_DELEGATE_H_
