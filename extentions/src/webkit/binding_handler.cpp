/*
 * Links a page's script to the program's main window across both sides of the browser runtime.
 * RegisterClientObject puts "client" on frames at a configured origin, and Execute turns a call on
 * it into a process message, answers it on the spot, or does both. OnProcessMessageReceived, on
 * the browser side, turns such messages into posted window messages, some with a heap payload that
 * changes owner. Both sides read one locked BridgeConfig, which the switch functions can also
 * carry on a command line. The hosts have to be set before a page's context is set up, as they are
 * read at that moment.
 */
#include "extentions/src/webkit/binding_handler.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>

#include "common/foundation/zn_log.h"
#include "common/foundation/zn_string_convert.h"
#include "common/foundation/zn_string_utils.h"
#include "platform/cef/cef_browser.h"
#include "platform/cef/cef_v8.h"
#include "platform/cef/cef_values.h"
#include "src/client/qv_config_manager.h"
#include "src/client/qv_http_client.h"
#include "src/client/qv_path_utils.h"
#include "src/client/qv_url_host.h"
#include "src/webapi/qv_window_message.h"

namespace ZnLib {
namespace binding_handler {

// Execute and OnProcessMessageReceived repeat these names as literals, the latter with "QV_" in
// front, so a rename has to reach all three places.
const wchar_t* const kClientFunctions[8] = {
    L"StartQuavera",     L"StopQuavera",     L"SetWindowState", L"GetClientVersion",
    L"ExamResDownload",  L"GetTaskListSize", L"GetUserInfo",    L"StartScanTool",
};

namespace {

constexpr wchar_t kHostsSwitch[] = L"qv-bridge-hosts";
constexpr wchar_t kPortSwitch[] = L"qv-local-port";
constexpr wchar_t kEditionSwitch[] = L"qv-edition";

std::mutex& ConfigLock() {
  static std::mutex lock;
  return lock;
}

BridgeConfig& Config() {
  static BridgeConfig config;
  return config;
}

DWORD g_config_writer = 0;  // under ConfigLock

// A missing argument and an empty one both come back empty, so callers need just one test.
std::wstring StringArgument(CefRefPtr<CefListValue> list, size_t index) {
  if (!list || index >= list->GetSize()) return {};
  return list->GetString(index).ToWString();
}

// Drops the result of the post, so it suits plain numbers; a heap payload needs the result to know
// who frees it.
void Post(HWND window, UINT message, WPARAM wParam) {
  PostMessageW(window, message, wParam, 0);
}

// Works on one copy of the settings, so port and edition belong together even if the UI thread
// replaces them meanwhile.
int LocalServerPort() {
  const BridgeConfig config = GetBridgeConfig();
  if (config.local_server_port != 0) return config.local_server_port;
  // Without a port from the browser process the render side reads config.cfg
  // of the edition the browser process named into a store of its own: the
  // program's store and its edition belong to the UI thread.
  QVConfigManager own;
  own.LoadFrom(QVPathUtils::GetConfigFilePathOf(config.inner_edition));
  return own.GetIntValue(L"LOCALSERVER", L"Port");
}

}  // namespace

void SetBridgeConfig(const BridgeConfig& config) {
  std::lock_guard<std::mutex> hold(ConfigLock());
  Config() = config;
  g_config_writer = GetCurrentThreadId();
}

DWORD BridgeConfigWriterForTesting() {
  std::lock_guard<std::mutex> hold(ConfigLock());
  return g_config_writer;
}

BridgeConfig GetBridgeConfig() {
  std::lock_guard<std::mutex> hold(ConfigLock());
  return Config();
}

// The hosts switch is written even for an empty list, because ReadBridgeSwitches takes its
// presence as the sign that the bridge switches are there.
void AppendBridgeSwitches(const BridgeConfig& config, CefRefPtr<CefCommandLine> command_line) {
  std::wstring hosts;
  for (const std::wstring& host : config.hosts) {
    if (!hosts.empty()) hosts += L',';
    hosts += host;
  }
  command_line->AppendSwitchWithValue(kHostsSwitch, hosts);
  command_line->AppendSwitchWithValue(kPortSwitch, std::to_wstring(config.local_server_port));
  command_line->AppendSwitchWithValue(kEditionSwitch, config.inner_edition ? L"inner" : L"normal");
}

bool ReadBridgeSwitches(CefRefPtr<CefCommandLine> command_line, BridgeConfig* config) {
  if (!command_line || !command_line->HasSwitch(kHostsSwitch)) return false;
  BridgeConfig read;
  const std::wstring hosts = command_line->GetSwitchValue(kHostsSwitch).ToWString();
  size_t start = 0;
  // Empty pieces are skipped: "a,,b" gives "a", then nothing at index 2, then "b". After the last
  // piece start is one past the size, which ends the loop; an empty string passes through once and
  // adds nothing.
  while (start <= hosts.size()) {
    size_t comma = hosts.find(L',', start);
    if (comma == std::wstring::npos) comma = hosts.size();
    if (comma > start) read.hosts.push_back(hosts.substr(start, comma - start));
    start = comma + 1;
  }
  // A missing or non-numeric port becomes 0, which LocalServerPort takes as the order to read
  // config.cfg.
  read.local_server_port = _wtoi(command_line->GetSwitchValue(kPortSwitch).ToWString().c_str());
  read.inner_edition = command_line->GetSwitchValue(kEditionSwitch).ToWString() == L"inner";
  *config = read;
  return true;
}

bool IsBridgeFrame(const std::wstring& url, const BridgeConfig& config) {
  if (QVUrlHost::IsAtOrigins(url, config.hosts)) return true;
  // Said once per place: a frame of the web application that a host list
  // misses shows up in the log instead of failing silently.
  QVUrlHost place;
  if (QVUrlHost::Parse(url, &place)) {
    // Shared by all callers and kept until the process ends, so a place already logged stays
    // silent even after the settings change.
    static std::mutex lock;
    static std::set<std::wstring> logged;
    const std::wstring key = place.scheme + L"://" + place.host + L":" + std::to_wstring(place.port);
    std::lock_guard<std::mutex> guard(lock);
    if (logged.insert(key).second) {
      ZN_LOG_WARN(L"binding_handler: no \"client\" for frames of " << key);
    }
  }
  return false;
}

std::vector<std::wstring> OriginsOf(const std::vector<std::wstring>& urls) {
  std::vector<std::wstring> origins;
  for (const std::wstring& url : urls) {
    const std::wstring origin = QVUrlHost::OriginOf(url);
    if (!origin.empty() && std::find(origins.begin(), origins.end(), origin) == origins.end()) {
      origins.push_back(origin);
    }
  }
  return origins;
}

void RegisterClientObject(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                          CefRefPtr<CefV8Context> context) {
  if (!frame || !context) return;
  if (!IsBridgeFrame(frame->GetURL().ToWString(), GetBridgeConfig())) return;
  CefRefPtr<CefV8Value> window = context->GetGlobal();
  if (!window) return;
  CefRefPtr<CefV8Value> client = CefV8Value::CreateObject(nullptr);
  // One handler serves all the functions, since Execute tells them apart by the name it is given.
  CefRefPtr<CefV8Handler> handler = new ClientV8FunctionHandler();
  for (const wchar_t* name : kClientFunctions) {
    client->SetValue(name, CefV8Value::CreateFunction(name, handler),
                     V8_PROPERTY_ATTRIBUTE_READONLY);
  }
  window->SetValue(L"client", client, V8_PROPERTY_ATTRIBUTE_NONE);
}

// Waits for the answer before it returns. The number is read from the start of the body, so
// "12abc" gives 12 and "abc" gives 0, the same as a failed request.
int ReadTaskListSize(int port) {
  char url[128];
  snprintf(url, sizeof(url), "http://127.0.0.1:%d/getTaskSize", port);
  QVHttpClient client;
  std::string body;
  if (client.Get(url, &body, 5, 10) != 0 || body.empty()) return 0;
  return atoi(body.c_str());
}

bool ClientV8FunctionHandler::Execute(const CefString& name, CefRefPtr<CefV8Value> object,
                                      const CefV8ValueList& arguments,
                                      CefRefPtr<CefV8Value>& retval, CefString& exception) {
  const std::wstring function = name.ToWString();
  bool known = false;
  for (const wchar_t* bridge : kClientFunctions) known = known || function == bridge;
  if (!known) return true;

  CefRefPtr<CefV8Context> context = CefV8Context::GetCurrentContext();
  CefRefPtr<CefBrowser> browser = context ? context->GetBrowser() : nullptr;
  CefRefPtr<CefProcessMessage> message = CefProcessMessage::Create(L"QV_" + function);
  CefRefPtr<CefListValue> list = message->GetArgumentList();
  auto send = [&] {
    if (browser) browser->SendProcessMessage(PID_BROWSER, message);
  };

  if (function == L"StartQuavera" || function == L"SetWindowState" ||
      function == L"GetUserInfo" || function == L"StartScanTool") {
    for (size_t i = 0; i < arguments.size(); ++i) {
      // A null argument is sent as an empty string, so the ones after it keep their index on the
      // browser side.
      list->SetString(i, arguments[i] ? arguments[i]->GetStringValue() : CefString());
    }
    send();
  } else if (function == L"StopQuavera" || function == L"ExamResDownload") {
    send();
  } else if (function == L"GetClientVersion") {
    send();
    // The answer is made here because a process message brings nothing back to the script.
    retval = CefV8Value::CreateString(QVPathUtils::GetClientVersion());
  } else if (function == L"GetTaskListSize") {
    // The page's script stands still until the local server has answered or the request has
    // failed.
    retval = CefV8Value::CreateInt(ReadTaskListSize(LocalServerPort()));
  }
  ZN_LOG_DEBUG(L"ClientV8FunctionHandler::Execute()...[" << function << L" interface is called]");
  return true;
}

ClientProcessMessageDelegate::ClientProcessMessageDelegate(ClientHandler* handler)
    : handler_(handler) {}

bool ClientProcessMessageDelegate::OnProcessMessageReceived(
    CefRefPtr<ClientHandler> handler, CefRefPtr<CefBrowser> browser, CefProcessId source_process,
    CefRefPtr<CefProcessMessage> message) {
  if (!message || handler_ == nullptr) return false;
  const std::wstring name = message->GetName().ToWString();
  CefRefPtr<CefListValue> list = message->GetArgumentList();
  const HWND window = handler_->GetMainWindow();

  if (name == L"QV_StartQuavera") {
    const std::wstring a0 = StringArgument(list, 0);
    const std::wstring a1 = StringArgument(list, 1);
    if (a0.empty() || a1.empty()) return false;
    // The window that receives the message takes over param and has to delete it. When the post
    // fails no one will receive it, so it is freed here.
    auto* param = new QVStartExamParam();
    param->paper_id = _wtoi(a0.c_str());
    ZNStringConvert::ConvertUnicodeToUTF8(a1.c_str(), static_cast<unsigned>(a1.size()),
                                          param->text);
    if (!PostMessageW(window, WM_QV_JS_START_EXAM, reinterpret_cast<WPARAM>(param), 0)) {
      delete param;
    }
  } else if (name == L"QV_StopQuavera") {
    Post(window, WM_QV_JS_STOP_EXAM, 0);
  } else if (name == L"QV_SetWindowState") {
    const std::wstring a0 = StringArgument(list, 0);
    if (a0.empty()) return false;
    const std::wstring a1 = StringArgument(list, 1);
    // Widening through INT_PTR keeps the sign, so a page's "-1" can be cast back to -1 by the
    // receiver.
    const WPARAM state = static_cast<WPARAM>(static_cast<INT_PTR>(_wtoi(a0.c_str())));
    // The second argument picks the message: "3" alone posts a relogin with 3, "3" and "1" a
    // password change with 3, and "3" and "0" nothing.
    if (a1.empty()) {
      Post(window, WM_QV_JS_RELOGIN, state);
    } else if (_wtoi(a1.c_str()) == 1) {
      Post(window, WM_QV_JS_PASSWORD_CHANGED, state);
    }
  } else if (name == L"QV_ExamResDownload") {
    Post(window, WM_QV_JS_RES_DOWNLOAD, 0);
  } else if (name == L"QV_GetUserInfo" || name == L"QV_StartScanTool") {
    const std::wstring a0 = StringArgument(list, 0);
    if (a0.empty()) return false;
    auto* text = new std::wstring(a0);
    const UINT id = name == L"QV_GetUserInfo" ? WM_QV_JS_USER_INFO : WM_QV_JS_SCAN_TOOL;
    if (!PostMessageW(window, id, reinterpret_cast<WPARAM>(text), 0)) delete text;
  }
  return false;
}

void InstallProcessMessageDelegate(CefRefPtr<ClientHandler> handler) {
  // The delegate gets a plain pointer because the handler owns it; a counted reference back would
  // keep both alive for good.
  if (handler) handler->AddProcessMessageDelegate(new ClientProcessMessageDelegate(handler.get()));
}

}  // namespace binding_handler
}  // namespace ZnLib
