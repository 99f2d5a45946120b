#include "guardian/qv_guardian_binding.h"

#include <windows.h>

#include <vector>

namespace ZnLib {

namespace {

INIT_ONCE g_bind_once = INIT_ONCE_STATIC_INIT;
QVGuardianBinding::Entries g_entries;

// The program's folder with its trailing backslash; empty when unknown.
std::wstring ProgramFolder() {
  wchar_t module[MAX_PATH] = {};
  const DWORD length = GetModuleFileNameW(nullptr, module, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return std::wstring();
  std::wstring folder(module, length);
  const size_t slash = folder.find_last_of(L"\\/");
  if (slash == std::wstring::npos) return std::wstring();
  return folder.substr(0, slash + 1);
}

BOOL CALLBACK BindOnce(INIT_ONCE*, void*, void**) {
  QVGuardianBinding::SetupPathEnvironment();
  const std::wstring folder = ProgramFolder();
  if (folder.empty()) return TRUE;
  // A full path: the core library comes from this installation only, and
  // the loader looks for its own imports beside it before PATH.
  const std::wstring core = folder + L"bin\\" QV_GUARDIAN_CORE_FILE;
  HMODULE module = LoadLibraryExW(core.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (!module) return TRUE;
  auto start = reinterpret_cast<QVGuardianStartFunction>(
      reinterpret_cast<void*>(GetProcAddress(module, QV_GUARDIAN_START_ENTRY)));
  auto report = reinterpret_cast<QVGuardianReportCrashFunction>(
      reinterpret_cast<void*>(GetProcAddress(module, QV_GUARDIAN_CRASH_ENTRY)));
  auto upkeep = reinterpret_cast<QVGuardianUpkeepFunction>(
      reinterpret_cast<void*>(GetProcAddress(module, QV_GUARDIAN_UPKEEP_ENTRY)));
  if (start && report && upkeep) {
    g_entries.start = start;
    g_entries.report_crash = report;
    g_entries.upkeep = upkeep;
  }
  // The library stays loaded for the life of the process.
  return TRUE;
}

}  // namespace

std::wstring QVGuardianBinding::GetPathEnvironment() {
  const DWORD size = GetEnvironmentVariableW(L"path", nullptr, 0);
  if (size == 0) return std::wstring();
  std::vector<wchar_t> value(size + 1, L'\0');
  const DWORD got = GetEnvironmentVariableW(L"path", value.data(), size + 1);
  if (got == 0 || got > size) return std::wstring();
  return std::wstring(value.data(), got);
}

void QVGuardianBinding::SetupPathEnvironment() {
  // Without the program's own folder the entries would be relative to the
  // current folder, a place libraries must never bind from.
  const std::wstring folder = ProgramFolder();
  if (folder.empty()) return;
  const std::wstring value = folder + L"bin;" + folder + L";" + GetPathEnvironment();
  SetEnvironmentVariableW(L"path", value.c_str());
}

const QVGuardianBinding::Entries* QVGuardianBinding::Bind() {
  InitOnceExecuteOnce(&g_bind_once, &BindOnce, nullptr, nullptr);
  return g_entries.start ? &g_entries : nullptr;
}

}  // namespace ZnLib
