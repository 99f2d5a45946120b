#include "src/classroom/qv_network_manager.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <list>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <log4cplus/appender.h>

#include "common/foundation/zn_log.h"
#include "common/foundation/zn_singleton.h"
#include "common/foundation/zn_string_convert.h"
#include "src/client/log_throttle.h"
#include "src/classroom/qv_udp_server_manager.h"
#include "src/client/qv_path_utils.h"
#include "src/webapi/qv_session_data.h"
#include "testing/captured_log.h"
#include "testing/search_seed.h"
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

// The root log's lines that the manager writes, while this lives.
class ManagerLog {
 public:
  ManagerLog() : log_(new qvtest::CapturedLog), attached_(log_) {
    ZN_ROOT_LOGGER().addAppender(attached_);
  }
  ~ManagerLog() { ZN_ROOT_LOGGER().removeAppender(attached_); }
  std::vector<std::wstring> Lines() {
    std::vector<std::wstring> lines;
    for (const log4cplus::tstring& line : log_->Messages()) {
      if (line.find(L"QVUdpServerManager::MonitorCallback") != std::wstring::npos) {
        lines.push_back(line);
      }
    }
    return lines;
  }

 private:
  qvtest::CapturedLog* log_;  // owned by attached_
  log4cplus::SharedAppenderPtr attached_;
};

// A line of the log holds the start of the datagram, not all of it; each of
// its bytes quoted may be escaped (\xNN).
constexpr size_t kLongestLine = 4 * QVUdpServerManager::kLoggedPayloadChars + 120;

// A datagram's text cannot add a line of its own to the log, however it is
// written: what it holds of line ends and control characters is quoted
// escaped, on the manager's one line.
TEST(QVNetworkManagerTest, AnAnnouncementCannotWriteALineOfItsOwn) {
  QVUdpServerManager& udp = ZNSingleton<QVUdpServerManager>::Instance();
  udp.Release();
  ManagerLog log;
  udp.SetLogClockForTesting([] { return uint64_t{1} << 51; });
  udp.MonitorCallback("192.0.2.44", 9402,
                      "\"server_version\":\"1\",\"server_uuid\":\"x\"\r\n"
                      "2026-12-16 08:00:00 ERROR QVTeacher: forged\x1b[2K");
  const std::vector<std::wstring> lines = log.Lines();
  ASSERT_EQ(1u, lines.size());
  EXPECT_EQ(std::wstring::npos, lines[0].find_first_of(L"\r\n\x1b")) << ZNStringConvert::ToUtf8(lines[0]);
  EXPECT_NE(std::wstring::npos, lines[0].find(L"\\r\\n2026-12-16")) << ZNStringConvert::ToUtf8(lines[0]);
  udp.Release();
  udp.SetLogClockForTesting(nullptr);
}

// Addresses of 198.18.0.0/15, which no real machine has: 131,072 of them.
std::string ForgedAddress(int i) {
  return "198." + std::to_string(18 + i / 65536) + "." + std::to_string(i / 256 % 256) + "." +
         std::to_string(i % 256);
}

// Any machine of the network can send announcements with a forged source
// address. 100,000 of them, each from another address and longer than a
// line of the log may quote, while a real teacher announces once every 100 datagrams: the map
// never holds more than its bound nor loses the teacher, whom the main
// window's warning names; the log gets a line per new address only while the
// throttle has places, and each line holds only the start of its datagram.
TEST(QVNetworkManagerTest, AFloodOfForgedTeachersCostsBoundedMemoryAndLog) {
  QVUdpServerManager& udp = ZNSingleton<QVUdpServerManager>::Instance();
  udp.Release();
  ManagerLog log;
  // One interval of the throttle, after any this process saw before.
  udp.SetLogClockForTesting([] { return uint64_t{1} << 50; });
  const std::string forged = "\"server_version\":\"9\",\"server_uuid\":\"forged\",\"pad\":\"" +
                             std::string(400, 'x') + "\"";
  const int kForged = 100000;
  size_t largest = 0;
  int teacher_gone = 0;
  for (int i = 0; i < kForged; ++i) {
    if (i % 100 == 0) {
      const std::map<std::wstring, int64_t> map = udp.GetTeacherMap();
      largest = std::max(largest, map.size());
      if (largest > QVUdpServerManager::kMaxTeachers) break;  // failed; the rest costs minutes
      if (i > 0 && map.count(L"10.0.0.1") == 0) ++teacher_gone;
      udp.MonitorCallback("10.0.0.1", 9402, "\"server_version\":\"1\",\"server_uuid\":\"real\"");
    }
    udp.MonitorCallback(ForgedAddress(i).c_str(), 9402, forged.c_str());
  }
  largest = std::max(largest, udp.GetTeacherMap().size());
  EXPECT_EQ(QVUdpServerManager::kMaxTeachers, largest) << "entries for " << kForged << " addresses";
  EXPECT_EQ(0, teacher_gone) << "times the teacher was forgotten between two announcements";
  // Heard once more (within the warning's five seconds however slow the run);
  // "10.0.0.1" sorts before every forged address, so the warning names it.
  udp.MonitorCallback("10.0.0.1", 9402, "\"server_version\":\"1\",\"server_uuid\":\"real\"");
  EXPECT_EQ(L"10.0.0.1", QVNetworkManager::Instance().GetOnlineTeacherIp());

  const std::vector<std::wstring> lines = log.Lines();
  EXPECT_LE(lines.size(), LogThrottle::kDefaultMaxPlaces + 1) << "lines for the new addresses";
  EXPECT_EQ(1, std::count_if(lines.begin(), lines.end(), [](const std::wstring& line) {
              return line.find(L"UDP package value:\"\\\"server_version\\\":\\\"1\\\",\\\"server_uuid\\\":\\\"real\\\"\" (41 bytes)") !=
                     std::wstring::npos;
            })) << "the teacher's line";
  EXPECT_EQ(0, std::count_if(lines.begin(), lines.end(), [](const std::wstring& line) {
              return line.size() > kLongestLine;
            })) << "lines longer than " << kLongestLine;
  udp.Release();
  udp.SetLogClockForTesting(nullptr);
}

// Random announcements: from a few teachers and many fresh addresses, of a
// foreign teacher, of this process (its uuid in random case) or without a
// uuid, padded at random, now and then a logout between them. After each one
// the map holds exactly the foreign teachers heard most recently, as many as
// its bound allows, checked against a list of them in the order heard; no
// log line is longer than its bound. QV_TEACHERS_SEED replays a run,
// QV_TEACHERS_STEPS makes it longer.
TEST(QVNetworkManagerTest, RandomAnnouncementsKeepTheTeachersHeardMostRecently) {
  const char* more = std::getenv("QV_TEACHERS_STEPS");
  const int steps = more ? std::atoi(more) : 5000;
  qvtest::SearchSeeds seeds("teacher-announcements", "QV_TEACHERS_SEED", 1217002, 1,
                            "runs of " + std::to_string(steps) + " steps");
  for (const uint64_t run_seed : seeds) {
    const unsigned seed = static_cast<unsigned>(run_seed);
    std::mt19937 random(seed);
    QVUdpServerManager& udp = ZNSingleton<QVUdpServerManager>::Instance();
    udp.Release();
    ManagerLog log;
    uint64_t now = uint64_t{1} << 51;
    udp.SetLogClockForTesting([&now] { return now; });

    std::list<std::string> heard;  // foreign teachers in the map, heard longest ago first
    int evictions = 0;
    for (int step = 0; step < steps; ++step) {
      SCOPED_TRACE("seed " + std::to_string(seed) + ", step " + std::to_string(step));
      now += random() % 2000;
      if (random() % 2000 == 0) {  // rare enough that the map fills up between
        udp.Release();
        heard.clear();
      }
      const std::string from = random() % 3 == 0 ? "10.0.0." + std::to_string(random() % 8)
                                                 : ForgedAddress(static_cast<int>(random() % 5000));
      std::string uuid;
      const unsigned kind = random() % 10;
      if (kind == 0) {
        uuid = QVUdpServerManager::ServerUuid();
        for (char& c : uuid) {
          if (random() % 2) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
        }
      } else if (kind != 1) {
        uuid = "teacher-" + std::to_string(random() % 4);
      }
      std::string payload = "\"server_version\":\"1\"";
      if (!uuid.empty()) payload += ",\"server_uuid\":\"" + uuid + "\"";
      payload += ",\"pad\":\"" + std::string(random() % 1300, 'p') + "\"";
      udp.MonitorCallback(from.c_str(), 9402, payload.c_str());

      if (kind >= 2) {
        heard.remove(from);
        heard.push_back(from);
        if (heard.size() > QVUdpServerManager::kMaxTeachers) {
          heard.pop_front();
          ++evictions;
        }
      }
      std::vector<std::wstring> expected;
      for (const std::string& address : heard) expected.emplace_back(address.begin(), address.end());
      std::sort(expected.begin(), expected.end());
      std::vector<std::wstring> got;
      for (const auto& teacher : udp.GetTeacherMap()) got.push_back(teacher.first);
      ASSERT_EQ(expected, got) << expected.size() << " expected, " << got.size() << " in the map";
    }
    EXPECT_LT(steps / 10, evictions) << "the search hardly ever filled the map";
    for (const std::wstring& line : log.Lines()) {
      EXPECT_LE(line.size(), kLongestLine);
    }
    udp.Release();
    udp.SetLogClockForTesting(nullptr);
  }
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
