// The updater against the stand-in web API: its update list and version
// statistics routes and its /files/.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "testing/scoped_temp_dir.h"
#include "testing/starts_threads.h"
#include "testing/test_env.h"
#include "updater/qv_http_request_manager.h"
#include "updater/qv_update_wnd.h"
#include "updater/testdata/update_test_support.h"

namespace ZnLib {
namespace updater {
namespace {

// Byte i holds i % 251, so byte 250 is 250 and byte 251 is 0 again. The expected contents follow
// from the size alone, and a block shifted by a power of two does not match.
std::string Pattern(size_t size) {
  std::string out(size, '\0');
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>(i % 251);
  return out;
}

QV_STARTS_THREADS("QVUpdateStandinWebapiTest.*",
                  "the update window's managers work on their worker threads");
TEST(QVUpdateStandinWebapiTest, InstallsTheListedFilesAndReportsTheVersion) {
  QV_REQUIRE_DISPLAY();
  QVHttpClient::GlobalInit();
  const int port = ::qvtest::PeerPort("standin_webapi");
  ASSERT_NE(0, port) << "the standin_webapi fixture is not running";
  const std::wstring base = L"http://127.0.0.1:" + std::to_wstring(port);

  qvtest::ScopedTempDir root;
  qvtest::ScopedTempDir data;
  QVUpdatePaths paths;
  paths.install_root = root.Path() + L"\\";
  paths.staging_dir = data.Path() + L"\\UpdatePackage\\";
  paths.config_file = data.Path() + L"\\config.cfg";
  const std::wstring tag = std::to_wstring(GetCurrentProcessId());
  paths.teacher_image = L"QVTeacherS" + tag + L".exe";
  paths.guardian_image = L"QVProtectS" + tag + L".exe";
  paths.teacher_exe = paths.install_root + L"bin\\" + paths.teacher_image;
  paths.uninstall_key = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\QVTeacherS" + tag;
  CreateDirectoryW((paths.install_root + L"bin").c_str(), nullptr);
  ASSERT_TRUE(CopyFileW(updatetest::StandinPath().c_str(), paths.teacher_exe.c_str(), FALSE));
  // small.bin is current already; b.mp3 is new.
  ASSERT_TRUE(qvtest::WriteFileBytes(paths.install_root + L"small.bin", Pattern(1000)));

  GetHttpRequestManager().SetStatisticsUrl(base + L"/api2/pcClientVersionStatistics");
  QVUpdateSettings settings;
  settings.version = L"1.7." + tag;
  settings.url = base + L"/update/list.xml";
  auto* window = new QVUpdateWnd(settings, paths);
  ASSERT_NE(nullptr, window->GetHWND());
  window->ShowModal();
  MSG msg;
  // Takes any WM_QUIT still queued for this thread; left there, it would end the next message loop
  // run on it.
  while (PeekMessageW(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE)) {
  }

  // The test creates neither this file nor its res\a folder, so both must come from the update.
  EXPECT_EQ(Pattern(3000), qvtest::ReadFileBytes(paths.install_root + L"res\\a\\b.mp3"));
  EXPECT_EQ(Pattern(1000), qvtest::ReadFileBytes(paths.install_root + L"small.bin"));

  // The stand-in accepted the statistics (code 0) with the fields it checks.
  QVHttpClient client;
  std::string reply;
  // The version carries the process id, for example 1.7.4321 for process 4321, so the filter picks
  // this run's report out of the logged requests.
  ASSERT_EQ(0, client.Get(updatetest::Utf8(base) +
                              "/_standin/requests?path=/api2/pcClientVersionStatistics&contains=" +
                              updatetest::Utf8(settings.version),
                          &reply, 5, 10));
  EXPECT_NE(std::string::npos, reply.find("\"clientType\": \"1\"")) << reply;
  EXPECT_NE(std::string::npos, reply.find("\"type\": \"2\"")) << reply;

  KillProcessByImageName(paths.teacher_image);
  // Names the 32-bit registry view explicitly, so the same key is meant whatever the bitness of
  // the test program.
  RegDeleteKeyExW(HKEY_LOCAL_MACHINE, paths.uninstall_key.c_str(), KEY_WOW64_32KEY, 0);
}

}  // namespace
}  // namespace updater
}  // namespace ZnLib
