/*
 * Joins the announcement's fields into one flat text in a fixed key order, with numbers quoted
 * like strings: port 8080 gives "agent_req_port":"8080", an unset one "0".
 */
#include "src/classroom/udp_announce_info.h"

namespace ZnLib {

std::string UdpAnnounceInfo::ToText() const {
  auto number = [](int32_t value) { return "\"" + std::to_string(value) + "\""; };
  return "\"server_version\":\"" + server_version + "\"," +
         "\"local_server_port\":" + number(local_server_port) + "," +
         "\"agent_req_port\":" + number(agent_req_port) + "," +
         "\"agent_download_port\":" + number(agent_download_port) + "," +
         "\"agent_upload_port\":" + number(agent_upload_port) + "," +
         "\"server_uuid\":\"" + server_uuid + "\"";
}

}  // namespace ZnLib
