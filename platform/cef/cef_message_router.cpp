/*
 * Carries queries from a page's script to the browser side and brings the answers back to the
 * page's callbacks. On the render side, a call from the page is checked, recorded under a new
 * request id and sent as a process message; the browser side replies with the same id, which finds
 * the recorded callbacks again. The waiting queries and the count for each page must change
 * together, so removals go through Drop. An answer, a cancellation or the release of the context
 * ends a query, whichever comes first.
 */
#include "platform/cef/cef_message_router.h"

#include <iterator>

namespace {

const int kCanceledErrorCode = -1;
const wchar_t kCanceledErrorMessage[] = L"The query has been canceled";

// The router's process messages: the query function's name + "Msg" carries
// queries (request id, request text, persistent) to the browser side and
// answers (request id, success, error code, text) back; + "CancelMsg"
// carries cancellations.
CefString QueryMessageName(const CefMessageRouterConfig& config) {
  // Both message names derive from the query function, so "cefQuery" gives "cefQueryMsg" and
  // "cefQueryCancelMsg". Both sides must be configured with the same name or they ignore each
  // other's messages.
  return config.js_query_function.ToWString() + L"Msg";
}

CefString CancelMessageName(const CefMessageRouterConfig& config) {
  return config.js_query_function.ToWString() + L"CancelMsg";
}

}  // namespace

CefRefPtr<CefMessageRouterBrowserSide> CefMessageRouterBrowserSide::Create(
    const CefMessageRouterConfig& config) {
  return new CefMessageRouterBrowserSide(config);
}

// This and the next two notifications have nothing to do, as the browser side keeps no record of
// queries.
void CefMessageRouterBrowserSide::OnBeforeClose(CefRefPtr<CefBrowser> browser) {}

void CefMessageRouterBrowserSide::OnRenderProcessTerminated(CefRefPtr<CefBrowser> browser) {}

void CefMessageRouterBrowserSide::OnBeforeBrowse(CefRefPtr<CefBrowser> browser,
                                                 CefRefPtr<CefFrame> frame) {}

bool CefMessageRouterBrowserSide::OnProcessMessageReceived(CefRefPtr<CefBrowser> browser,
                                                           CefProcessId source_process,
                                                           CefRefPtr<CefProcessMessage> message) {
  const CefString name = message->GetName();
  // A cancellation needs no reply: the render side dropped the query before sending it.
  if (name == CancelMessageName(config_)) return true;
  if (name != QueryMessageName(config_)) return false;
  // No handler takes queries: each is answered as cancelled.
  CefRefPtr<CefProcessMessage> answer = CefProcessMessage::Create(QueryMessageName(config_));
  CefRefPtr<CefListValue> args = answer->GetArgumentList();
  // The id is echoed so that the render side can find the query. The slots after it differ by
  // direction: a query has its text in slot 1, an answer has the success flag there.
  args->SetInt(0, message->GetArgumentList()->GetInt(0));
  args->SetBool(1, false);
  args->SetInt(2, kCanceledErrorCode);
  args->SetString(3, kCanceledErrorMessage);
  browser->SendProcessMessage(PID_RENDERER, answer);
  return true;
}

// One handler serves both page functions and tells them apart by the name they were called with.
// Returning true with `exception` set throws that text in the page; returning false means the call
// wasn't handled.
class CefMessageRouterRendererSide::QueryHandler : public CefV8Handler {
 public:
  explicit QueryHandler(CefMessageRouterRendererSide* router) : router_(router) {}

  bool Execute(const CefString& name, CefRefPtr<CefV8Value> object,
               const CefV8ValueList& arguments, CefRefPtr<CefV8Value>& retval,
               CefString& exception) override {
    CefRefPtr<CefV8Context> context = CefV8Context::GetCurrentContext();
    if (!context) return false;
    if (name == router_->config_.js_query_function) {
      if (arguments.size() != 1 || !arguments[0]->IsObject()) {
        exception = L"Invalid arguments; expecting a single object";
        return true;
      }
      CefRefPtr<CefV8Value> request = arguments[0]->GetValue(L"request");
      if (!request || !request->IsString()) {
        exception = L"Invalid arguments; object member 'request' is required and must be a string";
        return true;
      }
      // Each read may run a getter of the page, which may ask or cancel
      // queries itself: all are read before the count is looked at and the
      // query is kept, so no page code runs between the two.
      CefRefPtr<CefV8Value> persistent = arguments[0]->GetValue(L"persistent");
      CefRefPtr<CefV8Value> on_success = arguments[0]->GetValue(L"onSuccess");
      CefRefPtr<CefV8Value> on_failure = arguments[0]->GetValue(L"onFailure");
      CefRefPtr<CefBrowser> browser = context->GetBrowser();
      if (!browser) return false;
      // Starts at 0 for a page with no waiting queries. The reference stays valid while pending_
      // grows, as it points into another map.
      int& waiting = router_->pending_per_page_[browser->GetIdentifier()];
      // With 1000 queries waiting, the next one throws, and no id or entry is used up for it.
      if (waiting >= kMaxPendingQueries) {
        exception = L"Too many pending queries";
        return true;
      }
      const int request_id = router_->next_request_id_++;
      // The query is recorded before its message is sent, so an answer finds it however soon it
      // comes.
      Pending& pending = router_->pending_[request_id];
      ++waiting;
      // Must be the same id the count was raised under, because Drop lowers the count by it.
      pending.browser_id = browser->GetIdentifier();
      pending.context = context;
      pending.on_success = on_success;
      pending.on_failure = on_failure;
      CefRefPtr<CefProcessMessage> message =
          CefProcessMessage::Create(QueryMessageName(router_->config_));
      CefRefPtr<CefListValue> args = message->GetArgumentList();
      args->SetInt(0, request_id);
      args->SetString(1, request->GetStringValue());
      // Only a real boolean true counts; a missing member or a value such as 1 sends false.
      args->SetBool(2, persistent && persistent->IsBool() && persistent->GetBoolValue());
      context->GetBrowser()->SendProcessMessage(PID_BROWSER, message);
      // The page passes this id to the cancel function.
      retval = CefV8Value::CreateInt(request_id);
      return true;
    }
    if (name == router_->config_.js_cancel_function) {
      if (arguments.size() != 1 || !arguments[0]->IsInt()) {
        exception = L"Invalid arguments; expecting a single integer";
        return true;
      }
      const int request_id = arguments[0]->GetIntValue();
      // Only the document that asked may cancel: ids are counted up and easy
      // to guess.
      auto found = router_->pending_.find(request_id);
      const bool known =
          found != router_->pending_.end() && found->second.context->IsSame(context);
      if (known) {
        // This invalidates `found`, so nothing below may use it. Neither callback runs for a
        // cancelled query, and an answer still on its way finds no entry and is ignored.
        router_->Drop(found);
        CefRefPtr<CefProcessMessage> message =
            CefProcessMessage::Create(CancelMessageName(router_->config_));
        message->GetArgumentList()->SetInt(0, request_id);
        context->GetBrowser()->SendProcessMessage(PID_BROWSER, message);
      }
      // False tells the page that the id is unknown, already answered or another document's.
      retval = CefV8Value::CreateBool(known);
      return true;
    }
    return false;
  }

 private:
  // The router outlives its functions' use: it lives as long as the render
  // delegate that made it.
  CefMessageRouterRendererSide* router_;
};

CefRefPtr<CefMessageRouterRendererSide> CefMessageRouterRendererSide::Create(
    const CefMessageRouterConfig& config) {
  return new CefMessageRouterRendererSide(config);
}

void CefMessageRouterRendererSide::OnContextCreated(CefRefPtr<CefBrowser> browser,
                                                    CefRefPtr<CefFrame> frame,
                                                    CefRefPtr<CefV8Context> context) {
  CefRefPtr<CefV8Value> window = context->GetGlobal();
  CefRefPtr<CefV8Handler> handler = new QueryHandler(this);
  // Page script can't overwrite or delete the functions, and they don't show up when it lists the
  // window's properties.
  const PropertyAttribute attributes = static_cast<PropertyAttribute>(
      V8_PROPERTY_ATTRIBUTE_READONLY | V8_PROPERTY_ATTRIBUTE_DONTENUM |
      V8_PROPERTY_ATTRIBUTE_DONTDELETE);
  window->SetValue(config_.js_query_function,
                   CefV8Value::CreateFunction(config_.js_query_function, handler), attributes);
  window->SetValue(config_.js_cancel_function,
                   CefV8Value::CreateFunction(config_.js_cancel_function, handler), attributes);
}

void CefMessageRouterRendererSide::OnContextReleased(CefRefPtr<CefBrowser> browser,
                                                     CefRefPtr<CefFrame> frame,
                                                     CefRefPtr<CefV8Context> context) {
  // Removes the released document's queries without telling the browser side; answers that still
  // arrive are ignored. Drop returns the following entry, which keeps the loop valid while
  // erasing.
  for (auto it = pending_.begin(); it != pending_.end();) {
    it = it->second.context->IsSame(context) ? Drop(it) : std::next(it);
  }
}

std::map<int, CefMessageRouterRendererSide::Pending>::iterator CefMessageRouterRendererSide::Drop(
    std::map<int, Pending>::iterator query) {
  // The count is lowered first, since the browser id is read from the entry about to be erased. A
  // count that reaches 0 is removed, so pages without waiting queries take no room in the map.
  auto page = pending_per_page_.find(query->second.browser_id);
  if (page != pending_per_page_.end() && --page->second <= 0) pending_per_page_.erase(page);
  return pending_.erase(query);
}

bool CefMessageRouterRendererSide::OnProcessMessageReceived(
    CefRefPtr<CefBrowser> browser, CefProcessId source_process,
    CefRefPtr<CefProcessMessage> message) {
  if (message->GetName() != QueryMessageName(config_)) return false;
  CefRefPtr<CefListValue> args = message->GetArgumentList();
  Answer(args->GetInt(0), args->GetBool(1), args->GetInt(2), args->GetString(3));
  return true;
}

void CefMessageRouterRendererSide::Answer(int request_id, bool success, int error_code,
                                          const CefString& text) {
  auto found = pending_.find(request_id);
  // The query was cancelled, its context was released or it was answered before.
  if (found == pending_.end()) return;
  // Copied and dropped before the callback runs, because the callback is page code that may start
  // or cancel queries and so change pending_. The copy keeps the context and callbacks alive
  // meanwhile.
  Pending pending = found->second;
  Drop(found);
  if (!pending.context->IsValid()) return;
  CefV8ValueList args;
  CefRefPtr<CefV8Value> callback;
  // Success calls onSuccess(text) and failure calls onFailure(code, text), so a query refused by
  // the browser side arrives as onFailure(-1, "The query has been canceled").
  if (success) {
    callback = pending.on_success;
    args.push_back(CefV8Value::CreateString(text));
  } else {
    callback = pending.on_failure;
    args.push_back(CefV8Value::CreateInt(error_code));
    args.push_back(CefV8Value::CreateString(text));
  }
  // The callbacks weren't checked when the query was made, so a missing one or a value that isn't
  // a function is passed over here.
  if (callback && callback->IsFunction()) {
    callback->ExecuteFunctionWithContext(pending.context, nullptr, args);
  }
}

int CefMessageRouterRendererSide::GetPendingQueryCount() const {
  // Counts the queries of all pages together, so it can exceed kMaxPendingQueries, which limits
  // each page alone.
  return static_cast<int>(pending_.size());
}
