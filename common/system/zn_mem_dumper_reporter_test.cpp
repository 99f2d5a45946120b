// Where the crash catcher finds its reporter when the reporter is named
// without a folder: as the shell finds a program, through PATH among others.

#include <windows.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/scoped_temp_dir.h"
#include "testing/wait_until.h"
#include "testing/test_env.h"

namespace {

// Gives the path of a program in the same folder as this test executable.
std::wstring TestProgram(const std::wstring& name) {
  wchar_t path[MAX_PATH] = {0};
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring folder = path;
  return folder.substr(0, folder.rfind(L'\\') + 1) + name;
}

bool AnyFile(const std::wstring& pattern) {
  WIN32_FIND_DATAW found;
  HANDLE find = FindFirstFileW(pattern.c_str(), &found);
  if (find == INVALID_HANDLE_VALUE) return false;
  FindClose(find);
  return true;
}

// Sets an environment variable of this process for one scope.
class ScopedEnvironment {
 public:
  // GetEnvironmentVariableW returns 0 for a missing variable and the needed size when the buffer
  // is too small, so only a length from 1 to 32766 counts as an old value. A variable that was set
  // but empty is treated as missing.
  ScopedEnvironment(const wchar_t* name, const std::wstring& value) : name_(name) {
    wchar_t old[32767];
    const DWORD length = GetEnvironmentVariableW(name, old, 32767);
    had_ = length > 0 && length < 32767;
    if (had_) old_.assign(old, length);
    SetEnvironmentVariableW(name, value.c_str());
  }
  // Null removes the variable, which is the right end state when there was no old value to put
  // back.
  ~ScopedEnvironment() { SetEnvironmentVariableW(name_, had_ ? old_.c_str() : nullptr); }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;
  const std::wstring& Old() const { return old_; }

 private:
  // Only the pointer is kept, so the name has to outlive the object; the test passes literals.
  const wchar_t* name_;
  bool had_ = false;
  std::wstring old_;
};

TEST(ZNMemDumperReporterTest, AReporterNamedWithoutAFolderIsFoundThroughPath) {
  QV_QEMU_USER_SHORTFALL("the crash child's access violation comes as an illegal instruction "
                         "(C000001D) under qemu-user, and no reporter is started");
  qvtest::ScopedTempDir onPath;
  qvtest::ScopedTempDir elsewhere;
  // The copy gets a name other than qv_args_recorder.exe, because that program lies beside the
  // child, and a search would reach it there before it came to PATH.
  ASSERT_TRUE(CopyFileW(TestProgram(L"qv_args_recorder.exe").c_str(),
                        onPath.Join(L"qv_path_reporter.exe").c_str(), FALSE));
  const std::wstring temp = elsewhere.Join(L"tmp");
  ASSERT_TRUE(CreateDirectoryW(temp.c_str(), nullptr));
  std::wstring path;
  {
    wchar_t old[32767] = {0};
    const DWORD length = GetEnvironmentVariableW(L"PATH", old, 32767);
    // The new folder comes first and the old PATH follows: an old value of C:\Windows becomes the
    // folder, a semicolon and C:\Windows. Without an old value the folder stands alone.
    path = onPath.Path() + (length > 0 && length < 32767 ? L";" + std::wstring(old, length) : L"");
  }
  // These guards put the old values back when the test ends, also when an ASSERT leaves it early.
  ScopedEnvironment pathVariable(L"PATH", path);
  ScopedEnvironment reporter(L"QV_DUMP_REPORTER", L"qv_path_reporter.exe");
  ScopedEnvironment crash(L"QV_DUMP_CRASH", L"access");
  ScopedEnvironment tmp(L"TMP", temp);
  ScopedEnvironment tempVariable(L"TEMP", temp);
  // Started in a folder of its own: the reporter is not in the current one.
  std::wstring commandLine = L"\"" + TestProgram(L"zn_mem_dump_child.exe") + L"\"";
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION child = {};
  ASSERT_TRUE(CreateProcessW(nullptr, &commandLine[0], nullptr, nullptr, FALSE, 0, nullptr,
                             elsewhere.Path().c_str(), &startup, &child));
  EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(child.hProcess, 120000));
  CloseHandle(child.hThread);
  CloseHandle(child.hProcess);
  // The reporter is a process of its own and may still be starting when the child has ended, so
  // its record is polled for up to 20 seconds.
  EXPECT_TRUE(qvtest::WaitUntil([&] { return AnyFile(onPath.Join(L"qv_path_reporter.*.args")); }, 20000))
      << "the reporter was not started";
}

}  // namespace
