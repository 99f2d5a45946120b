/*
 * Owns a UdpClient engine and turns its callbacks into connection state that the getters read. A
 * broadcast makes the engine connect to the announced address and is kept as text; a successful
 * bind records the server, and a disconnect or bind error clears it. The port and version getters
 * parse the kept text on each call. mutex_ guards this state but is never held while calling the
 * engine, whose callbacks take it too.
 */
#include "guardian/qv_udp_client_manager.h"

#include <windows.h>

#include <cstdarg>
#include <cstdio>
#include <map>

#include "common/foundation/zn_log.h"
#include "common/foundation/zn_string_convert.h"
#include "common/foundation/zn_string_token.h"
#include "common/foundation/zn_string_utils.h"
#include "src/client/qv_config_manager.h"

namespace ZnLib {

namespace {

// A configured 0 counts as not set, so Port1 = 0 gives 9400.
int PortOrDefault(int value, int fallback) { return value == 0 ? fallback : value; }

std::map<std::wstring, std::wstring> ParseAnnouncement(const std::string& text) {
  std::map<std::wstring, std::wstring> values;
  ZNStringToken::ParseSimpleJsonArray(ZNStringConvert::CharToZNString(text.c_str()), values);
  return values;
}

}  // namespace

QVUdpClientManager::QVUdpClientManager()
    : announce_port1_(PortOrDefault(QVConfigManager::Instance().GetIntValue(L"UDP", L"Port1"), 9400)),
      announce_port2_(PortOrDefault(QVConfigManager::Instance().GetIntValue(L"UDP", L"Port2"), 9401)) {}

QVUdpClientManager::~QVUdpClientManager() { StopEngine(); }

int QVUdpClientManager::AnnouncePort() {
  ZNMutexLock lock(&mutex_);
  return client_type_ != 0 ? announce_port2_ : announce_port1_;
}

// A second call replaces the running engine. The pointer is stored before StartListen so that
// callbacks raised from then on can reach the engine; it stays set when StartListen returns false,
// until StopEngine.
bool QVUdpClientManager::StartEngine(const std::string& session_id,
                                     const UdpClient::Timing& timing) {
  StopEngine();
  UdpClient* engine = new UdpClient(this, AnnouncePort(), session_id, timing);
  engine_.store(engine);
  return engine->StartListen();
}

void QVUdpClientManager::StopEngine() {
  // The destructor closes the engine and joins its threads; a callback that
  // still runs meanwhile finds no engine to reach.
  delete engine_.exchange(nullptr);
  // Reset after the engine is gone, so that whatever a last callback stored during the teardown is
  // wiped as well.
  ZNMutexLock lock(&mutex_);
  connected_ = false;
  server_address_.clear();
}

void QVUdpClientManager::Reconnect() {
  ZN_LOG_INFO(L"QVUdpClientManager::Reconnect()");
  if (UdpClient* engine = engine_.load()) {
    // The client type may have changed the port, so it is handed over before listening starts
    // again.
    engine->set_announce_port(AnnouncePort());
    engine->Close();
    engine->StartListen();
  }
  ZNMutexLock lock(&mutex_);
  connected_ = false;
  server_address_.clear();
}

// A null argument leaves its value as it was. Sending type 1 twice reconnects at most once,
// because last_client_type_ already holds 1 the second time.
void QVUdpClientManager::UpdateClient(const int* client_type, const int* agent_enable,
                                      const std::string* agent_ip) {
  bool reconnect = false;
  {
    ZNMutexLock lock(&mutex_);
    if (client_type) client_type_ = *client_type;
    if (agent_enable) agent_enabled_ = *agent_enable;
    if (agent_ip) agent_address_ = *agent_ip;
    if ((client_type || agent_enable || agent_ip) && client_type_ != last_client_type_) {
      last_client_type_ = client_type_;
      reconnect = true;
    }
  }
  // Outside the lock: the engine's callbacks take it.
  if (reconnect) Reconnect();
}

// A disabled agent gives 0 even while a server is bound; an enabled one with an address gives 1
// without any bind.
int QVUdpClientManager::GetConnectState() {
  ZNMutexLock lock(&mutex_);
  if (agent_enabled_ == 0) return 0;
  if (!agent_address_.empty()) return 1;
  return connected_ ? 1 : 0;
}

std::string QVUdpClientManager::GetServerIp() {
  ZNMutexLock lock(&mutex_);
  return agent_address_.empty() ? server_address_ : agent_address_;
}

std::string QVUdpClientManager::GetBoardcastText() {
  ZNMutexLock lock(&mutex_);
  return boardcast_text_;
}

// GetBoardcastText takes and releases the lock itself, so parsing works on a copy before the lock
// is taken here. A key that is absent leaves the member alone: once 9600 has been read, a later
// announcement without the key still gives 9600.
int QVUdpClientManager::ReadAnnouncedPort(const wchar_t* key, int* member) {
  const std::map<std::wstring, std::wstring> values = ParseAnnouncement(GetBoardcastText());
  ZNMutexLock lock(&mutex_);
  auto found = values.find(key);
  if (found != values.end()) *member = ZNStringUtils::ConvertStringToInt32(found->second.c_str());
  return *member;
}

int QVUdpClientManager::GetAgentReqPort() {
  return ReadAnnouncedPort(L"agent_req_port", &agent_req_port_);
}

int QVUdpClientManager::GetAgentDownloadPort() {
  return ReadAnnouncedPort(L"agent_download_port", &agent_download_port_);
}

int QVUdpClientManager::GetAgentUploadPort() {
  return ReadAnnouncedPort(L"agent_upload_port", &agent_upload_port_);
}

int QVUdpClientManager::GetLocalServerPort() {
  return ReadAnnouncedPort(L"local_server_port", &local_server_port_);
}

std::wstring QVUdpClientManager::GetServerVersion() {
  const std::map<std::wstring, std::wstring> values = ParseAnnouncement(GetBoardcastText());
  ZNMutexLock lock(&mutex_);
  auto found = values.find(L"server_version");
  if (found != values.end()) server_version_ = found->second;
  return server_version_;
}

void QVUdpClientManager::Log(const char*, ...) {}

void QVUdpClientManager::DebugLog(const char* format, ...) {
  char line[1024];
  va_list args;
  va_start(args, format);
  // _vsnprintf adds no terminator when the text fills the 1023 characters allowed, so the last
  // byte is set by hand and longer text is cut.
  _vsnprintf(line, sizeof(line) - 1, format, args);
  va_end(args);
  line[sizeof(line) - 1] = '\0';
  OutputDebugStringA(line);
  OutputDebugStringA("\n");
}

void QVUdpClientManager::BindErrorCallback() {
  ZN_LOG_INFO(L"QVUdpClientManager::BindErrorCallback()");
  ZNMutexLock lock(&mutex_);
  connected_ = false;
  server_address_.clear();
}

void QVUdpClientManager::BindSuccessCallback(const char* address, int port) {
  ZN_LOG_INFO(L"QVUdpClientManager::BindSuccessCallback()");
  ZNMutexLock lock(&mutex_);
  server_address_ = address ? address : "";
  server_port_ = port;
  connected_ = true;
}

void QVUdpClientManager::DisconnectCallback() {
  ZN_LOG_INFO(L"QVUdpClientManager::DisconnectCallback()");
  // StopEngine empties the pointer before deleting, so a disconnect during its teardown does not
  // start listening again.
  if (UdpClient* engine = engine_.load()) engine->StartListen();
  ZNMutexLock lock(&mutex_);
  connected_ = false;
  server_address_.clear();
}

void QVUdpClientManager::MessageCallback(int, int, const char*) {
  ZN_LOG_INFO(L"QVUdpClientManager::MessageCallback()");
}

void QVUdpClientManager::BoardcastCallback(const char* address, int port, const char* payload) {
  ZN_LOG_INFO(L"QVUdpClientManager::BoardcastCallback()");
  if (UdpClient* engine = engine_.load()) engine->Connect(address ? address : "", port);
  ZNMutexLock lock(&mutex_);
  // Each broadcast replaces the text whole, and a null payload empties it; the getters then return
  // the values they last stored.
  boardcast_text_ = payload ? payload : "";
}

}  // namespace ZnLib
