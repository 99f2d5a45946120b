// Crashlet.exe end to end under Xvfb: installed into a folder of its own
// with a stand-in teacher client, started with the guardian's command line,
// closed the ways a person closes it, reporting to the stand-in web API.
#include <windows.h>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "crashreport/crash_report_params.h"
#include "crashreport/qv_crashlet_wnd.h"
#include "crashreport/testdata/crashlet_test_support.h"
#include "platform/paneloom/ui_resource.h"
#include "platform/paneloom/ui_test_hooks.h"
#include "src/client/qv_path_utils.h"
#include "testing/scoped_temp_dir.h"
#include "testing/test_env.h"
#include "testing/wait_until.h"

namespace ZnLib {
namespace {

using crashlet_test::RecordsWith;
using crashlet_test::StandinHost;

// True for folders as well as files, since both have attributes.
bool Exists(const std::wstring& path) {
  return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// The guardian's argument text: values quoted and unescaped, a blank and two
// TABs before the port switches, a blank at the end.
std::wstring GuardianArguments(const CrashReportParams& p) {
  // The program path is not included; RunCrashlet puts it in front. Texts are quoted and numbers
  // are not, so an agent flag of 1 gives -enable_agent=1. The server version and port 9183 are
  // fixed, as the record has no fields for them.
  return L"-log=\"" + p.log_path + L"\" -dump=\"" + p.dump_path + L"\" -version=\"" + p.version +
         L"\" -description=\"" + p.description + L"\" -windows=\"" + p.windows +
         L"\" -mac_addr=\"" + p.mac + L"\" -type=\"" + p.type + L"\" -enable_agent=" +
         std::to_wstring(p.enable_agent) + L" -agent_ip=\"" + p.agent_ip +
         L"\" -server_version=\"\" \t\t-local_server_port=9183 -agent_req_port=" +
         std::to_wstring(p.agent_req_port) + L" -agent_download_port=" +
         std::to_wstring(p.agent_download_port) + L" -agent_upload_port=" +
         std::to_wstring(p.agent_upload_port) + L" ";
}

// Carries the process id into the EnumWindows callback and the matching window back out.
struct FindContext {
  DWORD pid;
  HWND found;
};

BOOL CALLBACK FindCrashletWindow(HWND hwnd, LPARAM lparam) {
  auto* context = reinterpret_cast<FindContext*>(lparam);
  DWORD pid = 0;
  GetWindowThreadProcessId(hwnd, &pid);
  wchar_t class_name[64] = {};
  GetClassNameW(hwnd, class_name, 64);
  // The process id rules out a Crashlet window of another run, and the visibility test makes the
  // caller wait until the window is really shown.
  if (pid == context->pid && wcscmp(class_name, L"QVCrashletWnd") == 0 && IsWindowVisible(hwnd)) {
    context->found = hwnd;
    // FALSE ends the enumeration at the first match.
    return FALSE;
  }
  return TRUE;
}

// Centres of the window's controls, as this skin lays them out.
std::map<UINT, POINT> ControlCentres() {
  // An empty map means that the window could not be created; RunCrashlet's check for five entries
  // then stops there.
  std::map<UINT, POINT> centres;
  // This window lives in the test process, where the controls can be read directly. The centres
  // fit the started program only as long as both lay the window out alike.
  auto* window = new QVCrashletWnd(CrashReportParams());
  window->SetCloseActionsForTesting(nullptr, nullptr);
  HWND hwnd = window->Create(nullptr, L"probe", WS_POPUP, 0);
  if (hwnd == nullptr) return centres;
  // The positions are read right after creation, so the layout is brought up to date first.
  window->GetPaintManager().UpdateLayout();
  for (UINT id : {1001u, 1002u, 1003u, 1004u, 1000u}) {
    const RECT pos = Paneloom::UITestHooks::ReadControl(hwnd, id).pos;
    centres[id] = POINT{(pos.left + pos.right) / 2, (pos.top + pos.bottom) / 2};
  }
  DestroyWindow(hwnd);
  MSG msg;
  // Left in the queue, a quit message would end the next message loop run on this thread.
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
  }  // the quit message its end posted
  return centres;
}

// A click as the mouse makes it, into another process's window.
void PostClick(HWND hwnd, POINT at) {
  // Packs the client coordinates into one value, x in the low word and y in the high word.
  const LPARAM where = MAKELPARAM(at.x, at.y);
  // Posting does not wait for the other process, but messages posted from one thread to one window
  // keep their order, so a checkbox click arrives before the OK click that follows it.
  PostMessageW(hwnd, WM_MOUSEMOVE, 0, where);
  PostMessageW(hwnd, WM_LBUTTONDOWN, MK_LBUTTON, where);
  PostMessageW(hwnd, WM_LBUTTONUP, 0, where);
}

class CrashletProgramTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(0, QVHttpClient::GlobalInit()); }

  void SetUp() override {
    QV_REQUIRE_DISPLAY();
    ASSERT_NE(0, qvtest::PeerPort("standin_webapi")) << "the stand-in web API is not running";
    Prepare();
  }

  // A fresh installation, dump and log.
  void Prepare() {
    // Also called again for each row of the edition test: assigning a new object releases the
    // previous folder, and everything below is then rebuilt inside the new one.
    dir_ = std::make_unique<qvtest::ScopedTempDir>();
    root_ = dir_->Join(L"install");
    bin_ = root_ + L"\\bin";
    // CreateDirectoryW makes one level at a time, so the root has to come before bin.
    ASSERT_TRUE(CreateDirectoryW(root_.c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryW(bin_.c_str(), nullptr));
    ASSERT_TRUE(CopyFileW((qvtest::BuildDir() + L"\\stage\\bin\\Crashlet.exe").c_str(),
                          (bin_ + L"\\Crashlet.exe").c_str(), TRUE));
    ASSERT_TRUE(CopyFileW((qvtest::BuildDir() + L"\\tests\\crashlet_teacher_standin.exe").c_str(),
                          (bin_ + L"\\QVTeacher.exe").c_str(), TRUE));

    // A new marker for each preparation lets the checks pick out this run's records from all that
    // the web API has received.
    marker_ = crashlet_test::UniqueMarker();
    // Where and as the guardian writes dumps: a declined report removes
    // no other file.
    dump_ = std::make_unique<crashlet_test::TempDump>();
    // The explicit length of 6 is needed because the literal contains a zero byte, at which the
    // plain constructor would stop after 4. The whole dump is 5006 bytes.
    dump_bytes_ = std::string("MDMP\0\x02", 6) + std::string(5000, 'x');
    log_bytes_ = "log of " + std::string(marker_.begin(), marker_.end()) + "\r\n";
    params_.dump_path = dump_->path();
    // The blank in the folder name puts the quoting of the log path to the test.
    const std::wstring logs = dir_->Join(L"Quavera Log");
    ASSERT_TRUE(CreateDirectoryW(logs.c_str(), nullptr));
    params_.log_path = logs + L"\\qv.log";
    ASSERT_TRUE(qvtest::WriteFileBytes(params_.dump_path, dump_bytes_));
    ASSERT_TRUE(qvtest::WriteFileBytes(params_.log_path, log_bytes_));
    params_.version = L"1.6.4.1084";
    params_.description = L"老师端崩溃！";
    params_.windows = L"Windows 7";
    // The marker travels in the mac field, which reaches the web API with the report.
    params_.mac = L"00-" + marker_;
    params_.type = L"teacher";
    params_.agent_req_port = 9500;
    params_.agent_download_port = 9501;
    params_.agent_upload_port = 9502;
  }

  void InstallSettings(bool inner, bool hosts) {
    // The edition is chosen by this file: a comment line followed by inner, or an empty file for
    // the normal one.
    ASSERT_TRUE(
        qvtest::WriteFileBytes(bin_ + L"\\platform.txt", inner ? "# edition\r\ninner\r\n" : ""));
    if (!hosts) return;
    const std::string host = crashlet_test::Utf8(StandinHost());
    ASSERT_TRUE(qvtest::WriteFileBytes(
        bin_ + L"\\crashlet.ini", "[Server]\r\nUploadHost=" + host + "\r\nApiHost=" + host +
                                      "\r\nInnerUploadHost=" + host + "\r\nInnerApiHost=" + host +
                                      "\r\n"));
  }

  // Starts the installed program as the guardian does ("bin//", the
  // arguments), closes its window with `clicks` (0: the system's close
  // command) and waits for it to end.
  void RunCrashlet(const std::wstring& arguments, const std::vector<UINT>& clicks) {
    const std::map<UINT, POINT> centres = ControlCentres();
    ASSERT_EQ(5u, centres.size());
    std::wstring line = L"\"" + bin_ + L"//Crashlet.exe\" " + arguments;
    // CreateProcessW may write into the command line it is given, so it gets a modifiable copy
    // with its own terminator.
    std::vector<wchar_t> buffer(line.begin(), line.end());
    buffer.push_back(L'\0');
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESHOWWINDOW;
    startup.wShowWindow = SW_SHOWNORMAL;
    PROCESS_INFORMATION process = {};
    ASSERT_TRUE(CreateProcessW(nullptr, buffer.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                               &startup, &process))
        << GetLastError();
    // Only the process handle is needed from here on, for the wait and the exit code.
    CloseHandle(process.hThread);

    // The window appears some time after the process starts, so it is polled for, at most 30
    // seconds. The result is cleared before each search.
    FindContext context = {process.dwProcessId, nullptr};
    const bool shown = qvtest::WaitUntil(
        [&] {
          context.found = nullptr;
          EnumWindows(FindCrashletWindow, reinterpret_cast<LPARAM>(&context));
          return context.found != nullptr;
        },
        30000);
    if (shown) {
      for (const UINT id : clicks) {
        if (id == 0) {
          // The system's close command goes to the window itself and needs no position.
          PostMessageW(context.found, WM_SYSCOMMAND, SC_CLOSE, 0);
        } else {
          PostClick(context.found, centres.at(id));
        }
      }
    } else {
      ADD_FAILURE() << "Crashlet showed no window";
      // Without a window nobody can close the program, so it is ended here and the wait below does
      // not run to its limit. The exit code is then not compared.
      TerminateProcess(process.hProcess, 99);
    }
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(process.hProcess, 60000));
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    if (shown) {
      // The program returns 1 after its message loop has ended and 0 when its window could not be
      // started, so 1 shows the normal way out.
      EXPECT_EQ(1u, code);
    }
    CloseHandle(process.hProcess);
  }

  std::string Started() const { return qvtest::ReadFileBytes(bin_ + L"\\started.txt"); }

  std::unique_ptr<qvtest::ScopedTempDir> dir_;
  std::wstring root_;
  std::wstring bin_;
  std::wstring marker_;
  std::string dump_bytes_;
  std::string log_bytes_;
  // Prepare sets the fields below anew but leaves enable_agent and agent_ip as they are.
  CrashReportParams params_;
  std::unique_ptr<crashlet_test::TempDump> dump_;
};

TEST_F(CrashletProgramTest, ReportsEachEditionOnConsentAndRestartsTheTeacherClientOnOk) {
  // The clicks run in order: 1004 clears the restart option and 1003 the send option before 1001
  // confirms, while 1000 and 0 close without consent. The last row shows that the two options are
  // independent, since it restarts without sending.
  const struct {
    const char* name;
    bool inner;
    std::vector<UINT> clicks;
    bool restarts;
    bool sends;
  } cases[] = {
      {"normal edition, OK", false, {1001}, true, true},
      {"inner edition, restart cleared, OK", true, {1004, 1001}, false, true},
      {"normal edition, restart cleared, OK", false, {1004, 1001}, false, true},
      // Declined: nothing goes, and the dump is not left behind.
      {"inner edition, the system's close", true, {0}, false, false},
      {"inner edition, close button", true, {1000}, false, false},
      {"normal edition, send cleared, OK", false, {1003, 1001}, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Prepare();
    InstallSettings(c.inner, true);
    RunCrashlet(GuardianArguments(params_), c.clicks);

    // The program has ended by now, so its report is complete and no polling is needed.
    const std::vector<crashlet_test::Record> records = RecordsWith(marker_);
    if (!c.sends) {
      EXPECT_TRUE(records.empty()) << "a declined report is not sent";
      EXPECT_EQ(0u, crashlet_test::JournalCount("/api2", marker_)) << "no file is uploaded";
      EXPECT_FALSE(Exists(params_.dump_path)) << "a declined report's dump is removed";
      EXPECT_TRUE(Exists(params_.log_path));
    }
    if (c.sends) {
    ASSERT_EQ(1u, records.size());
    // The inner edition reports under /api2, the normal one under /api.
    EXPECT_EQ(c.inner ? "/api2/clientUploadBreakdown" : "/api/clientUploadBreakdown",
              records[0].path);
    std::map<std::string, std::string> fields = records[0].Map();
    EXPECT_EQ("1.6.4.1084", fields["version"]);
    EXPECT_EQ(crashlet_test::Utf8(L"老师端崩溃！"), fields["description"]);
    EXPECT_EQ("Windows 7", fields["windows"]);
    EXPECT_EQ(crashlet_test::Utf8(params_.mac), fields["mac"]);
    EXPECT_EQ("teacher", fields["type"]);
    // Both files went up whole, read by Python's multipart parser.
    EXPECT_EQ(dump_bytes_, crashlet_test::Fetch(fields["dump_url"]));
    EXPECT_EQ(log_bytes_, crashlet_test::Fetch(fields["log_url"]));
    EXPECT_FALSE(Exists(params_.dump_path)) << "a stored dump is deleted";
    EXPECT_TRUE(Exists(params_.log_path));
    // The shared log holds the outcome with the record, Chinese text whole.
    const std::string log = qvtest::ReadFileBytes(QVPathUtils::GetLogFilePath());
    // The logged line is the request address with the form body joined by a question mark, so it
    // is rebuilt here from the record that the web API received.
    EXPECT_NE(std::string::npos,
              log.find("Crashlet successfully, url:http://" + crashlet_test::Utf8(StandinHost()) +
                       records[0].path + "?" + records[0].body))
        << "log of " << log.size() << " bytes";
    }

    if (c.restarts) {
      // Started before the report; it writes down its command line on its own time.
      EXPECT_TRUE(qvtest::WaitUntil([&] { return !Started().empty(); }));
      // The restarted client is given its quoted path and nothing else; none of Crashlet's
      // switches are handed on.
      EXPECT_EQ("\"" + crashlet_test::Utf8(bin_) + "\\QVTeacher.exe\"\n", Started());
    } else {
      EXPECT_EQ("", Started());
    }
  }
}

TEST_F(CrashletProgramTest, ReportsThroughTheAgent) {
  // No host settings: the deployed addresses, rerouted to the agent ports.
  InstallSettings(false, false);
  params_.enable_agent = 1;
  params_.agent_ip = L"127.0.0.1";
  params_.agent_upload_port = qvtest::PeerPort("standin_webapi");
  params_.agent_req_port = qvtest::PeerPort("standin_webapi");
  RunCrashlet(GuardianArguments(params_), {1004, 1001});
  const std::vector<crashlet_test::Record> records = RecordsWith(marker_);
  ASSERT_EQ(1u, records.size());
  EXPECT_EQ("/api/clientUploadBreakdown", records[0].path);
  EXPECT_EQ(dump_bytes_, crashlet_test::Fetch(records[0].Map()["dump_url"]));
  EXPECT_FALSE(Exists(params_.dump_path));
  // The restart option was cleared by the first click.
  EXPECT_EQ("", Started());
}

TEST_F(CrashletProgramTest, WithoutSwitchesTheWindowStillOpensAndTheProgramEnds) {
  InstallSettings(false, true);
  RunCrashlet(L"", {1001});
  // The program was never told of this dump, so it has to be still there.
  EXPECT_TRUE(Exists(params_.dump_path));
  // OK with the option selected restarts even without a report to send.
  EXPECT_TRUE(qvtest::WaitUntil([&] { return !Started().empty(); }));
}

}  // namespace
}  // namespace ZnLib
