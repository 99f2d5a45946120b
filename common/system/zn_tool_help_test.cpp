/*
 * Walks real snapshots of the running system and looks for things that must be in them: the test's
 * own process, its executable and Common.dll. The other cases check what a walk refuses: a list
 * that was not asked for, an object without a snapshot and a null entry.
 */
#include "common/system/zn_tool_help.h"

#include <windows.h>

#include <tlhelp32.h>

#include <string>

#include <gtest/gtest.h>
#include <boost/shared_ptr.hpp>

#include "testing/test_env.h"

namespace {

using ZnLib::ZNModuleEntry;
using ZnLib::ZNProcessEntry;
using ZnLib::ZNToolHelp;

std::wstring OwnPath() {
  wchar_t path[MAX_PATH] = {0};
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  return path;
}

TEST(ZNToolHelpTest, ProcessWalkFindsThisProcess) {
  QV_REQUIRE_OWN_MODULE_LIST();
  ZNToolHelp help(ZNToolHelp::kProcesses, 0);
  boost::shared_ptr<ZNProcessEntry> entry(new ZNProcessEntry);
  bool found = false;
  int count = 0;
  for (bool ok = help.ProcessFirst(entry); ok; ok = help.ProcessNext(entry)) {
    ++count;
    unsigned pid = 0;
    ASSERT_TRUE(entry->GetPID(pid));
    // Name and path are checked for this process alone, because its own path gives a known answer
    // to compare with.
    if (pid != GetCurrentProcessId()) continue;
    found = true;
    std::wstring name;
    ASSERT_TRUE(entry->GetExeName(name));
    const std::wstring own = OwnPath();
    // Cuts the path after its last backslash, so C:\\t\\a.exe gives a.exe. Case is ignored because
    // Windows file names don't depend on it.
    EXPECT_EQ(0, _wcsicmp(own.substr(own.rfind(L'\\') + 1).c_str(), name.c_str())) << name;
    std::wstring full;
    ASSERT_TRUE(entry->GetExeFullPath(full));
    EXPECT_EQ(0, _wcsicmp(own.c_str(), full.c_str())) << full;
  }
  EXPECT_TRUE(found);
  // Other processes are running too, so a walk that stopped after one entry would fail here.
  EXPECT_GT(count, 1);
  // A process walk on this snapshot has no module bit.
  boost::shared_ptr<ZNModuleEntry> module(new ZNModuleEntry);
  EXPECT_FALSE(help.ModuleFirst(module));
}

TEST(ZNToolHelpTest, ModuleWalkOfThisProcess) {
  QV_REQUIRE_OWN_MODULE_LIST();
  ZNToolHelp help(ZNToolHelp::kModules, 0);
  boost::shared_ptr<ZNModuleEntry> entry(new ZNModuleEntry);
  const HMODULE common = GetModuleHandleW(L"Common.dll");
  ASSERT_NE(nullptr, common);
  bool sawExe = false;
  bool sawCommon = false;
  for (bool ok = help.ModuleFirst(entry); ok; ok = help.ModuleNext(entry)) {
    // GetModuleHandleW(nullptr) is the handle of the executable that started the process.
    if (entry->GetModuleHandleW() == GetModuleHandleW(nullptr)) sawExe = true;
    if (entry->GetModuleHandleW() == common) sawCommon = true;
  }
  EXPECT_TRUE(sawExe);
  EXPECT_TRUE(sawCommon);
  // A valid snapshot without the process bit still refuses a process walk.
  boost::shared_ptr<ZNProcessEntry> process(new ZNProcessEntry);
  EXPECT_FALSE(help.ProcessFirst(process));
}

TEST(ZNToolHelpTest, NoSnapshotOrNoEntryWalksNothing) {
  QV_REQUIRE_OWN_MODULE_LIST();
  ZNToolHelp none(0, 0);
  boost::shared_ptr<ZNProcessEntry> process(new ZNProcessEntry);
  boost::shared_ptr<ZNModuleEntry> module(new ZNModuleEntry);
  EXPECT_FALSE(none.ProcessFirst(process));
  EXPECT_FALSE(none.ProcessNext(process));
  EXPECT_FALSE(none.ModuleFirst(module));
  EXPECT_FALSE(none.ModuleNext(module));

  ZNToolHelp both(ZNToolHelp::kProcesses | ZNToolHelp::kModules, 0);
  EXPECT_FALSE(both.ProcessFirst(boost::shared_ptr<ZNProcessEntry>()));
  EXPECT_FALSE(both.ModuleFirst(boost::shared_ptr<ZNModuleEntry>()));
  // The same object now walks with real entries, which shows that the null entries caused the
  // refusals above and not a failed snapshot.
  EXPECT_TRUE(both.ProcessFirst(process));
  EXPECT_TRUE(both.ModuleFirst(module));
}

TEST(ZNToolHelpTest, FullPathOfAProcessThatCannotBeOpened) {
  ZNProcessEntry entry;
  // Process id 0 is never opened.
  static_cast<PROCESSENTRY32W*>(entry.GetProcessEntry())->th32ProcessID = 0;
  // A marker value: it must survive the failed call unchanged.
  std::wstring path = L"keep";
  EXPECT_FALSE(entry.GetExeFullPath(path));
  EXPECT_EQ(L"keep", path);
}

}  // namespace
