#include "src/classroom/qv_agent_control.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/foundation/zn_file_path_utils.h"
#include "common/system/zn_tcp_udp_detect.h"
#include "src/classroom/qv_port_check_manager.h"
#include "src/classroom/testdata/standin_process.h"
#include "src/client/qv_config_manager.h"
#include "src/client/qv_path_utils.h"
#include "testing/scoped_temp_dir.h"
#include "testing/wait_until.h"

namespace ZnLib {
namespace {

using qvtest::ReadFileBytes;
using qvtest::WriteFileBytes;

// An agent configuration as shipped: the four server paths and the three
// marker pairs, CR LF line ends.
const char kTemplate[] =
    "worker_processes 1;\r\n"
    "http {\r\n"
    "    proxy_cache_path /usr/local/nginx/proxy_cache_dir/cache1 keys_zone=cache1:10m;\r\n"
    "    access_log /usr/local/nginx/logs/access.log;\r\n"
    "    server {\r\n"
    "        #request_listen_port_begin\r\n"
    "        listen 80;\r\n"
    "        #request_listen_port_end\r\n"
    "        root /home/html/resource;\r\n"
    "        access_log /usr/local/nginx/logs/proxy.access.log;\r\n"
    "    }\r\n"
    "    server {\r\n"
    "        #download_listen_port_begin\r\n"
    "        listen 81;\r\n"
    "        #download_listen_port_end\r\n"
    "        access_log /usr/local/nginx/logs/proxy.access.log;\r\n"
    "    }\r\n"
    "    server {\r\n"
    "        #upload_listen_port_begin\r\n"
    "        listen 82;\r\n"
    "        #upload_listen_port_end\r\n"
    "    }\r\n"
    "}\r\n";

// Each wide character is cut to one char, which keeps the text intact for ASCII only.
std::string Narrow(const std::wstring& text) {
  return std::string(text.begin(), text.end());  // the test's paths are ASCII
}

// A local path as the agent reads it: backslashes doubled.
std::string AsConfigPath(std::wstring path) {
  if (!path.empty() && path.back() == L'\\') path.pop_back();
  std::string out;
  for (char c : Narrow(path)) {
    out += c;
    if (c == '\\') out += c;
  }
  return out;
}

std::string Replaced(std::string text, const std::string& what, const std::string& with,
                     bool every) {
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at)) {
    text.replace(at, what.size(), with);
    // Moves past the inserted text, so that a replacement is not searched again.
    at += with.size();
    if (!every) break;
  }
  return text;
}

// kTemplate as the working configuration holds it with the given ports.
std::string Deployed(int port1, int port2, int port3) {
  std::string text = kTemplate;
  const std::string download = AsConfigPath(QVPathUtils::GetDownloadDir());
  text = Replaced(text, "/usr/local/nginx/proxy_cache_dir/cache1", download, false);
  text = Replaced(text, "/home/html/resource", download, false);
  text = Replaced(text, "/usr/local/nginx/logs/access.log",
                  AsConfigPath(QVPathUtils::GetAccessLogPath()), false);
  text = Replaced(text, "/usr/local/nginx/logs/proxy.access.log",
                  AsConfigPath(QVPathUtils::GetProxyAccessLogPath()), true);
  // The three port replacements run one after another on the same text, so a port1 of 81 would be
  // taken for the second server's template line. The callers use ports well away from 81 and 82.
  text = Replaced(text, "listen 80;", "listen " + std::to_string(port1) + ";", false);
  text = Replaced(text, "listen 81;", "listen " + std::to_string(port2) + ";", false);
  return Replaced(text, "listen 82;", "listen " + std::to_string(port3) + ";", false);
}

// A data folder and an install's agent folder of the test's own, and the
// settings read from that data folder.
class QVAgentControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Comes before the settings are loaded, because they are read from the data folder set here.
    QVPathUtils::SetAppDataForTesting(temp_.Join(L"appdata"));
    agent_dir_ = temp_.Join(L"install\\agent\\");
    // CreateDirectoryW makes one level at a time, so the parents come first.
    ASSERT_TRUE(CreateDirectoryW(temp_.Join(L"install").c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryW(agent_dir_.c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryW((agent_dir_ + L"conf").c_str(), nullptr));
    QVAgentControl::SetAgentDirForTesting(agent_dir_);
    QVConfigManager::Instance().SetRunValueNameForTesting(L"QVAgentControlTest");
    // The settings object outlives a single test; loading again replaces what the test before it
    // left in memory.
    ReloadSettings();
  }
  void TearDown() override {
    // Also done at the end of the test that sets the source, but a failed ASSERT leaves that test
    // early and still gets here.
    ZNTcpUdpDetect::SetTableSourcesForTesting(nullptr, nullptr);
    // Copies a failed run left behind; only the test that starts agents
    // may end them, or it would end those of a test running beside it.
    if (runs_agents_) AgentControlInstance().KillAgentProcesses();
    QVAgentControl::SetAgentDirForTesting(L"");
    // The edition test ends with the inner edition switched on, which would change the paths of
    // the tests after it.
    QVPathUtils::SetInnerPlatform(false);
    QVPathUtils::ClearAppDataForTesting();
  }

  static void ReloadSettings() { QVConfigManager::Instance().Load(); }
  void PutTemplate(const std::wstring& name, const std::string& bytes) {
    // A failed ASSERT in a helper returns from the helper only; the test itself goes on and is
    // reported as failed.
    ASSERT_TRUE(WriteFileBytes(agent_dir_ + L"conf\\" + name, bytes));
  }
  static std::wstring Working(const std::wstring& name) {
    // Looked up on each call, so that it follows a change of edition or data folder.
    return QVPathUtils::GetAppDataAgentConfDir() + name;
  }

  // Destroyed after TearDown, so the folder still exists while the overrides are taken back.
  qvtest::ScopedTempDir temp_;
  std::wstring agent_dir_;
  // Must be set before the first agent is launched, so that TearDown also cleans up after an early
  // failure.
  bool runs_agents_ = false;
};

TEST_F(QVAgentControlTest, FirstLoginBuildsTheWorkingFolderForTheEdition) {
  // The extra last line tells the two templates apart, so a mix-up of source files would show in
  // the comparisons below.
  const std::string inner_template = std::string(kTemplate) + "# inner\r\n";
  PutTemplate(L"nginx.conf", kTemplate);
  PutTemplate(L"nginx-inner.conf", inner_template);
  PutTemplate(L"mime.types", "types { text/html html; }\r\n");
  for (bool inner : {false, true}) {
    SCOPED_TRACE(inner ? "inner edition" : "normal edition");
    QVPathUtils::SetInnerPlatform(inner);
    // Loads the settings again after the switch, so that the deployment doesn't work with values
    // from the round before.
    ReloadSettings();
    // Left by an old client: the whole folder goes.
    ASSERT_TRUE(ZNFilePathUtils::CreateDirectories(QVPathUtils::GetAppDataAgentConfDir()));
    ASSERT_TRUE(WriteFileBytes(Working(L"stale.conf"), "old"));

    EXPECT_TRUE(AgentControlInstance().CheckAgentDeployment());

    EXPECT_EQ("", ReadFileBytes(Working(L"stale.conf")));
    // An empty read alone could also mean an empty file; the attributes show that the file is
    // gone.
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(Working(L"stale.conf").c_str()));
    // The test sets no ports, so these three come from the defaults of the settings.
    const std::string localized = Deployed(9500, 9501, 9502);
    const std::string inner_localized = localized + "# inner\r\n";
    // Only the edition's own configuration is localized. In the inner round nginx.conf keeps the
    // template's server paths and ports 80 to 82, while nginx-inner.conf gets the local ones; in
    // the normal round it is the other way round.
    EXPECT_EQ(inner ? std::string(kTemplate) : localized, ReadFileBytes(Working(L"nginx.conf")));
    EXPECT_EQ(inner ? inner_localized : inner_template,
              ReadFileBytes(Working(L"nginx-inner.conf")));
    EXPECT_EQ("types { text/html html; }\r\n", ReadFileBytes(Working(L"mime.types")));

    // Saved, not only changed in memory.
    QVConfigManager saved;
    saved.SetRunValueNameForTesting(L"QVAgentControlTest");
    saved.Load();
    EXPECT_EQ(QVPathUtils::GetClientVersion(), saved.GetStringValue(L"AGENT", L"Version"));
    EXPECT_EQ(0, saved.GetIntValue(L"AGENT", L"NeedUpdate"));
  }
}

TEST_F(QVAgentControlTest, LaterLoginsKeepTheFolderAndRewriteOnlyChangedPorts) {
  PutTemplate(L"nginx.conf", kTemplate);
  PutTemplate(L"mime.types", "types {}\r\n");
  QVAgentControl& agent = AgentControlInstance();
  agent.CheckAgentDeployment();
  ASSERT_EQ(Deployed(9500, 9501, 9502), ReadFileBytes(Working(L"nginx.conf")));

  // A later login with the same settings: nothing is rebuilt.
  ASSERT_TRUE(WriteFileBytes(Working(L"mime.types"), "edited"));
  // A template added after the first build would reach the working folder only through a second
  // copy, so its absence below shows that nothing was rebuilt.
  PutTemplate(L"extra.txt", "new in the template");
  ReloadSettings();
  agent.CheckAgentDeployment();
  EXPECT_EQ("edited", ReadFileBytes(Working(L"mime.types")));
  EXPECT_EQ("", ReadFileBytes(Working(L"extra.txt")));
  EXPECT_EQ(Deployed(9500, 9501, 9502), ReadFileBytes(Working(L"nginx.conf")));

  // New ports from the settings page.
  QVConfigManager& config = QVConfigManager::Instance();
  config.SetIntValue(L"AGENT", L"Port1", 18080);
  config.SetIntValue(L"AGENT", L"Port2", 18081);
  config.SetIntValue(L"AGENT", L"Port3", 18082);
  // Without this flag the new ports would stay in the settings, because the folder is no longer
  // empty and nothing else asks for a rewrite.
  config.SetBoolValue(L"AGENT", L"NeedUpdate", true);
  config.Save();
  ReloadSettings();
  agent.CheckAgentDeployment();
  EXPECT_EQ(Deployed(18080, 18081, 18082), ReadFileBytes(Working(L"nginx.conf")));
  EXPECT_EQ("edited", ReadFileBytes(Working(L"mime.types")));
  // Loads the saved settings, so the check below sees what was stored and not just the value in
  // memory.
  ReloadSettings();
  EXPECT_EQ(0, config.GetIntValue(L"AGENT", L"NeedUpdate"));

  // A configuration that can't be rewritten keeps the request for the next
  // login.
  ASSERT_TRUE(DeleteFileW(Working(L"nginx.conf").c_str()));
  config.SetBoolValue(L"AGENT", L"NeedUpdate", true);
  config.Save();
  // mime.types is still there, so the folder counts as filled and is not rebuilt. The rewrite then
  // fails on reading the deleted nginx.conf, and the flag stays.
  agent.CheckAgentDeployment();
  ReloadSettings();
  EXPECT_EQ(1, config.GetIntValue(L"AGENT", L"NeedUpdate"));
}

TEST_F(QVAgentControlTest, ListenSectionsAreReplacedBetweenTheirMarkersOnly) {
  QVConfigManager& config = QVConfigManager::Instance();
  config.SetIntValue(L"AGENT", L"Port1", 7001);
  config.SetIntValue(L"AGENT", L"Port2", 7002);
  config.SetIntValue(L"AGENT", L"Port3", 7003);
  struct Case {
    const char* what;
    // A std::string and not a plain pointer, because the last case has a NUL byte inside and is
    // built with an explicit length.
    std::string before;
    std::string after;
  } cases[] = {
      {"the range keeps the line end and the comment sign",
       "#request_listen_port_begin\r\nanything at all\r\n  #request_listen_port_end\r\n",
       "#request_listen_port_begin\r\n        listen 7001;\r\n        #request_listen_port_end\r\n"},
      {"all three, in any order in the file",
       "#upload_listen_port_begin\r\nx\r\n#upload_listen_port_end\r\n"
       "#download_listen_port_begin\r\ny\r\n#download_listen_port_end\r\n",
       "#upload_listen_port_begin\r\n        listen 7003;\r\n        #upload_listen_port_end\r\n"
       "#download_listen_port_begin\r\n        listen 7002;\r\n        #download_listen_port_end\r\n"},
      {"only the first pair",
       "#request_listen_port_begin\r\na\r\n#request_listen_port_end\r\n"
       "#request_listen_port_begin\r\nb\r\n#request_listen_port_end\r\n",
       "#request_listen_port_begin\r\n        listen 7001;\r\n        #request_listen_port_end\r\n"
       "#request_listen_port_begin\r\nb\r\n#request_listen_port_end\r\n"},
      {"a missing end marker", "#request_listen_port_begin\r\nlisten 1;\r\n",
       "#request_listen_port_begin\r\nlisten 1;\r\n"},
      {"an end marker before its begin marker",
       "#request_listen_port_end\r\nlisten 1;\r\n#request_listen_port_begin\r\n",
       "#request_listen_port_end\r\nlisten 1;\r\n#request_listen_port_begin\r\n"},
      {"markers too close to enclose anything", "#request_listen_port_begin#request_listen_port_end",
       "#request_listen_port_begin#request_listen_port_end"},
      {"the text ends at its first NUL byte",
       std::string("#upload_listen_port_begin\r\n\r\n#upload_listen_port_end\0tail", 56),
       "#upload_listen_port_begin\r\n        listen 7003;\r\n        #upload_listen_port_end"},
  };
  const std::wstring file = temp_.Join(L"ports.conf");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(WriteFileBytes(file, c.before));
    // Also true for the cases that change nothing, since the file is still read and written back.
    EXPECT_TRUE(AgentControlInstance().SetAgentListenPorts(file));
    // In the first case the replaced range runs from 28, behind the begin marker's line end, to
    // 47, the comment sign: 19 characters, with the two spaces of indentation among them. In the
    // case of markers too close, the range would start at 28 but the comment sign is at 26, so the
    // text stays.
    EXPECT_EQ(c.after, ReadFileBytes(file));
  }
  EXPECT_FALSE(AgentControlInstance().SetAgentListenPorts(temp_.Join(L"missing.conf")));
}

TEST_F(QVAgentControlTest, ServerPathsBecomeLocalPathsWithDoubledBackslashes) {
  const std::wstring from = temp_.Join(L"template.conf");
  const std::wstring to = temp_.Join(L"out.conf");
  ASSERT_TRUE(WriteFileBytes(
      from,
      "a /usr/local/nginx/logs/proxy.access.log\r\nb /home/html/resource\r\n"
      "c /usr/local/nginx/logs/proxy.access.log /usr/local/nginx/logs/proxy.access.log\r\n"
      "d /home/html/resource /usr/local/nginx/logs/access.log /usr/local/nginx/logs/access.log\r\n"
      "e /usr/local/nginx/proxy_cache_dir/cache1/usr/local/nginx/proxy_cache_dir/cache1"));
  QVAgentControl& agent = AgentControlInstance();
  ASSERT_TRUE(agent.LocalizeAgentConfigPaths(from, to));
  const std::string download = AsConfigPath(QVPathUtils::GetDownloadDir());
  const std::string proxy_log = AsConfigPath(QVPathUtils::GetProxyAccessLogPath());
  // Ties the helper to a literal: the path really has two backslashes before the folder name, so
  // the comparison below can't pass with single ones.
  EXPECT_NE(std::string::npos, download.find("\\\\Download"));
  // The proxy log is replaced all three times, the other paths once each. Line b uses up the one
  // replacement of the resource path, so line d keeps its own, and the second access.log and the
  // second cache path stay as well.
  EXPECT_EQ("a " + proxy_log + "\r\nb " + download + "\r\nc " + proxy_log + " " + proxy_log +
                "\r\nd /home/html/resource " + AsConfigPath(QVPathUtils::GetAccessLogPath()) +
                " /usr/local/nginx/logs/access.log\r\ne " + download +
                "/usr/local/nginx/proxy_cache_dir/cache1",
            ReadFileBytes(to));

  EXPECT_FALSE(agent.LocalizeAgentConfigPaths(temp_.Join(L"missing.conf"), to));
  // The parent folders don't exist and are not created, so here the reading works and the writing
  // fails.
  EXPECT_FALSE(agent.LocalizeAgentConfigPaths(from, temp_.Join(L"no\\such\\folder.conf")));
}

// Globals, because AgentOwnedRows has no parameter through which the test could hand it the
// process and its ports.
DWORD agent_pid_ = 0;
std::vector<int> agent_ports_;

// Stands in for the system's TCP table: one listening row for each agent port, all owned by
// agent_pid_.
bool AgentOwnedRows(std::vector<ZNTcpUdpDetect::ZNTcpInfo>& rows) {
  for (int port : agent_ports_) {
    ZNTcpUdpDetect::ZNTcpInfo row;
    row.localAddress = L"127.0.0.1";
    row.localPort = port;
    row.state = L"LISTENING";
    row.ownerPid = agent_pid_;
    rows.push_back(row);
  }
  return true;
}

// Starts, replaces and stops copies of the stand-in agent. Every copy named
// QVAgent.exe on the machine is ended here, so this is the only test that
// runs any.
TEST_F(QVAgentControlTest, AgentIsStartedAfterStaleCopiesAndEndsOnTheStopCommand) {
  runs_agents_ = true;
  const std::wstring exe = agent_dir_ + L"QVAgent.exe";
  ASSERT_TRUE(qvtest::CopyStandin(exe));
  PutTemplate(L"nginx.conf", kTemplate);
  QVConfigManager& config = QVConfigManager::Instance();
  const int ports[] = {qvtest::FreeTcpPort(), qvtest::FreeTcpPort(), qvtest::FreeTcpPort()};
  config.SetIntValue(L"AGENT", L"Port1", ports[0]);
  config.SetIntValue(L"AGENT", L"Port2", ports[1]);
  config.SetIntValue(L"AGENT", L"Port3", ports[2]);
  QVAgentControl& agent = AgentControlInstance();
  // The ports have to be in the settings by now. The folder is empty, so this builds the
  // configuration and writes them without NeedUpdate being set.
  agent.CheckAgentDeployment();

  // Two copies left over from an earlier run.
  HANDLE stale[2] = {qvtest::StartProcess(exe, L""), qvtest::StartProcess(exe, L"")};
  ASSERT_TRUE(stale[0] != nullptr && stale[1] != nullptr);
  // The copies are found by image name in the process list, so both must have shown up there
  // before StartAgent looks for them.
  ASSERT_TRUE(qvtest::WaitUntil([] { return qvtest::PidsNamed(L"QVAgent.exe").size() >= 2; }));

  agent.StartAgent();
  // TRUE asks for both processes and the timeout of 0 doesn't wait, so they must have ended by the
  // time StartAgent returned.
  EXPECT_EQ(WAIT_OBJECT_0, WaitForMultipleObjects(2, stale, TRUE, 0)) << "ended before the start";
  CloseHandle(stale[0]);
  CloseHandle(stale[1]);
  DWORD pid = 0;
  ASSERT_TRUE(qvtest::WaitUntil([&] {
    const std::vector<DWORD> pids = qvtest::PidsNamed(L"QVAgent.exe");
    // The pid is taken only when exactly one copy is left, so it belongs to the new agent.
    if (pids.size() == 1) pid = pids[0];
    return pids.size() == 1;
  }));
  const std::wstring conf = QVPathUtils::GetNginxConfPath();
  // The process can be listed before it has reported its arguments, so the test waits for them
  // before comparing.
  ASSERT_TRUE(qvtest::WaitUntil([&] { return !qvtest::StandinArgs(exe, pid).empty(); }));
  EXPECT_EQ(L"\"" + exe + L"\" -c \"" + conf + L"\"", qvtest::StandinArgs(exe, pid));
  ASSERT_TRUE(qvtest::WaitUntil([&] { return !qvtest::StandinPorts(exe, pid).empty(); }))
      << "the agent did not come up listening";
  // The order counts too: Port1, Port2 and Port3 as they follow each other in the configuration.
  EXPECT_EQ(std::vector<int>(ports, ports + 3), qvtest::StandinPorts(exe, pid));

  // The ports the agent holds are its own to the port check. Wine names no
  // socket owner, so the table is given with the agent's process as owner.
  agent_pid_ = pid;
  agent_ports_.assign(ports, ports + 3);
  ZNTcpUdpDetect::SetTableSourcesForTesting(&AgentOwnedRows, nullptr);
  config.SetIntValue(L"AGENT", L"Port", ports[0]);
  EXPECT_EQ(L"" + std::to_wstring(ports[0]), QVPortCheckManager::CollectTakenPorts())
      << "the local server port is not the agent's";
  // With the local server port moved to a free one, only the agent's three rows are left in the
  // table, and none of them counts as taken.
  config.SetIntValue(L"AGENT", L"Port", qvtest::FreeTcpPort());
  EXPECT_EQ(L"", QVPortCheckManager::CollectTakenPorts());
  ZNTcpUdpDetect::SetTableSourcesForTesting(nullptr, nullptr);

  // The stop command is another run of the program, which the running copy
  // obeys.
  HANDLE running = OpenProcess(SYNCHRONIZE, FALSE, pid);
  ASSERT_TRUE(running != nullptr);
  agent.StopAgent();
  // StopAgent returns without waiting, so the running copy gets up to ten seconds to end.
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(running, 10000));
  CloseHandle(running);
  // The run that delivers the quit command has the same image name, so the list is empty only when
  // both processes have ended.
  ASSERT_TRUE(qvtest::WaitUntil([] { return qvtest::PidsNamed(L"QVAgent.exe").empty(); }));

  // A start with nothing stale left.
  agent.StartAgent();
  ASSERT_TRUE(qvtest::WaitUntil([] { return qvtest::PidsNamed(L"QVAgent.exe").size() == 1; }));
  EXPECT_TRUE(agent.KillAgentProcesses());
  // No waiting is needed here, since KillAgentProcesses waits for each copy it ends.
  EXPECT_TRUE(qvtest::PidsNamed(L"QVAgent.exe").empty());
}

}  // namespace
}  // namespace ZnLib
