// QVTeacherProtect.exe run for real from an install layout of its own: the
// program in the root, the core library and every library it needs in bin\,
// a stand-in Crashlet.exe that records how it was started, and a PATH that
// names none of them. The single-instance event, the crash pipe and the
// desktop are the real ones of this Wine session, so the whole life of the
// program is one test.
#include <windows.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/system/zn_network_adapter.h"
#include "common/system/zn_system_info.h"
#include "guardian/qv_desktop_shortcut.h"
#include "testing/host_program.h"
#include "testing/scoped_temp_dir.h"
#include "testing/starts_threads.h"
#include "testing/test_env.h"

namespace ZnLib {
namespace {

// The guardian serves its session's pipe.
std::wstring SessionPipe() {
  DWORD session = 0;
  EXPECT_TRUE(ProcessIdToSessionId(GetCurrentProcessId(), &session));
  return L"\\\\.\\pipe\\BreakpadCrashServices\\QVTeacherServer-" + std::to_wstring(session);
}

bool IsFile(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

std::string Narrow(const std::wstring& text) {
  std::string out;
  for (wchar_t c : text) out += static_cast<char>(c);
  return out;
}

std::vector<std::wstring> FindFiles(const std::wstring& folder, const std::wstring& pattern) {
  std::vector<std::wstring> files;
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW((folder + L"\\" + pattern).c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return files;
  do {
    if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
      files.push_back(folder + L"\\" + found.cFileName);
    }
  } while (FindNextFileW(search, &found));
  FindClose(search);
  std::sort(files.begin(), files.end());
  return files;
}

// This process's environment with some variables replaced, as a block for
// CreateProcessW.
std::vector<wchar_t> EnvironmentWith(const std::map<std::wstring, std::wstring>& replaced) {
  std::vector<wchar_t> block;
  wchar_t* strings = GetEnvironmentStringsW();
  for (const wchar_t* entry = strings; *entry; entry += wcslen(entry) + 1) {
    const std::wstring text(entry);
    const size_t equals = text.find(L'=', 1);
    std::wstring name = text.substr(0, equals);
    std::transform(name.begin(), name.end(), name.begin(), ::towupper);
    if (replaced.count(name)) continue;
    block.insert(block.end(), text.begin(), text.end());
    block.push_back(L'\0');
  }
  FreeEnvironmentStringsW(strings);
  for (const auto& variable : replaced) {
    const std::wstring text = variable.first + L"=" + variable.second;
    block.insert(block.end(), text.begin(), text.end());
    block.push_back(L'\0');
  }
  block.push_back(L'\0');
  return block;
}

HANDLE Start(const std::wstring& program, const std::wstring& arguments,
             std::vector<wchar_t>* environment, const std::wstring& folder) {
  std::wstring command = L"\"" + program + L"\" " + arguments;
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process = {};
  if (!CreateProcessW(program.c_str(), &command[0], nullptr, nullptr, FALSE,
                      environment ? CREATE_UNICODE_ENVIRONMENT : 0,
                      environment ? environment->data() : nullptr,
                      folder.empty() ? nullptr : folder.c_str(), &startup, &process)) {
    return nullptr;
  }
  CloseHandle(process.hThread);
  return process.hProcess;
}

// The whole run's time, just inside ctest's limit for one test. How long one
// step takes depends on how busy the machine is (Wine starts each program
// slowly under load), so the steps wait on what they wait for (a process
// ending, a file appearing) with no limit of their own but what is left of
// this.
class Budget {
 public:
  Budget() : end_(GetTickCount64() + 280000) {}
  DWORD Left() const {
    const ULONGLONG now = GetTickCount64();
    return now >= end_ ? 0 : static_cast<DWORD>(end_ - now);
  }

 private:
  ULONGLONG end_;
};

// Waits until `done` holds, looking again whenever a name in `folder`
// changes; false when the budget ran out first.
template <typename Predicate>
bool WaitInFolder(const std::wstring& folder, const Budget& budget, Predicate done) {
  HANDLE change = FindFirstChangeNotificationW(
      folder.c_str(), TRUE, FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
                                FILE_NOTIFY_CHANGE_LAST_WRITE);
  bool held = done();
  while (!held && budget.Left() > 0) {
    if (change != INVALID_HANDLE_VALUE) {
      // A look every second as well, should the file system's notice of a
      // change be lost.
      if (WaitForSingleObject(change, std::min<DWORD>(budget.Left(), 1000)) == WAIT_OBJECT_0) {
        FindNextChangeNotification(change);
      }
    } else {
      Sleep(std::min<DWORD>(budget.Left(), 50));
    }
    held = done();
  }
  if (change != INVALID_HANDLE_VALUE) FindCloseChangeNotification(change);
  return held;
}

// Runs a program to its end; its exit code, or ~0 when it did not end
// within the budget.
DWORD RunToEnd(const std::wstring& program, const std::wstring& arguments,
               std::vector<wchar_t>* environment, const Budget& budget) {
  HANDLE process = Start(program, arguments, environment, L"");
  if (!process) return ~0u - 1;
  DWORD code = ~0u;
  if (WaitForSingleObject(process, budget.Left()) == WAIT_OBJECT_0) {
    GetExitCodeProcess(process, &code);
  } else {
    TerminateProcess(process, 1);
  }
  CloseHandle(process);
  return code;
}

// What Debian's lnkinfo reads from a link file. Wine starts Unix programs
// directly; the shell leaves the output in a file beside the link.
bool RunLnkInfo(const std::wstring& link, const std::wstring& scratch, const Budget& budget,
                std::string& output) {
  using UnixFileName = char*(CDECL*)(LPCWSTR);
  const auto unix_name = reinterpret_cast<UnixFileName>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (!unix_name) return false;
  auto to_unix = [&](const std::wstring& path) {
    char* text = unix_name(path.c_str());
    std::string result = text ? text : "";
    if (text) HeapFree(GetProcessHeap(), 0, text);
    return result;
  };
  const std::wstring copy = scratch + L"\\current.lnk";
  if (!CopyFileW(link.c_str(), copy.c_str(), FALSE)) return false;
  const std::string file = to_unix(copy);
  const std::wstring done = copy + L".done";
  const std::string command =
      "lnkinfo '" + file + "' >'" + file + ".info' 2>&1; touch '" + file + ".done'";
  if (!qvtest::StartHostShell(command, budget.Left())) return false;
  // The Unix shell may outlive the Windows process that started it: the
  // marker file is what says lnkinfo is through.
  WaitInFolder(scratch, budget, [&] { return IsFile(done); });
  output = qvtest::ReadFileBytes(copy + L".info");
  return IsFile(done);
}

// The command line the crash report sender must receive, written out here
// independently of the code that builds it.
std::wstring ExpectedSenderCommandLine(const std::wstring& root, const std::wstring& temp,
                                       const std::wstring& dump) {
  std::wstring windows;
  unsigned major = 0;
  unsigned minor = 0;
  ZNSystemInfo::GetWindowsVersion(windows, major, minor);
  const std::wstring mac = ZNNetworkAdapter().SelectMacAddress();
  return L"\"" + root + L"\\bin//Crashlet.exe\" -log=\"" + temp +
         L"\\QuaveraLog\\qv.log\" -dump=\"" + dump +
         L"\" -version=\"1.6.4.1084\" -description=\"老师端崩溃！\" -windows=\"" + windows +
         L"\" -mac_addr=\"" + mac +
         L"\" -type=\"teacher\" -enable_agent=0 -agent_ip=\"\" -server_version=\"\" \t\t"
         L"-local_server_port=9183 -agent_req_port=9500 -agent_download_port=9501 "
         L"-agent_upload_port=9502 ";
}

class QVTeacherProtectProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HANDLE running = OpenEventW(SYNCHRONIZE, FALSE, L"QVTeacherProtect");
    if (running) CloseHandle(running);
    ASSERT_EQ(nullptr, running) << "a guardian already runs in this Wine session";

    root_ = dir_.Join(L"Quavera Teacher");
    bin_ = root_ + L"\\bin";
    temp_ = dir_.Join(L"tmp");
    ASSERT_TRUE(CreateDirectoryW(root_.c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryW(bin_.c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryW(temp_.c_str(), nullptr));
    const std::wstring stage = qvtest::BuildDir() + L"\\stage";
    const std::wstring tests = qvtest::BuildDir() + L"\\tests";
    ASSERT_TRUE(CopyFileW((stage + L"\\QVTeacherProtect.exe").c_str(),
                          (root_ + L"\\QVTeacherProtect.exe").c_str(), FALSE));
    for (const std::wstring& dll : FindFiles(stage + L"\\bin", L"*.dll")) {
      const std::wstring name = dll.substr(dll.rfind(L'\\'));
      ASSERT_TRUE(CopyFileW(dll.c_str(), (bin_ + name).c_str(), FALSE)) << Narrow(dll);
    }
    ASSERT_TRUE(IsFile(bin_ + L"\\QVTeacherProtectCore.dll"));
    const std::wstring recorder = tests + L"\\qv_args_recorder.exe";
    ASSERT_TRUE(CopyFileW(recorder.c_str(), (bin_ + L"\\Crashlet.exe").c_str(), FALSE));
    // The crashing client is the installed teacher client: only its crashes
    // are reported.
    child_ = bin_ + L"\\QVTeacher.exe";
    ASSERT_TRUE(CopyFileW((tests + L"\\qv_crash_child.exe").c_str(), child_.c_str(), FALSE));

    desktop_ = QVDesktopShortcut::DesktopFolder();
    ASSERT_FALSE(desktop_.empty());
    CreateDirectoryW(desktop_.c_str(), nullptr);
    former_ = QVDesktopShortcut::LinkPath(desktop_, QVDesktopShortcut::kFormerName);
    current_ = QVDesktopShortcut::LinkPath(desktop_, QVDesktopShortcut::kCurrentName);
    DeleteFileW(current_.c_str());
    ASSERT_TRUE(qvtest::WriteFileBytes(former_, "the former product's link"));

    old_path_ = L"C:\\windows\\system32;C:\\windows";
    environment_ = EnvironmentWith({{L"PATH", old_path_}, {L"TMP", temp_}, {L"TEMP", temp_}});
  }

  void TearDown() override {
    if (guardian_) {
      TerminateProcess(guardian_, 0);
      WaitForSingleObject(guardian_, 10000);
      CloseHandle(guardian_);
    }
    DeleteFileW(former_.c_str());
    DeleteFileW(current_.c_str());
  }

  qvtest::ScopedTempDir dir_;
  qvtest::ScopedTempDir scratch_;
  std::wstring root_, bin_, temp_, child_;
  std::wstring desktop_, former_, current_;
  std::wstring old_path_;
  std::vector<wchar_t> environment_;
  HANDLE guardian_ = nullptr;
};

QV_NOT_UNDER_QEMU("QVTeacherProtectProgramTest.RunsOnceReportsCrashesAndKeepsTheShortcut",
                  "the guardian it starts runs threads of its own, which qemu-user cannot run");
TEST_F(QVTeacherProtectProgramTest, RunsOnceReportsCrashesAndKeepsTheShortcut) {
  const Budget budget;
  const std::wstring program = root_ + L"\\QVTeacherProtect.exe";
  guardian_ = Start(program, L"", &environment_, dir_.Path());
  ASSERT_NE(nullptr, guardian_);

  // Start-up: libraries bound from bin\, log opened, edition file made,
  // shortcuts brought up to date.
  const std::wstring log = temp_ + L"\\QuaveraLog\\qv.log";
  ASSERT_TRUE(WaitInFolder(desktop_, budget, [&] { return IsFile(current_) && !IsFile(former_); }))
      << "shortcut upkeep did not happen";
  EXPECT_TRUE(WaitInFolder(temp_, budget, [&] { return IsFile(log); }));
  EXPECT_TRUE(IsFile(bin_ + L"\\platform.txt"));
  EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(guardian_, 0)) << "the guardian ended";

  // A second guardian ends at once, successfully.
  EXPECT_EQ(0u, RunToEnd(program, L"", &environment_, budget));

  // Two crashes: two dumps in the guardian's temporary folder, two senders.
  std::set<std::wstring> dumps;
  for (int i = 0; i < 2; ++i) {
    const std::wstring result = scratch_.Join(L"crash" + std::to_wstring(i) + L".txt");
    EXPECT_EQ(0u, RunToEnd(child_, L"\"" + SessionPipe() + L"\" crash \"" + result + L"\"",
                      nullptr, budget))
        << "the crashed child did not find its own dump";
    const std::string bytes = qvtest::ReadFileBytes(result);
    const std::wstring dump(reinterpret_cast<const wchar_t*>(bytes.data()),
                            bytes.size() / sizeof(wchar_t));
    EXPECT_EQ(0, dump.compare(0, temp_.size() + 1, temp_ + L"\\")) << Narrow(dump);
    dumps.insert(dump);
  }
  EXPECT_EQ(2u, dumps.size());

  ASSERT_TRUE(WaitInFolder(bin_, budget,
                           [&] { return FindFiles(bin_, L"Crashlet.*.args").size() == 2; }));
  std::set<std::wstring> reported;
  for (const std::wstring& record_file : FindFiles(bin_, L"Crashlet.*.args")) {
    const std::string bytes = qvtest::ReadFileBytes(record_file);
    const std::wstring record(reinterpret_cast<const wchar_t*>(bytes.data()),
                              bytes.size() / sizeof(wchar_t));
    const size_t split = record.find(L'\0');
    ASSERT_NE(std::wstring::npos, split);
    const std::wstring command_line = record.substr(0, split);
    const std::wstring path = record.substr(split + 1);
    const size_t dump_at = command_line.find(L"-dump=\"") + 7;
    const std::wstring dump = command_line.substr(dump_at, command_line.find(L'"', dump_at) - dump_at);
    reported.insert(dump);
    EXPECT_EQ(ExpectedSenderCommandLine(root_, temp_, dump), command_line);
    // The sender inherits the guardian's PATH: bin\ and the root first.
    EXPECT_EQ(root_ + L"\\bin;" + root_ + L"\\;" + old_path_, path);
  }
  EXPECT_EQ(dumps, reported);

  // The shortcut as an outside reader sees it.
  std::string info;
  ASSERT_TRUE(RunLnkInfo(current_, scratch_.Path(), budget, info)) << "lnkinfo could not be run";
  EXPECT_NE(std::string::npos, info.find("QVTeacher.exe")) << info;
  EXPECT_NE(std::string::npos, info.find("Quavera Teacher")) << info;
  EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(guardian_, 0)) << "the guardian ended";
}

}  // namespace
}  // namespace ZnLib
