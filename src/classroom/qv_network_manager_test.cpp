#include "src/classroom/qv_network_manager.h"

#include <ctime>
#include <string>

#include <gtest/gtest.h>

#include "common/foundation/zn_singleton.h"
#include "src/classroom/qv_udp_server_manager.h"
#include "src/client/qv_path_utils.h"
#include "src/webapi/qv_session_data.h"
#include "testing/starts_threads.h"

namespace ZnLib {
namespace {

TEST(QVNetworkManagerTest, ResourceAddressesMapIntoTheDownloadFolder) {
  QVPathUtils::SetAppDataForTesting(L"C:\\qvdata\\");
  const std::wstring download = QVPathUtils::GetDownloadDir();
  ASSERT_FALSE(download.empty());
  struct Case {
    const wchar_t* url;
    const wchar_t* local;
  } cases[] = {
      {L"http://res.example.com/res/a/b.mp3", L"res\\a\\b.mp3"},
      {L"HTTP://RES.EXAMPLE.COM/res/a.mp3", L"res\\a.mp3"},           // any case
      {L"http://h.example.com/a/b.png?v=2", L"a\\b.png?v=2"},        // the query stays
      {L"http://h.example.com:8080/a.mp3", L"8080\\a.mp3"},          // what the rule gives
      {L"http://127.0.0.1:8000/res/c.mp3", L"res\\c.mp3"},           // no ".com": behind the host
  };
  QVNetworkManager& manager = QVNetworkManager::Instance();
  for (const Case& c : cases) {
    EXPECT_EQ(download + c.local, manager.UrlToLocalPath(c.url)) << c.url;
  }
  // Addresses that would leave the download folder or name a stream or a
  // drive map to nothing.
  for (const wchar_t* url : {L"http://h.example.com/a/../../../Windows/x.dll",
                             L"http://h.example.com/a\\..\\..\\x.dll",
                             L"http://h.example.com/./a.mp3", L"http://h.example.com/a/..",
                             L"http://h.example.com/a.mp3:evil", L"http://h.example.com/C:/x.dll",
                             L"http://127.0.0.1:8000/../x.dll"}) {
    EXPECT_EQ(L"", manager.UrlToLocalPath(url)) << url;
  }
  EXPECT_EQ(L"", manager.GetRequestUrl(L""));
  EXPECT_EQ(L"http://a.com/x?y", manager.GetResourceUrl(L"http://a.com/x?y"));
  QVPathUtils::ClearAppDataForTesting();
}

TEST(QVNetworkManagerTest, OnlineTeacherIsTheFirstAddressHeardWithinFiveSeconds) {
  QVUdpServerManager& udp = ZNSingleton<QVUdpServerManager>::Instance();
  QVNetworkManager& manager = QVNetworkManager::Instance();
  manager.Release();
  const int64_t now = _time64(nullptr);
  udp.SetTeacherForTesting(L"192.0.2.9", now - 5);
  EXPECT_EQ(L"", manager.GetOnlineTeacherIp()) << "five seconds is too old";
  udp.SetTeacherForTesting(L"192.0.2.20", now);
  udp.SetTeacherForTesting(L"192.0.2.100", now - 1);
  EXPECT_EQ(L"192.0.2.100", manager.GetOnlineTeacherIp()) << "the smaller address text";
  udp.SetTeacherForTesting(L"192.0.2.9", now + 60);  // the clock was set back
  EXPECT_EQ(L"192.0.2.100", manager.GetOnlineTeacherIp());
  udp.SetTeacherForTesting(L"10.0.0.1", now + 60);
  EXPECT_EQ(L"10.0.0.1", manager.GetOnlineTeacherIp());

  manager.Release();
  EXPECT_EQ(L"", manager.GetOnlineTeacherIp());
  EXPECT_TRUE(udp.GetTeacherMap().empty());
}

TEST(QVNetworkManagerTest, AnnouncementsOfOtherTeachersAreRememberedAndOwnOnesIgnored) {
  QVUdpServerManager& udp = ZNSingleton<QVUdpServerManager>::Instance();
  udp.Release();
  std::string own = QVUdpServerManager::ServerUuid();
  for (char& c : own) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  udp.MonitorCallback("192.0.2.5", 9401, ("\"server_uuid\":\"" + own + "\"").c_str());
  udp.MonitorCallback("192.0.2.6", 9401, "\"server_version\":\"1.0\"");  // no uuid
  EXPECT_TRUE(udp.GetTeacherMap().empty());

  udp.MonitorCallback("192.0.2.7", 9401, "\"server_version\":\"1\",\"server_uuid\":\"other-a\"");
  udp.MonitorCallback("192.0.2.7", 9401, "\"server_version\":\"1\",\"server_uuid\":\"other-b\"");
  auto map = udp.GetTeacherMap();
  ASSERT_EQ(1u, map.size());
  EXPECT_EQ(L"192.0.2.7", map.begin()->first);
  EXPECT_NEAR(static_cast<double>(_time64(nullptr)), static_cast<double>(map.begin()->second), 2);
  udp.Release();
}

QV_STARTS_THREADS("QVNetworkManagerTest.OnlyTheClassroomModeOfAKnownEditionStartsTheUdpService",
                  "the classroom UDP service runs on threads of its own");
TEST(QVNetworkManagerTest, OnlyTheClassroomModeOfAKnownEditionStartsTheUdpService) {
  // No addresses: an engine that starts binds no interface socket, so
  // nothing is announced from this test's network.
  struct Case {
    QVNetworkMode mode;
    int kind;  // 1 normal edition, 2 inner edition
    bool starts;
  } cases[] = {
      {kQVNetworkClassroom, 1, true},  {kQVNetworkClassroom, 2, true},
      {kQVNetworkClassroom, 0, false}, {kQVNetworkClassroom, 3, false},
      {kQVNetworkNone, 1, false},      {kQVNetworkNone, 2, false},
      {kQVNetworkNone, 0, false},
  };
  QVNetworkManager& manager = QVNetworkManager::Instance();
  QVUdpServerManager& udp = ZNSingleton<QVUdpServerManager>::Instance();
  const int saved_kind = QVSessionData::Instance().platform_kind;
  for (const Case& c : cases) {
    QVSessionData::Instance().platform_kind = c.kind;
    manager.Init(c.mode, {});
    EXPECT_EQ(c.starts, udp.server() != nullptr) << "mode " << c.mode << ", edition " << c.kind;
    manager.Release();
    EXPECT_EQ(nullptr, udp.server());
  }
  QVSessionData::Instance().platform_kind = saved_kind;
}

}  // namespace
}  // namespace ZnLib
