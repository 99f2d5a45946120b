#ifndef SRC_TEACHER_TESTDATA_STANDIN_WINDOW_FIXTURE_H_
#define SRC_TEACHER_TESTDATA_STANDIN_WINDOW_FIXTURE_H_

#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <curl/curl.h>

#include <cstdio>
#include <string>

#include "common/foundation/log_impl.h"
#include "common/foundation/zn_file_path_utils.h"
#include "platform/paneloom/ui_resource.h"
#include "platform/paneloom/ui_test_hooks.h"
#include "src/client/qv_config_manager.h"
#include "src/client/qv_path_utils.h"
#include "src/teacher/qv_teacher_wnd.h"
#include "src/webapi/qv_database_manager.h"
#include "src/webapi/qv_session_data.h"
#include "src/webapi/qv_sys_url_defaults.h"
#include "testing/scoped_temp_dir.h"
#include "testing/test_env.h"

namespace ZnLib {
namespace teacher_test {

inline int FreeLoopbackPort() {
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  int length = sizeof(address);
  getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
  closesocket(s);
  return ntohs(address.sin_port);
}

template <class Predicate>
bool PumpUntil(Predicate done, DWORD ms) {
  const DWORD start = GetTickCount();
  while (!done()) {
    if (GetTickCount() - start > ms) return false;
    Paneloom::UITestHooks::PumpMessages(50);
  }
  return true;
}

// The main window against the stand-in web API: a data folder of its own,
// config.cfg with the agent off and the local server on a free port, and a
// sys.db whose every address is the stand-in. `extra_config` is appended to
// config.cfg.
class StandinWindowTest : public testing::Test {
 protected:
  void SetUp() override {
    WSADATA wsa;
    WSAStartup(MAKEWORD(2, 2), &wsa);
    curl_global_init(CURL_GLOBAL_ALL);
    QVPathUtils::SetAppDataForTesting(data_.Path());
    LogImpl::Instance().Init(data_.Join(L"qv.log"));
    local_port_ = FreeLoopbackPort();
    const std::wstring config = QVPathUtils::GetConfigFilePath();
    ZNFilePathUtils::CreateDirectories(QVPathUtils::GetAppDataDir());
    const std::string text = "[SETTING]\r\nExitType=1\r\n[AGENT]\r\nEnable=0\r\n"
                             "[LOCALSERVER]\r\nPort=" + std::to_string(local_port_) +
                             "\r\n[INTRODUCT]\r\nENABLE=0\r\n" + ExtraConfig();
    ASSERT_TRUE(qvtest::WriteFileBytes(config, text));
    QVConfigManager::Instance().Load();

    api_port_ = qvtest::PeerPort("standin_webapi");
    ASSERT_GT(api_port_, 0);
    const std::wstring host = L"127.0.0.1:" + std::to_wstring(api_port_);
    const QVSysUrlHosts local = {host, host, host, host};
    sys_db_ = data_.Join(L"sys.db");
    {
      QVDatabaseManager maker;
      maker.SetSysDbPath(sys_db_);
      ASSERT_TRUE(maker.CreateSysDb(QVSysUrlDefaults::NormalRow(local),
                                    QVSysUrlDefaults::InnerRow(local, host)));
    }
    QVTeacherWnd::SetDatabasePathsForTesting(data_.Join(L"user.db"), sys_db_);
    QVSessionData::Instance().platform_kind = 1;
    Paneloom::SetResourceInstance(GetModuleHandleW(nullptr));
  }

  void TearDown() override {
    LogImpl::Instance().Release();
    if (HasFailure()) std::fputs(qvtest::ReadFileBytes(data_.Join(L"qv.log")).c_str(), stderr);
    QVTeacherWnd::SetDatabasePathsForTesting(L"", L"");
    QVPathUtils::SetAppDataForTesting(L"");
    QVSessionData::Instance().SetTeacherLoginRsp(QVTeacherLoginRsp());
    Paneloom::UITestHooks::ClearModalActions();
    curl_global_cleanup();
    WSACleanup();
  }

  virtual std::string ExtraConfig() { return std::string(); }

  std::wstring StandinAddress(const std::wstring& path) const {
    return L"http://127.0.0.1:" + std::to_wstring(api_port_) + path;
  }

  qvtest::ScopedTempDir data_;
  std::wstring sys_db_;
  int local_port_ = 0;
  int api_port_ = 0;
};

}  // namespace teacher_test
}  // namespace ZnLib

#endif  // SRC_TEACHER_TESTDATA_STANDIN_WINDOW_FIXTURE_H_
