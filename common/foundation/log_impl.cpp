#include "common/foundation/log_impl.h"

#include <windows.h>

#include <log4cplus/fileappender.h>
#include <log4cplus/helpers/property.h>
#include <log4cplus/initializer.h>
#include <log4cplus/layout.h>
#include <log4cplus/logger.h>
#include <log4cplus/loglevel.h>
#include <log4cplus/nullappender.h>

#include <codecvt>
#include <locale>
#include <memory>

namespace ZnLib {
namespace {

// %b:%L %M: source file, line and the function signature (__PRETTY_FUNCTION__).
constexpr wchar_t kPattern[] =
    L"%D{%Y-%m-%d %H:%M:%S.%q} [%t] %-5p %m [%b:%L %M]%n";

// The appender would only report an unwritable file through log4cplus's own
// diagnostics, so the file is probed first. Sharing read and write matches what
// the appender does and lets the log upload read the file meanwhile.
bool CanOpenForAppend(const std::wstring& path) {
  HANDLE file = CreateFileW(path.c_str(), FILE_APPEND_DATA,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  CloseHandle(file);
  return true;
}

}  // namespace

LogImpl& LogImpl::Instance() {
  static LogImpl instance;
  return instance;
}

bool LogImpl::Init(const std::wstring& log_file_path, long max_file_bytes) {
  if (log_file_path.empty() || !CanOpenForAppend(log_file_path)) return false;

  log4cplus::initialize();
  log4cplus::helpers::Properties settings;
  settings.setProperty(L"File", log_file_path);
  settings.setProperty(L"MaxFileSize", std::to_wstring(max_file_bytes));
  settings.setProperty(L"MaxBackupIndex", L"1");
  settings.setProperty(L"Append", L"true");
  settings.setProperty(L"ImmediateFlush", L"true");
  // The guardian, the updater and the crash report sender write the same
  // file as the teacher client: without the lock each would roll the file
  // over on its own count of its size.
  settings.setProperty(L"UseLockFile", L"true");
  settings.setProperty(L"LockFile", log_file_path + L".lock");
  auto* file = new log4cplus::RollingFileAppender(settings);
  // Lines carry Chinese text. Through the stream's default "C" conversion
  // the first of them would break the stream and lose every later line.
  file->imbue(std::locale(file->getloc(), new std::codecvt_utf8<wchar_t>));
  log4cplus::SharedAppenderPtr appender(file);
  appender->setName(L"QuaveraFile");
  appender->setLayout(std::unique_ptr<log4cplus::Layout>(
      new log4cplus::PatternLayout(kPattern)));

  log4cplus::Logger root = log4cplus::Logger::getRoot();
  root.removeAllAppenders();
  root.addAppender(appender);
  root.setLogLevel(log4cplus::DEBUG_LOG_LEVEL);
  initialized_ = true;
  return true;
}

void LogImpl::Release() {
  if (!initialized_) return;
  log4cplus::Logger root = log4cplus::Logger::getRoot();
  root.closeNestedAppenders();
  root.removeAllAppenders();
  // Lines after Release (a manager released by a static destructor at exit)
  // go to an appender that drops them: without any appender log4cplus
  // complains on the console instead.
  log4cplus::SharedAppenderPtr quiet(new log4cplus::NullAppender());
  quiet->setName(L"QuaveraReleased");
  root.addAppender(quiet);
  initialized_ = false;
}

}  // namespace ZnLib
