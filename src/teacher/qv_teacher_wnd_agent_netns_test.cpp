// The login result's classroom branch, inside the test network namespace
// (192.0.2.1), against the namespace's own stand-in web API: with the agent
// switched on in config.cfg the login starts the agent program and the
// classroom UDP service, which a student on the network finds and connects
// to; switched off, neither runs.
#include <winsock2.h>
#include <windows.h>

#include <iphlpapi.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/system/testdata/seeded_card_keys.h"
#include "src/classroom/qv_agent_control.h"
#include "src/classroom/qv_network_manager.h"
#include "src/classroom/testdata/standin_process.h"
#include "src/classroom/udp_packet.h"
#include "src/client/qv_config_manager.h"
#include "src/client/qv_path_utils.h"
#include "src/teacher/testdata/standin_window_fixture.h"
#include "testing/starts_threads.h"
#include "testing/test_env.h"

namespace ZnLib {
namespace {

using teacher_test::PumpUntil;

// The normal edition's student port, where the teacher announces itself.
constexpr int kStudentPort = 9400;
constexpr UINT kSwitchAccount = 5008;

// An agent configuration template with the three listen sections.
const char kAgentTemplate[] =
    "http {\r\n"
    "    server {\r\n"
    "        #request_listen_port_begin\r\n"
    "        listen 80;\r\n"
    "        #request_listen_port_end\r\n"
    "    }\r\n"
    "    server {\r\n"
    "        #download_listen_port_begin\r\n"
    "        listen 81;\r\n"
    "        #download_listen_port_end\r\n"
    "    }\r\n"
    "    server {\r\n"
    "        #upload_listen_port_begin\r\n"
    "        listen 82;\r\n"
    "        #upload_listen_port_end\r\n"
    "    }\r\n"
    "}\r\n";

// The adapter name (a GUID text) of the namespace's network, 192.0.2.1.
std::wstring NamespaceAdapter() {
  ULONG size = 0;
  GetAdaptersInfo(nullptr, &size);
  std::vector<unsigned long long> buffer(size / 8 + 1);
  auto* info = reinterpret_cast<IP_ADAPTER_INFO*>(buffer.data());
  if (size == 0 || GetAdaptersInfo(info, &size) != ERROR_SUCCESS) return std::wstring();
  for (; info != nullptr; info = info->Next) {
    for (IP_ADDR_STRING* address = &info->IpAddressList; address != nullptr;
         address = address->Next) {
      if (std::string(address->IpAddress.String) != "192.0.2.1") continue;
      const std::string name = info->AdapterName;
      return std::wstring(name.begin(), name.end());
    }
  }
  return std::wstring();
}

// A student's datagram socket on the announcement port.
class StudentSocket {
 public:
  StudentSocket() {
    socket_ = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    sockaddr_in any = {};
    any.sin_family = AF_INET;
    any.sin_port = htons(kStudentPort);
    bound_ = bind(socket_, reinterpret_cast<sockaddr*>(&any), sizeof(any)) == 0;
    DWORD timeout_ms = 100;
    setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout_ms),
               sizeof(timeout_ms));
  }
  ~StudentSocket() { closesocket(socket_); }
  StudentSocket(const StudentSocket&) = delete;
  StudentSocket& operator=(const StudentSocket&) = delete;

  bool bound() const { return bound_; }
  void Send(const UdpPacket& packet, const sockaddr_in& to) {
    sendto(socket_, reinterpret_cast<const char*>(&packet), sizeof(packet), 0,
           reinterpret_cast<const sockaddr*>(&to), sizeof(to));
  }
  // The next datagram within `ms` (the window's messages pumped meanwhile),
  // or an empty text.
  std::string Receive(DWORD ms, sockaddr_in* from = nullptr) {
    std::string got;
    PumpUntil(
        [&] {
          char buffer[2000];
          sockaddr_in source = {};
          int length = sizeof(source);
          const int n = recvfrom(socket_, buffer, sizeof(buffer), 0,
                                 reinterpret_cast<sockaddr*>(&source), &length);
          if (n <= 0) return false;
          if (from != nullptr) *from = source;
          got.assign(buffer, n);
          return true;
        },
        ms);
    return got;
  }

 private:
  SOCKET socket_ = INVALID_SOCKET;
  bool bound_ = false;
};

class QVTeacherWndAgentTest : public teacher_test::LoggedInWindowTest {
 protected:
  void SetUp() override {
    QV_REQUIRE_TEST_NETNS();
    ASSERT_NO_FATAL_FAILURE(LoggedInWindowTest::SetUp());
    // The install's agent folder: the stand-in program as QVAgent.exe and
    // the configuration template beside it.
    agent_dir_ = data_.Join(L"install\\agent\\");
    agent_exe_ = agent_dir_ + L"QVAgent.exe";
    ASSERT_TRUE(qvtest::CopyStandin(agent_exe_));
    ASSERT_TRUE(CreateDirectoryW((agent_dir_ + L"conf").c_str(), nullptr));
    ASSERT_TRUE(qvtest::WriteFileBytes(agent_dir_ + L"conf\\nginx.conf", kAgentTemplate));
    QVAgentControl::SetAgentDirForTesting(agent_dir_);
    QVConfigManager& config = QVConfigManager::Instance();
    for (int i = 0; i < 3; ++i) {
      agent_ports_.push_back(qvtest::FreeTcpPort());
      config.SetIntValue(L"AGENT", (L"Port" + std::to_wstring(i + 1)).c_str(), agent_ports_[i]);
    }
    agent_dir_set_ = true;
    // The login serves the physical network cards only, and Wine names none:
    // the namespace's adapter is given the keys Windows has for a card.
    const std::wstring adapter = NamespaceAdapter();
    ASSERT_FALSE(adapter.empty()) << "no adapter with 192.0.2.1 in the namespace";
    card_keys_ = std::make_unique<qvtest::SeededCardKeys>(adapter);
    ASSERT_TRUE(card_keys_->WriteCard(L"Ethernet") && card_keys_->WriteTcpip());
  }

  void TearDown() override {
    LoggedInWindowTest::TearDown();
    QVNetworkManager::Instance().Release();
    card_keys_.reset();
    if (agent_dir_set_) {
      // This namespace's Wine runs no other test: any copy left is ours.
      AgentControlInstance().KillAgentProcesses();
      QVAgentControl::SetAgentDirForTesting(L"");
    }
  }

  std::unique_ptr<qvtest::SeededCardKeys> card_keys_;

  std::vector<DWORD> Agents() { return qvtest::PidsNamed(L"QVAgent.exe"); }

  std::wstring agent_dir_;
  std::wstring agent_exe_;
  std::vector<int> agent_ports_;
  bool agent_dir_set_ = false;
};

QV_STARTS_THREADS("QVTeacherWndAgentTest.*",
                  "the login starts the agent's and the UDP service's threads");
TEST_F(QVTeacherWndAgentTest, AgentSettingDecidesWhetherTheLoginStartsTheAgentAndUdp) {
  StudentSocket student;
  ASSERT_TRUE(student.bound());

  // Switched off: no agent, no announcement.
  QVConfigManager::Instance().SetBoolValue(L"AGENT", L"Enable", false);
  ASSERT_TRUE(OpenAndLogIn());
  EXPECT_EQ("", student.Receive(3000)) << "announced with the agent off";
  EXPECT_TRUE(Agents().empty()) << "the agent started while switched off";

  // Switched on, the next login starts both.
  ASSERT_TRUE(PostMessageW(hwnd_, WM_COMMAND, kSwitchAccount, 0));
  ASSERT_TRUE(PumpUntil([this] { return window_->GetPage() == QVTeacherWnd::kLoginPage; }, kWait));
  QVConfigManager::Instance().SetBoolValue(L"AGENT", L"Enable", true);
  ASSERT_TRUE(LogIn(L"demo-teacher"));

  DWORD pid = 0;
  ASSERT_TRUE(PumpUntil(
      [&] {
        const std::vector<DWORD> pids = Agents();
        if (pids.size() == 1) pid = pids[0];
        return pids.size() == 1;
      },
      kWait))
      << "the agent did not start";
  ASSERT_TRUE(PumpUntil([&] { return !qvtest::StandinArgs(agent_exe_, pid).empty(); }, kWait));
  EXPECT_EQ(L"\"" + agent_exe_ + L"\" -c \"" + QVPathUtils::GetNginxConfPath() + L"\"",
            qvtest::StandinArgs(agent_exe_, pid));
  EXPECT_TRUE(PumpUntil([&] { return qvtest::StandinPorts(agent_exe_, pid) == agent_ports_; },
                        kWait))
      << "the agent does not listen on the configured ports";

  // A student hears the announcement with the local server's and the
  // agent's ports, and its connect is acknowledged.
  sockaddr_in teacher = {};
  const std::string heard = student.Receive(kWait, &teacher);
  ASSERT_EQ(kUdpPacketSize, heard.size()) << "no announcement";
  const UdpPacket announcement = UdpPacket::FromDatagram(heard.data(), heard.size());
  EXPECT_EQ(UDP_CMD_BOARDCAST, announcement.cmd);
  const std::string text = announcement.Payload();
  EXPECT_NE(std::string::npos,
            text.find("\"local_server_port\":\"" + std::to_string(local_port_) + "\""))
      << text;
  EXPECT_NE(std::string::npos,
            text.find("\"agent_req_port\":\"" + std::to_string(agent_ports_[0]) + "\""))
      << text;

  const std::string id = "STUDENT-0042";
  UdpPacket connect;
  connect.cmd = UDP_CMD_CONNECT;
  connect.ackid = 1;
  connect.SetSessionId(id);
  connect.extra2 = 1;
  std::string ack;
  // A connect is acknowledged from its resend on; announcements keep
  // arriving on the same port meanwhile.
  ASSERT_TRUE(PumpUntil(
      [&] {
        student.Send(connect, teacher);
        const std::string got = student.Receive(500);
        if (got.size() != kUdpAckSize) return false;
        ack = got;
        return true;
      },
      kWait))
      << "the connect was not acknowledged";
  const UdpPacket reply = UdpPacket::FromDatagram(ack.data(), ack.size());
  EXPECT_EQ(UDP_CMD_ACK, reply.cmd);
  EXPECT_EQ(id, reply.SessionId());

  // Quitting stops the agent with its quit command.
  ASSERT_TRUE(PostMessageW(hwnd_, WM_COMMAND, 5005, 0));
  ASSERT_TRUE(PumpUntil([this] { return !IsWindow(hwnd_); }, kWait));
  EXPECT_TRUE(PumpUntil([this] { return Agents().empty(); }, kWait)) << "the agent still runs";
}

}  // namespace
}  // namespace ZnLib
