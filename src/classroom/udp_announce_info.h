#ifndef SRC_CLASSROOM_UDP_ANNOUNCE_INFO_H_
#define SRC_CLASSROOM_UDP_ANNOUNCE_INFO_H_

#include <cstdint>
#include <string>

namespace ZnLib {

// What the teacher client announces to the classroom every second.
struct UdpAnnounceInfo {
  std::string server_version;
  int32_t local_server_port = 0;
  int32_t agent_req_port = 0;
  int32_t agent_download_port = 0;
  int32_t agent_upload_port = 0;
  std::string server_uuid;

  // The announcement text: quoted keys and values without braces, the form
  // classroom clients take apart.
  std::string ToText() const;
};

}  // namespace ZnLib

#endif  // SRC_CLASSROOM_UDP_ANNOUNCE_INFO_H_
