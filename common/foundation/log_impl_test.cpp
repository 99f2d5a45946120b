#include "common/foundation/log_impl.h"

#include <io.h>
#include <windows.h>

#include <cstdio>
#include <iostream>
#include <string>

#include <gtest/gtest.h>

#include "common/foundation/zn_log.h"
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

}  // namespace
