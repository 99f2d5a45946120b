/*
 * Reads ports and session caps from the configuration, builds the UDP engine from them and passes
 * itself in as the engine's callback target. What arrives at MonitorCallback is parsed, filtered
 * by its server_uuid and noted under the sender's address in teachers_, with recency_ holding the
 * same addresses in the order heard. Both containers are touched only under map_mutex_, and
 * GetTeacherMap hands out a copy. Each Init replaces the engine of the one before.
 */
#include "src/classroom/qv_udp_server_manager.h"

#include <windows.h>

#include <cstdarg>
#include <cstdio>
#include <ctime>

#include "common/foundation/zn_guid.h"
#include "common/foundation/zn_log.h"
#include "common/foundation/zn_log_quote.h"
#include "common/foundation/zn_string_convert.h"
#include "common/foundation/zn_string_token.h"
#include "common/foundation/zn_string_utils.h"
#include "src/client/qv_config_manager.h"
#include "src/client/qv_path_utils.h"

namespace ZnLib {

namespace {

int PortOrDefault(int value, int fallback) { return value == 0 ? fallback : value; }

}  // namespace

QVUdpServerManager::~QVUdpServerManager() {
  // The engine goes first: once its threads are joined, no callback can add a teacher to the
  // containers being cleared or use a destroyed member.
  DeleteServer();
  ZNMutexLock lock(&map_mutex_);
  teachers_.clear();
  recency_.clear();
}

const std::string& QVUdpServerManager::ServerUuid() {
  // Created on the first call and then the same for the whole process, across logins too;
  // MonitorCallback relies on that to recognise our own announcements.
  static const std::string uuid = ZNGuid::CreateGUIDA();
  return uuid;
}

void QVUdpServerManager::Init(bool inner, const std::vector<std::string>& addresses) {
  QVConfigManager& config = QVConfigManager::Instance();
  // A port of 0 picks the default: with Port2=0 the inner edition uses 9401, with Port1=0 the
  // other one uses 9400.
  const int port = inner ? PortOrDefault(config.GetIntValue(L"UDP", L"Port2"), 9401)
                         : PortOrDefault(config.GetIntValue(L"UDP", L"Port1"), 9400);
  announce_.local_server_port = config.GetIntValue(L"LOCALSERVER", L"Port");
  announce_.agent_req_port = config.GetIntValue(L"AGENT", L"Port1");
  announce_.agent_download_port = config.GetIntValue(L"AGENT", L"Port2");
  announce_.agent_upload_port = config.GetIntValue(L"AGENT", L"Port3");
  announce_.server_version = ZNStringConvert::ZNStringToZNStringA(QVPathUtils::GetClientVersion());
  announce_.server_uuid = ServerUuid();
  ZN_LOGF_DEBUG(L"QVUdpServerManager::Init()...uuid:%S", announce_.server_uuid.c_str());

  // UDP/MaxSessions caps the sessions of the classroom (0 or absent: the
  // engine's default, far above any classroom).
  UdpServer::Timing timing = timing_;
  const int max_sessions = config.GetIntValue(L"UDP", L"MaxSessions");
  // Only a positive value is cast: -1 as size_t would be an enormous cap. The caps go into the
  // local copy, so timing_ keeps its values and a cap taken out of the configuration does not
  // linger into the next Init.
  if (max_sessions > 0) timing.max_sessions = static_cast<size_t>(max_sessions);
  // UDP/MaxSessionsPerAddress: the sessions one machine may hold (0 or
  // absent: the engine's default of a few, for a student who reconnects).
  const int per_address = config.GetIntValue(L"UDP", L"MaxSessionsPerAddress");
  if (per_address > 0) timing.max_sessions_per_address = static_cast<size_t>(per_address);

  // An engine still running from an earlier Init is joined before its pointer is overwritten;
  // without one this does nothing, since deleting null is harmless.
  DeleteServer();
  stopped_ = false;
  server_ = new UdpServer(addresses, port, announce_, this, timing);
  server_->Start();
  server_->StartRecvThreads();
}

void QVUdpServerManager::DeleteServer() {
  delete server_;  // its destructor stops and joins every engine thread
  server_ = nullptr;
}

void QVUdpServerManager::Release() {
  stopped_ = true;
  ZNMutexLock lock(&map_mutex_);
  // The two are emptied together, because a teacher left behind would hold an iterator into a
  // cleared list, which its next announcement would splice.
  teachers_.clear();
  recency_.clear();
}

std::map<std::wstring, int64_t> QVUdpServerManager::GetTeacherMap() {
  ZNMutexLock lock(&map_mutex_);
  std::map<std::wstring, int64_t> teachers;
  for (const auto& teacher : teachers_) {
    // teachers_ is walked in key order, so each address belongs at the end and the hint saves a
    // search.
    teachers.emplace_hint(teachers.end(), teacher.first, teacher.second.time);
  }
  return teachers;
}

void QVUdpServerManager::SetTeacherForTesting(const std::wstring& address, int64_t time) {
  ZNMutexLock lock(&map_mutex_);
  NoteTeacherLocked(address, time);
}

// The caller holds map_mutex_. An address dropped earlier to make room counts as new again when it
// returns.
bool QVUdpServerManager::NoteTeacherLocked(const std::wstring& address, int64_t time) {
  auto seen = teachers_.find(address);
  if (seen != teachers_.end()) {
    seen->second.time = time;
    // Splicing moves the node without copying it, so the iterator stored in the map stays valid.
    recency_.splice(recency_.end(), recency_, seen->second.recency);
    return false;
  }
  if (teachers_.size() >= kMaxTeachers) {
    // The map entry goes before the list node, as the key passed to erase is a reference into that
    // node. With 256 addresses held, a 257th drops the front one and the size is 256 again.
    teachers_.erase(recency_.front());
    recency_.pop_front();
  }
  HeardTeacher& heard = teachers_[address];
  heard.time = time;
  heard.recency = recency_.insert(recency_.end(), address);
  return true;
}

void QVUdpServerManager::Log(const char*, ...) {}

void QVUdpServerManager::DebugLog(const char* format, ...) {
  char line[2048];
  va_list args;
  va_start(args, format);
  // Cuts a longer line to 2047 characters and the terminator; the line break is sent separately,
  // so a cut line still ends.
  std::vsnprintf(line, sizeof(line), format, args);
  va_end(args);
  OutputDebugStringA(line);
  OutputDebugStringA("\n");
}

void QVUdpServerManager::BindSuccessCallback(ClientSession* session, const char*) {
  DebugLog("Client BindSuccessCallback [%s]", session->id().c_str());
}

void QVUdpServerManager::DisconnectCallback(ClientSession* session) {
  DebugLog("Client DisconnectCallback [%s]", session->id().c_str());
}

void QVUdpServerManager::MessageCallback(ClientSession*, int, int, const char* payload) {
  // The payload is an argument, never the format, so a percent sign sent by a client is printed as
  // it is.
  DebugLog("Client MessageCallback [%s]", payload);
}

void QVUdpServerManager::MonitorCallback(const char* address, int, const char* payload) {
  const std::wstring text = ZNStringConvert::CharToZNString(payload);
  std::map<std::wstring, std::wstring> values;
  ZNStringToken::ParseSimpleJsonArray(text, values);
  auto uuid = values.find(L"server_uuid");
  // A datagram without a server_uuid is not taken for a teacher and leaves no trace in the map.
  if (uuid == values.end()) return;
  // Our own announcements come back on the teachers' port.
  if (ZNStringUtils::CompareNoCase(uuid->second, ZNStringConvert::CharToZNString(ServerUuid().c_str())) == 0) {
    return;
  }
  const std::wstring from = ZNStringConvert::CharToZNString(address);
  bool fresh;
  {
    // The lock covers only the update of the map, so GetTeacherMap does not wait for the logging
    // below.
    ZNMutexLock lock(&map_mutex_);
    fresh = NoteTeacherLocked(from, _time64(nullptr));
  }
  if (!fresh) return;
  // Being new is not rare enough to limit the log: senders rotating through more than kMaxTeachers
  // addresses push each other out and are new every time, so the throttle decides as well.
  const LogThrottle::Verdict verdict = new_teacher_log_.Note(address, "new teacher");
  if (verdict.action == LogThrottle::kWrite) {
    // A teacher client's announcement (under 200 characters) fits whole;
    // what a longer datagram holds beyond is its sender's choice.
    ZN_LOG_DEBUG(L"QVUdpServerManager::MonitorCallback...UDP package value:"
                 << ZNLogQuote::Of(std::string(payload), kLoggedPayloadChars));
  } else if (verdict.action == LogThrottle::kSummarise) {
    ZN_LOG_DEBUG(L"QVUdpServerManager::MonitorCallback...UDP package of a new teacher: "
                 << verdict.count << L" more like this from "
                 << ZNStringConvert::CharToZNString(verdict.from.c_str()));
  }
}

}  // namespace ZnLib
