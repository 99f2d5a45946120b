#ifndef EXTENTIONS_SRC_WEBKIT_BINDING_HANDLER_H_
#define EXTENTIONS_SRC_WEBKIT_BINDING_HANDLER_H_

#include <windows.h>

#include <string>
#include <vector>

#include "extentions/src/webkit/client_handler.h"
#include "platform/cef/cef_app.h"
#include "platform/cef/cef_command_line.h"
#include "src/webapi/qv_start_exam_param.h"

namespace ZnLib {

namespace binding_handler {

// The bridge functions on the page's "client" object, in registration order.
extern const wchar_t* const kClientFunctions[8];

// What the render side needs from the browser process: the origins of the
// school's web application (only their frames get "client"), the local
// server's port and the edition. The render side shares no memory with the
// browser process, so the browser process hands these over as switches of
// the render process's command line.
struct BridgeConfig {
  // "scheme://name" or "scheme://name:port"; an http page of an https
  // origin is not the web application.
  std::vector<std::wstring> hosts;
  int local_server_port = 0;        // 0: read config.cfg
  bool inner_edition = false;
};

// The browser process's settings. Only the program's UI thread sets them;
// the render side, a thread of this process in our runtime, takes a copy
// of them where it needs them and never writes them, nor the program's
// settings store or edition.
void SetBridgeConfig(const BridgeConfig& config);
BridgeConfig GetBridgeConfig();
// The thread that last called SetBridgeConfig; 0 before any call.
DWORD BridgeConfigWriterForTesting();
void AppendBridgeSwitches(const BridgeConfig& config, CefRefPtr<CefCommandLine> command_line);
// False when the command line carries no bridge switches.
bool ReadBridgeSwitches(CefRefPtr<CefCommandLine> command_line, BridgeConfig* config);

// True when the frame's address is at one of the configured origins.
bool IsBridgeFrame(const std::wstring& url, const BridgeConfig& config);
// The origins of the addresses, in order, each once; addresses that are not
// http or https give none.
std::vector<std::wstring> OriginsOf(const std::vector<std::wstring>& urls);

// Puts "client" on the context's window object; frames outside the web
// application's hosts get nothing, so no other site can drive the client.
void RegisterClientObject(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                          CefRefPtr<CefV8Context> context);

// The native side of the eight functions; stateless.
class ClientV8FunctionHandler : public CefV8Handler {
 public:
  bool Execute(const CefString& name, CefRefPtr<CefV8Value> object,
               const CefV8ValueList& arguments, CefRefPtr<CefV8Value>& retval,
               CefString& exception) override;
};

// Turns the bridge's process messages into window messages for the main
// window. Runs on the runtime's UI thread, so it only allocates and posts.
class ClientProcessMessageDelegate : public ClientHandler::ProcessMessageDelegate {
 public:
  explicit ClientProcessMessageDelegate(ClientHandler* handler);
  bool OnProcessMessageReceived(CefRefPtr<ClientHandler> handler, CefRefPtr<CefBrowser> browser,
                                CefProcessId source_process,
                                CefRefPtr<CefProcessMessage> message) override;

 private:
  ClientHandler* handler_;  // the handler owns this delegate
};

// Registers the delegate with a handler.
void InstallProcessMessageDelegate(CefRefPtr<ClientHandler> handler);

// Results waiting in the local HTTP server on `port`; 0 when it can't tell.
int ReadTaskListSize(int port);

}  // namespace binding_handler
}  // namespace ZnLib

#endif  // EXTENTIONS_SRC_WEBKIT_BINDING_HANDLER_H_
