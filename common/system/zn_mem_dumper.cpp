#include "common/system/zn_mem_dumper.h"

#include <dbghelp.h>
#include <shellapi.h>

#include <algorithm>

#include "common/foundation/zn_file_system_utils.h"
#include "common/foundation/zn_reg_file.h"
#include "common/system/zn_mem_dumper_singleton.h"

namespace ZnLib {

namespace {

// HKLM "Software\泽沃游戏": the machine-wide switch that turns dumps off.
const wchar_t kSwitchKey[] = L"Software\\\u6cfd\u6c83\u6e38\u620f";

typedef BOOL(WINAPI* MiniDumpWriteDumpFunction)(HANDLE, DWORD, HANDLE, MINIDUMP_TYPE,
                                                 PMINIDUMP_EXCEPTION_INFORMATION,
                                                 PMINIDUMP_USER_STREAM_INFORMATION,
                                                 PMINIDUMP_CALLBACK_INFORMATION);
typedef BOOL(WINAPI* SymInitializeFunction)(HANDLE, PCWSTR, BOOL);
typedef BOOL(WINAPI* SymCleanupFunction)(HANDLE);

// The thread that entered the filter first; 0 before any crash.
volatile LONG g_crashingThread = 0;

std::wstring WithoutQuotes(std::wstring text) {
  text.erase(std::remove(text.begin(), text.end(), L'"'), text.end());
  return text;
}

}  // namespace

ZNMemDumper::ZNMemDumper() : moduleId_(0), background_(false) {}

bool ZNMemDumper::Install(const std::wstring& reporterPath, int moduleId, const std::wstring& caption,
                          const std::wstring& version, const std::wstring& programFile, bool background,
                          LPTOP_LEVEL_EXCEPTION_FILTER filter) {
  reporterPath_ = reporterPath;
  moduleId_ = moduleId;
  caption_ = caption;
  version_ = version;
  programFile_ = programFile;
  background_ = background;
  if (DumpsTurnedOff()) return false;
  SetUnhandledExceptionFilter(filter);
  return true;
}

bool ZNMemDumper::DumpsTurnedOff() {
  ZNRegFile key;
  if (!key.OpenKey(HKEY_LOCAL_MACHINE, kSwitchKey, KEY_QUERY_VALUE, false)) return false;
  DWORD type = 0;
  DWORD value = 0;
  DWORD size = sizeof(value);
  if (RegQueryValueExW(key.GetKey(), L"NoDump", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) !=
      ERROR_SUCCESS) {
    return false;
  }
  // Only a DWORD of 1: a text or a byte string that happens to read as 1 is
  // not the switch.
  return type == REG_DWORD && size == sizeof(value) && value == 1;
}

std::wstring ZNMemDumper::ReporterParameters(const std::wstring& dumpFile, int argc,
                                             const wchar_t* const* argv) const {
  std::wstring arguments = L"\"";
  for (int i = 1; i < argc; ++i) arguments += WithoutQuotes(argv[i]) + L" ";
  arguments += L"\"";
  std::wstring parameters = L"-module=" + std::to_wstring(moduleId_) + L" -caption=" + caption_ +
                            L" -version=" + version_ + L" -dumpFile=\"" + dumpFile + L"\" -arguments=" +
                            arguments;
  if (!programFile_.empty()) parameters += L" -exeFile=\"" + programFile_ + L"\"";
  if (background_) parameters += L" -background";
  return parameters;
}

bool ZNMemDumper::WriteDump(EXCEPTION_POINTERS* pointers, std::wstring& dumpFile) const {
  // dbghelp by name, as the system finds it: a crashed process links nothing
  // it does not need until now.
  HMODULE dbghelp = LoadLibraryW(L"dbghelp.dll");
  if (dbghelp == nullptr) return false;
  MiniDumpWriteDumpFunction writeDump = reinterpret_cast<MiniDumpWriteDumpFunction>(
      reinterpret_cast<void*>(GetProcAddress(dbghelp, "MiniDumpWriteDump")));
  std::wstring folder;
  if (writeDump == nullptr || !ZNFileSystemUtils::MyGetTempPath(folder) ||
      !ZNFileSystemUtils::MyGetTempFileName(folder, L"", dumpFile)) {
    return false;
  }
  HANDLE file = CreateFileW(dumpFile.c_str(), GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  MINIDUMP_EXCEPTION_INFORMATION exception = {};
  exception.ThreadId = GetCurrentThreadId();
  exception.ExceptionPointers = pointers;
  exception.ClientPointers = FALSE;
  // A process DbgHelp does not know yet is first registered with every
  // module's symbols loaded; some DbgHelps (Wine's) then read the debug
  // information of each, which can take longer than the dump. Registered
  // here without modules, the dump lists them all the same.
  SymInitializeFunction symInitialize = reinterpret_cast<SymInitializeFunction>(
      reinterpret_cast<void*>(GetProcAddress(dbghelp, "SymInitializeW")));
  SymCleanupFunction symCleanup = reinterpret_cast<SymCleanupFunction>(
      reinterpret_cast<void*>(GetProcAddress(dbghelp, "SymCleanup")));
  const bool registered = symInitialize != nullptr && symCleanup != nullptr &&
                          symInitialize(GetCurrentProcess(), nullptr, FALSE);
  const BOOL written = writeDump(GetCurrentProcess(), GetCurrentProcessId(), file, MiniDumpNormal, &exception,
                                 nullptr, nullptr);
  if (registered) symCleanup(GetCurrentProcess());
  CloseHandle(file);
  return written != FALSE;
}

void ZNMemDumper::StartReporter(const std::wstring& dumpFile) const {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  const std::wstring parameters = ReporterParameters(dumpFile, argv != nullptr ? argc : 0, argv);
  if (argv != nullptr) LocalFree(argv);
  // CreateProcessW rather than the shell: the shell would load COM and its
  // extensions inside the crashed process. No application name: the quoted
  // first word is searched for as the shell would, so a bare reporter name
  // is also found beside this program and through PATH.
  std::wstring commandLine = L"\"" + reporterPath_ + L"\" " + parameters;
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESHOWWINDOW;
  startup.wShowWindow = SW_SHOW;
  PROCESS_INFORMATION process = {};
  if (CreateProcessW(nullptr, &commandLine[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                     &startup, &process)) {
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
  }
}

LONG WINAPI ZNMemDumper::DefaultExceptHanler(EXCEPTION_POINTERS* pointers) {
  const DWORD code = pointers != nullptr && pointers->ExceptionRecord != nullptr
                         ? pointers->ExceptionRecord->ExceptionCode
                         : 0;
  const LONG self = static_cast<LONG>(GetCurrentThreadId());
  const LONG first = InterlockedCompareExchange(&g_crashingThread, self, 0);
  if (first == self) {
    // The filter itself crashed: no second attempt, just the end.
    TerminateProcess(GetCurrentProcess(), code);
  }
  if (first != 0) {
    // Another thread is writing the dump and ends the process when done.
    for (;;) Sleep(INFINITE);
  }
  const ZNMemDumper& dumper = ZNMemDumperSingleton::Instance();
  std::wstring dumpFile;
  if (dumper.WriteDump(pointers, dumpFile)) dumper.StartReporter(dumpFile);
  TerminateProcess(GetCurrentProcess(), code);
  return EXCEPTION_EXECUTE_HANDLER;
}

}  // namespace ZnLib
