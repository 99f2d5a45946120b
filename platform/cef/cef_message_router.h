#ifndef PLATFORM_CEF_CEF_MESSAGE_ROUTER_H_
#define PLATFORM_CEF_CEF_MESSAGE_ROUTER_H_

#include <map>
#include <vector>

#include "platform/cef/cef_app.h"

// The message router of the wrapper library: pages call
// window.cefQuery({request: '...', onSuccess: f, onFailure: g}) and
// window.cefQueryCancel(id); the render side forwards each query to the
// browser side as a process message and calls the page's callback with the
// answer. This router takes no query handlers: the browser side answers every
// query as cancelled (onFailure with -1 and "The query has been canceled").
struct CefMessageRouterConfig {
  CefString js_query_function = L"cefQuery";
  CefString js_cancel_function = L"cefQueryCancel";
};

class CefMessageRouterBrowserSide : public virtual CefBase {
 public:
  static CefRefPtr<CefMessageRouterBrowserSide> Create(const CefMessageRouterConfig& config);

  void OnBeforeClose(CefRefPtr<CefBrowser> browser);
  void OnRenderProcessTerminated(CefRefPtr<CefBrowser> browser);
  void OnBeforeBrowse(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame);
  // True for the router's own messages.
  bool OnProcessMessageReceived(CefRefPtr<CefBrowser> browser, CefProcessId source_process,
                                CefRefPtr<CefProcessMessage> message);

 private:
  explicit CefMessageRouterBrowserSide(const CefMessageRouterConfig& config) : config_(config) {}
  CefMessageRouterConfig config_;
};

class CefMessageRouterRendererSide : public virtual CefBase {
 public:
  static CefRefPtr<CefMessageRouterRendererSide> Create(const CefMessageRouterConfig& config);

  // Adds the query functions to the context's window object.
  void OnContextCreated(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                        CefRefPtr<CefV8Context> context);
  // Drops the context's pending queries.
  void OnContextReleased(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                         CefRefPtr<CefV8Context> context);
  // True for the router's own messages.
  bool OnProcessMessageReceived(CefRefPtr<CefBrowser> browser, CefProcessId source_process,
                                CefRefPtr<CefProcessMessage> message);

  // Queries sent and not yet answered.
  int GetPendingQueryCount() const;
  // Past this many waiting in one page (a browser's documents, its frames'
  // included) its next query throws instead of waiting: a page calling the
  // query function in a loop holds no more than this of the process's memory
  // (each waiting query keeps its callbacks), its queries go again as soon
  // as answers come back, and another page's are never refused for it.
  static constexpr int kMaxPendingQueries = 1000;

 private:
  class QueryHandler;
  struct Pending {
    int browser_id = 0;
    CefRefPtr<CefV8Context> context;
    CefRefPtr<CefV8Value> on_success;
    CefRefPtr<CefV8Value> on_failure;
  };
  explicit CefMessageRouterRendererSide(const CefMessageRouterConfig& config)
      : config_(config) {}
  void Answer(int request_id, bool success, int error_code, const CefString& text);
  // Takes the waiting query out, and out of its page's count.
  std::map<int, Pending>::iterator Drop(std::map<int, Pending>::iterator query);

  CefMessageRouterConfig config_;
  std::map<int, Pending> pending_;  // by request id; render thread only
  std::map<int, int> pending_per_page_;  // by browser id; render thread only
  int next_request_id_ = 1;
};

#endif  // PLATFORM_CEF_CEF_MESSAGE_ROUTER_H_
