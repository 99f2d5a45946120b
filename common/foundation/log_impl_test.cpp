#include "common/foundation/log_impl.h"

#include <io.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/foundation/zn_log.h"
#include "testing/bounded_process.h"
#include "testing/scoped_temp_dir.h"

namespace {

class LogImplTest : public ::testing::Test {
 protected:
  void TearDown() override { ZnLib::LogImpl::Instance().Release(); }
  qvtest::ScopedTempDir dir_;
};

TEST_F(LogImplTest, LineCarriesMessageFileLineAndFunction) {
  const std::wstring path = dir_.Join(L"qv.log");
  ASSERT_TRUE(ZnLib::LogImpl::Instance().Init(path));
  const int line = __LINE__ + 1;
  ZN_LOG_INFO(L"teacher " << 42 << L" logged in");
  ZN_LOGF_WARN(L"port %d busy on %s", 9183, L"host-a");
  ZnLib::LogImpl::Instance().Release();

  const std::string text = qvtest::ReadFileBytes(path);
  EXPECT_NE(std::string::npos, text.find("teacher 42 logged in")) << text;
  EXPECT_NE(std::string::npos, text.find("INFO")) << text;
  EXPECT_NE(std::string::npos, text.find("log_impl_test.cpp:" + std::to_string(line)))
      << text;
  // The function signature, not just its name.
  EXPECT_NE(std::string::npos,
            text.find("void {anonymous}::LogImplTest_LineCarriesMessageFileLineAndFunction_Test::TestBody()"))
      << text;
  // Wide printf semantics: %s takes a wide string.
  EXPECT_NE(std::string::npos, text.find("port 9183 busy on host-a")) << text;
}

TEST_F(LogImplTest, DebugLinesAreKeptAndReinitAppends) {
  const std::wstring path = dir_.Join(L"qv.log");
  ASSERT_TRUE(ZnLib::LogImpl::Instance().Init(path));
  ZN_LOG_DEBUG(L"first run");
  ZnLib::LogImpl::Instance().Release();
  ZN_LOG_INFO(L"after release");  // goes nowhere
  ASSERT_TRUE(ZnLib::LogImpl::Instance().Init(path));
  ZN_LOG_DEBUG(L"second run");
  ZnLib::LogImpl::Instance().Release();

  const std::string text = qvtest::ReadFileBytes(path);
  EXPECT_NE(std::string::npos, text.find("first run")) << text;
  EXPECT_NE(std::string::npos, text.find("second run")) << text;
  EXPECT_EQ(std::string::npos, text.find("after release")) << text;
  EXPECT_LT(text.find("first run"), text.find("second run"));
}

TEST_F(LogImplTest, LinesAfterReleaseDoNotMakeTheLibraryComplain) {
  ASSERT_TRUE(ZnLib::LogImpl::Instance().Init(dir_.Join(L"qv.log")));
  ZnLib::LogImpl::Instance().Release();
  // The library's own complaint ("No appenders could be found") goes to
  // the standard error stream.
  const std::wstring captured = dir_.Join(L"stderr.txt");
  std::fflush(stderr);
  const int saved = _dup(2);
  FILE* sink = _wfopen(captured.c_str(), L"wb");
  ASSERT_NE(nullptr, sink);
  _dup2(_fileno(sink), 2);
  ZN_LOG_INFO(L"a manager released at exit");
  std::cerr.flush();
  std::fflush(stderr);
  _dup2(saved, 2);
  _close(saved);
  std::fclose(sink);
  EXPECT_EQ("", qvtest::ReadFileBytes(captured));
}

TEST_F(LogImplTest, ChineseTextIsWrittenAsUtf8AndLaterLinesSurvive) {
  const std::wstring path = dir_.Join(L"qv.log");
  ASSERT_TRUE(ZnLib::LogImpl::Instance().Init(path));
  ZN_LOG_DEBUG(L"\u8001\u5e08\u7aef\u65e5\u5fd7");  // 老师端日志
  ZN_LOG_DEBUG(L"line after");
  ZnLib::LogImpl::Instance().Release();

  const std::string text = qvtest::ReadFileBytes(path);
  EXPECT_NE(std::string::npos, text.find("\xe8\x80\x81\xe5\xb8\x88\xe7\xab\xaf\xe6\x97\xa5\xe5\xbf\x97"))
      << text;
  EXPECT_NE(std::string::npos, text.find("line after")) << text;
}

TEST_F(LogImplTest, UnwritablePathFailsAndKeepsLoggingOff) {
  EXPECT_FALSE(ZnLib::LogImpl::Instance().Init(dir_.Join(L"missing\\qv.log")));
  EXPECT_FALSE(ZnLib::LogImpl::Instance().Init(L""));
  EXPECT_FALSE(ZnLib::LogImpl::Instance().IsInitialized());
}

// Callers log the code of the call that just failed, read inside the log
// call itself; the logger's own calls must not have reset it by then.
TEST_F(LogImplTest, AnErrorCodeReadInsideTheLogCallIsTheFailedCallsOwn) {
  const std::wstring path = dir_.Join(L"qv.log");
  ASSERT_TRUE(ZnLib::LogImpl::Instance().Init(path));
  SetLastError(ERROR_SHARING_VIOLATION);
  ZN_LOGF_ERROR(L"printf form (%lu)", GetLastError());
  SetLastError(ERROR_SHARING_VIOLATION);
  ZN_LOG_ERROR(L"stream form " << L"after text (" << GetLastError() << L")");
  SetLastError(ERROR_SHARING_VIOLATION);
  ZN_LOG_DEBUG(L"kept for the caller");
  EXPECT_EQ(static_cast<DWORD>(ERROR_SHARING_VIOLATION), GetLastError())
      << "a log line changes the caller's error code";
  ZnLib::LogImpl::Instance().Release();

  const std::string text = qvtest::ReadFileBytes(path);
  EXPECT_NE(std::string::npos, text.find("printf form (32)")) << text;
  EXPECT_NE(std::string::npos, text.find("stream form after text (32)")) << text;
}

// Lines of the child cases below: a marker, the writer and the line's
// number, then padding.
const char kChildLine[] = "shared-log-line";

// The child processes' part of the case below, started by it; not run
// otherwise. Each writes its lines to the file the parent names.
TEST(LogImplChild, DISABLED_WritesLinesToTheSharedFile) {
  const char* path = std::getenv("QV_SHARED_LOG");
  const char* writer = std::getenv("QV_SHARED_LOG_WRITER");
  ASSERT_TRUE(path && writer);
  const std::string narrow(path);
  ASSERT_TRUE(ZnLib::LogImpl::Instance().Init(std::wstring(narrow.begin(), narrow.end()),
                                              256 * 1024));
  const std::wstring padding(150, L'p');
  for (int i = 0; i < 3000; ++i) {
    ZN_LOG_INFO(kChildLine << L" " << writer << L" " << i << L" " << padding);
  }
  ZnLib::LogImpl::Instance().Release();
}

// Two programs write the same log at once, five times its bound between
// them: the file and its older copy stay within the bound (plus a line), and
// every line in them is whole.
TEST_F(LogImplTest, TheSharedFileStaysBoundedWhateverSeveralProgramsWrite) {
  const std::wstring path = dir_.Join(L"qv.log");
  const long kBound = 256 * 1024;
  ASSERT_TRUE(SetEnvironmentVariableW(L"QV_SHARED_LOG", path.c_str()));
  wchar_t self[MAX_PATH] = {};
  ASSERT_NE(0u, GetModuleFileNameW(nullptr, self, MAX_PATH));
  const std::wstring command = L"\"" + std::wstring(self) +
                               L"\" --gtest_also_run_disabled_tests "
                               L"--gtest_filter=LogImplChild.DISABLED_WritesLinesToTheSharedFile";
  // One child writes while this program keeps the file open as a program
  // beside it would; then two write at once.
  ASSERT_TRUE(ZnLib::LogImpl::Instance().Init(path, kBound));
  ZN_LOG_INFO(kChildLine << L" parent 0 first");
  std::vector<std::string> outputs(2);
  ASSERT_TRUE(SetEnvironmentVariableW(L"QV_SHARED_LOG_WRITER", L"a"));
  EXPECT_EQ(0, qvtest::RunBoundedProcess(command, outputs[0], 120000)) << outputs[0];
  ZN_LOG_INFO(kChildLine << L" parent 1 second");
  ZnLib::LogImpl::Instance().Release();

  HANDLE done[2] = {};
  for (int n = 0; n < 2; ++n) {
    SetEnvironmentVariableW(L"QV_SHARED_LOG_WRITER", n == 0 ? L"b" : L"c");
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process = {};
    std::wstring line = command;
    ASSERT_TRUE(CreateProcessW(nullptr, &line[0], nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                               nullptr, nullptr, &startup, &process));
    CloseHandle(process.hThread);
    done[n] = process.hProcess;
  }
  EXPECT_EQ(WAIT_OBJECT_0, WaitForMultipleObjects(2, done, TRUE, 120000));
  for (HANDLE process : done) {
    DWORD code = 1;
    GetExitCodeProcess(process, &code);
    EXPECT_EQ(0u, code);
    CloseHandle(process);
  }

  size_t lines = 0;
  for (const std::wstring& file : {path, path + L".1"}) {
    const std::string text = qvtest::ReadFileBytes(file);
    EXPECT_LE(text.size(), static_cast<size_t>(kBound) + 1024) << "grew past its bound";
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      ASSERT_NE(std::string::npos, end) << "a line cut short at the end";
      const std::string line = text.substr(start, end - start);
      start = end + 1;
      ++lines;
      EXPECT_EQ(1u, [&] {
        size_t n = 0;
        for (size_t at = line.find(kChildLine); at != std::string::npos;
             at = line.find(kChildLine, at + 1)) {
          ++n;
        }
        return n;
      }()) << "not one whole line: " << line.substr(0, 300);
      EXPECT_NE(std::string::npos, line.find("TestBody()]")) << line.substr(0, 300);
    }
  }
  EXPECT_LT(0u, lines);
}

}  // namespace
