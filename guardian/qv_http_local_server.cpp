/*
 * Answers two GET-style routes on libevent's event loop: one turns query ids into process
 * launches, the other applies query values to the UDP client manager and reports its state.
 * RegisterCallbacks ties each path to a static handler and passes the server as the context
 * pointer, through which /udpConnect finds its manager. Both handlers decode the query into a
 * local QueryValues, act on it, and then send one reply. The work happens inside the callback, so
 * a slow launch holds up the loop.
 */
#include "guardian/qv_http_local_server.h"

#include <cstring>
#include <string>

#include <event2/buffer.h>
#include <event2/http.h>
#include <event2/keyvalq_struct.h>

#include "common/foundation/zn_log.h"
#include "common/foundation/zn_singleton.h"
#include "common/foundation/zn_string_convert.h"
#include "common/foundation/zn_string_utils.h"
#include "guardian/qv_process_launcher.h"
#include "guardian/qv_udp_client_manager.h"
#include "src/client/qv_path_utils.h"

namespace ZnLib {
namespace guardian {

namespace {

// The decoded query of a request; empty when it has none.
class QueryValues {
 public:
  explicit QueryValues(evhttp_request* request) {
    // An empty list in libevent's queue form: the tail points at the head. Without a query nothing
    // else fills it, and both the loop in OnRunClient and the destructor's clearing still need a
    // valid list.
    values_.tqh_first = nullptr;
    values_.tqh_last = &values_.tqh_first;
    const evhttp_uri* uri = evhttp_request_get_evhttp_uri(request);
    const char* query = uri ? evhttp_uri_get_query(uri) : nullptr;
    if (query) evhttp_parse_query_str(query, &values_);
  }
  ~QueryValues() { evhttp_clear_headers(&values_); }
  QueryValues(const QueryValues&) = delete;
  QueryValues& operator=(const QueryValues&) = delete;

  const evkeyvalq* values() const { return &values_; }
  // Gives the first match, ignoring case, or null when the key is absent. The text belongs to this
  // object and dies with it.
  const char* Find(const char* key) const { return evhttp_find_header(&values_, key); }

 private:
  evkeyvalq values_;
};

// `text` must not be null; OnUdpConnect settles an absent key before calling.
int DecimalValue(const char* text) {
  return ZNStringUtils::ConvertStringToInt32(ZNStringConvert::CharToZNString(text).c_str());
}

}  // namespace

QVHttpLocalServer::QVHttpLocalServer(QVUdpClientManager* manager) : manager_(manager) {}

QVUdpClientManager& QVHttpLocalServer::manager() {
  // Resolved at each call, so constructing the server with null does not touch the singleton.
  return manager_ ? *manager_ : ZNSingleton<QVUdpClientManager>::Instance();
}

void QVHttpLocalServer::RegisterCallbacks(evhttp* http) {
  AddRoute(http, "/runClient", &QVHttpLocalServer::OnRunClient, this);
  AddRoute(http, "/udpConnect", &QVHttpLocalServer::OnUdpConnect, this);
}

std::wstring QVHttpLocalServer::RunClientArguments(const std::string& question_id) {
  if (question_id.empty()) return std::wstring();
  for (char c : question_id) {
    if (c < '0' || c > '9') return std::wstring();
  }
  std::wstring arguments = L"-role=3 -id=" + std::wstring(question_id.begin(), question_id.end());
  // The prefix takes 12 characters, so at most 87 digits remain: an id of 200 digits is cut to its
  // first 87.
  if (arguments.size() > 99) arguments.resize(99);
  return arguments;
}

void QVHttpLocalServer::OnRunClient(evhttp_request* request, void*) {
  {
    QueryValues query(request);
    // Walks the whole list because Find would stop at the first question_id, and each repeated one
    // is a start of its own. Here the key's case matters.
    for (const evkeyval* value = query.values()->tqh_first; value; value = value->next.tqe_next) {
      if (std::strcmp(value->key, "question_id") != 0 || !value->value || !*value->value) continue;
      const std::wstring arguments = RunClientArguments(value->value);
      if (arguments.empty()) {
        ZN_LOG_WARN(L"QVHttpLocalServer: /runClient ignores a question_id that is not a number");
        continue;
      }
      QVPathUtils::SetUseParentDir(false);
      if (!QVProcessLauncher::Start(QVPathUtils::GetTeacherExePath(), arguments)) {
        // Read before the logger runs: its own calls reset the thread's error.
        const DWORD error = GetLastError();
        ZN_LOGF_ERROR(L"QVHttpLocalServer: the teacher client did not start (%lu)", error);
      }
    }
  }
  evhttp_add_header(evhttp_request_get_output_headers(request), "Access-Control-Allow-Origin", "*");
  // Sent whatever became of the starts; the null buffer makes the body empty.
  evhttp_send_reply(request, 200, "OK", nullptr);
}

void QVHttpLocalServer::OnUdpConnect(evhttp_request* request, void* self) {
  QVUdpClientManager& manager = static_cast<QVHttpLocalServer*>(self)->manager();
  {
    QueryValues query(request);
    const char* client_type_text = query.Find("client_type");
    const char* agent_enable_text = query.Find("agent_enable");
    const char* agent_ip_text = query.Find("agent_ip");
    int client_type = client_type_text ? DecimalValue(client_type_text) : 0;
    int agent_enable = agent_enable_text ? DecimalValue(agent_enable_text) : 0;
    std::string agent_ip = agent_ip_text ? agent_ip_text : "";
    // A null pointer marks an absent parameter, so "agent_ip=" (present but empty) clears the
    // address while leaving it out keeps it.
    manager.UpdateClient(client_type_text ? &client_type : nullptr,
                         agent_enable_text ? &agent_enable : nullptr,
                         agent_ip_text ? &agent_ip : nullptr);
  }
  // Read after the update, so the answer already reflects this request's own values.
  const std::string body = "\"connect\":\"" + std::to_string(manager.GetConnectState()) +
                           "\",\"ip\":\"" + manager.GetServerIp() + "\"," +
                           manager.GetBoardcastText();
  evbuffer* buffer = evbuffer_new();
  if (!buffer) {
    evhttp_send_error(request, HTTP_INTERNAL, nullptr);
    return;
  }
  evbuffer_add(buffer, body.data(), body.size());
  evhttp_send_reply(request, 200, "OK", buffer);
  // Sending drains the buffer but does not take ownership of it.
  evbuffer_free(buffer);
}

}  // namespace guardian
}  // namespace ZnLib
