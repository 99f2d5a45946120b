/*
 * Passes the render process's context and message callbacks on to a single message router, created
 * once WebKit is ready; until then they do nothing. Focus changes bypass the router: they are
 * reduced to one remembered flag, and a process message goes to the browser only when it flips.
 */
#include "extentions/src/webkit/client_render_delegate.h"

namespace ZnLib {

void ClientRenderDelegate::OnWebKitInitialized(CefRefPtr<ClientApp> app) {
  // The default config names the page function cefQuery; the browser-side router must use the same
  // names for queries to be answered.
  message_router_ = CefMessageRouterRendererSide::Create(CefMessageRouterConfig());
}

void ClientRenderDelegate::OnContextCreated(CefRefPtr<ClientApp> app,
                                            CefRefPtr<CefBrowser> browser,
                                            CefRefPtr<CefFrame> frame,
                                            CefRefPtr<CefV8Context> context) {
  if (message_router_) message_router_->OnContextCreated(browser, frame, context);
}

void ClientRenderDelegate::OnContextReleased(CefRefPtr<ClientApp> app,
                                             CefRefPtr<CefBrowser> browser,
                                             CefRefPtr<CefFrame> frame,
                                             CefRefPtr<CefV8Context> context) {
  // Lets the router drop the queries still pending for this context.
  if (message_router_) message_router_->OnContextReleased(browser, frame, context);
}

void ClientRenderDelegate::OnFocusedNodeChanged(CefRefPtr<ClientApp> app,
                                                CefRefPtr<CefBrowser> browser,
                                                CefRefPtr<CefFrame> frame,
                                                CefRefPtr<CefDOMNode> node) {
  const bool editable = node && node->IsEditable();
  // Moving between two text fields sends nothing (true, true); then losing focus gives a null
  // node, so false, and one message.
  if (editable == last_node_is_editable_) return;
  last_node_is_editable_ = editable;
  CefRefPtr<CefProcessMessage> message = CefProcessMessage::Create(kFocusedNodeChangedMessage);
  message->GetArgumentList()->SetBool(0, editable);
  browser->SendProcessMessage(PID_BROWSER, message);
}

bool ClientRenderDelegate::OnProcessMessageReceived(CefRefPtr<ClientApp> app,
                                                    CefRefPtr<CefBrowser> browser,
                                                    CefProcessId source_process,
                                                    CefRefPtr<CefProcessMessage> message) {
  // False, also without a router, means the message was not handled here.
  return message_router_ && message_router_->OnProcessMessageReceived(browser, source_process,
                                                                      message);
}

}  // namespace ZnLib
