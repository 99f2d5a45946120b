// The manager without an engine, as the guardian runs it, with the engine's
// callbacks driven by hand; the engine itself is in the netns test.
#include "guardian/qv_udp_client_manager.h"

#include <string>

#include <gtest/gtest.h>

#include "src/classroom/udp_announce_info.h"

namespace ZnLib {
namespace {

TEST(QVUdpClientManagerTest, AnswersTheDefaultsUntilATeacherIsHeard) {
  QVUdpClientManager manager;
  EXPECT_EQ(L"", manager.GetServerVersion());
  EXPECT_EQ(9183, manager.GetLocalServerPort());
  EXPECT_EQ(9500, manager.GetAgentReqPort());
  EXPECT_EQ(9501, manager.GetAgentDownloadPort());
  EXPECT_EQ(9502, manager.GetAgentUploadPort());
  EXPECT_EQ("", manager.GetServerIp());
  EXPECT_EQ("", manager.GetBoardcastText());
  EXPECT_EQ(0, manager.GetConnectState());
}

TEST(QVUdpClientManagerTest, AnnouncedValuesReplaceTheDefaults) {
  QVUdpClientManager manager;
  UdpAnnounceInfo info;
  info.server_version = "2.0.1.7";
  info.local_server_port = 9283;
  info.agent_req_port = 9600;
  info.agent_download_port = 9601;
  info.agent_upload_port = 9602;
  info.server_uuid = "uuid";
  manager.BoardcastCallback("10.0.0.5", 50000, info.ToText().c_str());
  EXPECT_EQ(info.ToText(), manager.GetBoardcastText());
  EXPECT_EQ(L"2.0.1.7", manager.GetServerVersion());
  EXPECT_EQ(9283, manager.GetLocalServerPort());
  EXPECT_EQ(9600, manager.GetAgentReqPort());
  EXPECT_EQ(9601, manager.GetAgentDownloadPort());
  EXPECT_EQ(9602, manager.GetAgentUploadPort());

  // A later text without a key keeps what was read before.
  manager.BoardcastCallback("10.0.0.5", 50000, "\"agent_req_port\":\"9700\"");
  EXPECT_EQ(9700, manager.GetAgentReqPort());
  EXPECT_EQ(9283, manager.GetLocalServerPort());
  EXPECT_EQ(L"2.0.1.7", manager.GetServerVersion());
}

TEST(QVUdpClientManagerTest, SessionStateFollowsTheCallbacks) {
  QVUdpClientManager manager;
  manager.BindSuccessCallback("10.0.0.5", 50000);
  EXPECT_EQ("10.0.0.5", manager.GetServerIp());
  EXPECT_EQ(1, manager.GetConnectState());
  manager.DisconnectCallback();  // no engine to listen again: tolerated
  EXPECT_EQ("", manager.GetServerIp());
  EXPECT_EQ(0, manager.GetConnectState());
  manager.BindSuccessCallback("10.0.0.6", 50001);
  manager.BindErrorCallback();
  EXPECT_EQ("", manager.GetServerIp());
  manager.MessageCallback(1, 1005, "text");
  manager.Reconnect();
  EXPECT_EQ(0, manager.GetConnectState());
}

TEST(QVUdpClientManagerTest, ConnectRequestUpdatesTheAgentAndReconnectsOnANewClientType) {
  QVUdpClientManager manager;
  manager.BindSuccessCallback("10.0.0.5", 50000);

  // Agent address given: it is the address to use, and counts as connected.
  const std::string agent = "192.168.1.20";
  manager.UpdateClient(nullptr, nullptr, &agent);
  EXPECT_EQ("192.168.1.20", manager.GetServerIp());
  EXPECT_EQ(1, manager.GetConnectState());
  const int disabled = 0;
  manager.UpdateClient(nullptr, &disabled, nullptr);
  EXPECT_EQ(0, manager.GetConnectState());
  const int enabled = 1;
  const std::string none;
  manager.UpdateClient(nullptr, &enabled, &none);
  EXPECT_EQ("10.0.0.5", manager.GetServerIp());
  EXPECT_EQ(1, manager.GetConnectState());

  // The same client type keeps the session; another one starts over.
  const int type0 = 0;
  manager.UpdateClient(&type0, nullptr, nullptr);
  EXPECT_EQ(1, manager.GetConnectState());
  const int type1 = 1;
  manager.UpdateClient(&type1, nullptr, nullptr);
  EXPECT_EQ(0, manager.GetConnectState());
  EXPECT_EQ("", manager.GetServerIp());
  manager.BindSuccessCallback("10.0.0.5", 50000);
  manager.UpdateClient(&type1, nullptr, nullptr);
  EXPECT_EQ(1, manager.GetConnectState());
  // Nothing present: nothing changes.
  manager.UpdateClient(nullptr, nullptr, nullptr);
  EXPECT_EQ(1, manager.GetConnectState());
}

}  // namespace
}  // namespace ZnLib
