#include "common/foundation/zn_shared_library.h"

#include <windows.h>

#include <cwchar>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

using ZnLib::ZNSharedLibrary;

// System DLLs that nothing in the test program loads by itself, so whether
// they are loaded tells whether the object released them.
const wchar_t kFirstDll[] = L"msimg32.dll";
const wchar_t kSecondDll[] = L"wtsapi32.dll";

bool EndsWithNoCase(const std::wstring& text, const std::wstring& suffix) {
  return text.size() >= suffix.size() &&
         _wcsicmp(text.c_str() + text.size() - suffix.size(), suffix.c_str()) == 0;
}

TEST(ZNSharedLibraryTest, LoadReplaceAndUnload) {
  ASSERT_EQ(nullptr, GetModuleHandleW(kFirstDll));
  ASSERT_EQ(nullptr, GetModuleHandleW(kSecondDll));
  {
    ZNSharedLibrary library;
    EXPECT_FALSE(library.IsLoaded());
    EXPECT_EQ(nullptr, library.GetHandle());
    EXPECT_FALSE(library.UnloadSharedLib());

    ASSERT_TRUE(library.LoadSharedLib(kFirstDll));
    EXPECT_TRUE(library.IsLoaded());
    EXPECT_EQ(GetModuleHandleW(kFirstDll), library.GetHandle());

    // A failed load keeps the module held before.
    EXPECT_FALSE(library.LoadSharedLib(L"no_such_library_qv.dll"));
    EXPECT_TRUE(library.IsLoaded());
    EXPECT_EQ(GetModuleHandleW(kFirstDll), library.GetHandle());

    // A new load releases the old module.
    ASSERT_TRUE(library.LoadSharedLib(kSecondDll));
    EXPECT_EQ(nullptr, GetModuleHandleW(kFirstDll));
    EXPECT_EQ(GetModuleHandleW(kSecondDll), library.GetHandle());

    EXPECT_TRUE(library.UnloadSharedLib());
    EXPECT_FALSE(library.UnloadSharedLib());
    EXPECT_EQ(nullptr, GetModuleHandleW(kSecondDll));

    ASSERT_TRUE(library.LoadSharedLibEx(kFirstDll, 0));
    EXPECT_NE(nullptr, GetModuleHandleW(kFirstDll));
  }
  // The destructor released it.
  EXPECT_EQ(nullptr, GetModuleHandleW(kFirstDll));

  ZNSharedLibrary missing;
  EXPECT_FALSE(missing.LoadSharedLibEx(L"no_such_library_qv.dll", 0));
  EXPECT_FALSE(missing.IsLoaded());
}

TEST(ZNSharedLibraryTest, FindsFunctionsByName) {
  ZNSharedLibrary library;
  EXPECT_EQ(nullptr, library.GetSharedLibProc("GetTickCount"));
  ASSERT_TRUE(library.LoadSharedLib(L"kernel32.dll"));
  EXPECT_EQ(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetTickCount"),
            library.GetSharedLibProc("GetTickCount"));
  EXPECT_EQ(nullptr, library.GetSharedLibProc("NoSuchFunctionQv"));
  EXPECT_EQ(nullptr, library.GetSharedLibProc(nullptr));
}

TEST(ZNSharedLibraryTest, ModuleFullNames) {
  const std::wstring program = ZNSharedLibrary::GetModuleFullName(nullptr);
  EXPECT_TRUE(EndsWithNoCase(program, L"\\common_foundation_tests.exe")) << program;
  wchar_t expected[MAX_PATH];
  GetModuleFileNameW(nullptr, expected, MAX_PATH);
  EXPECT_EQ(expected, program);

  const std::wstring common = ZNSharedLibrary::GetModuleFullName(GetModuleHandleW(L"Common.dll"));
  EXPECT_TRUE(EndsWithNoCase(common, L"\\Common.dll")) << common;
}

// Answers as XP, and Vista and 7 without the loader update, do: the search
// flags are an invalid parameter. Records what was asked.
std::wstring g_lastName;
DWORD g_lastFlags = 0;
HMODULE WINAPI LoadAsAnOlderSystem(LPCWSTR name, HANDLE file, DWORD flags) {
  g_lastName = name;
  g_lastFlags = flags;
  if (flags & 0x00001F00) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return LoadLibraryExW(name, file, flags);
}

TEST(ZNSharedLibraryTest, SearchFlagsAnOlderSystemRefusesLoadFromTheSystemFolder) {
  wchar_t system[MAX_PATH] = {0};
  ASSERT_NE(0u, GetSystemDirectoryW(system, MAX_PATH));
  ZNSharedLibrary::SetLoadFunctionForTesting(&LoadAsAnOlderSystem);
  ZNSharedLibrary library;
  const bool loaded = library.LoadSharedLibEx(kFirstDll, LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
  const std::wstring asked = g_lastName;
  const DWORD askedFlags = g_lastFlags;
  ZNSharedLibrary missing;
  const bool loadedMissing = missing.LoadSharedLibEx(L"qv_no_such_library.dll", LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
  const DWORD missingError = GetLastError();
  ZNSharedLibrary::SetLoadFunctionForTesting(nullptr);

  ASSERT_TRUE(loaded);
  EXPECT_EQ(0, _wcsicmp(asked.c_str(), (std::wstring(system) + L"\\" + kFirstDll).c_str())) << asked;
  EXPECT_EQ(static_cast<DWORD>(LOAD_WITH_ALTERED_SEARCH_PATH), askedFlags);
  EXPECT_NE(nullptr, library.GetSharedLibProc("GradientFill"));
  EXPECT_FALSE(loadedMissing);
  EXPECT_NE(static_cast<DWORD>(ERROR_INVALID_PARAMETER), missingError) << "the fallback's own error stands";
}

}  // namespace

namespace {

std::vector<std::pair<std::wstring, DWORD>> g_asked;
HMODULE WINAPI RecordAsAnOlderSystem(LPCWSTR name, HANDLE file, DWORD flags) {
  g_asked.emplace_back(name, flags);
  return LoadAsAnOlderSystem(name, file, flags);
}

// A name that is neither bare nor a full path would be looked for from the
// current folder once the flags are dropped: the fallback must not try it.
TEST(ZNSharedLibraryTest, SearchFlagsAnOlderSystemNeverTriesAPathRelativeToTheCurrentFolder) {
  const wchar_t* const cases[] = {L"qv_sub\\msimg32.dll", L".\\msimg32.dll", L"../msimg32.dll",
                                  L"C:msimg32.dll", L"\\msimg32.dll", L""};
  ZNSharedLibrary::SetLoadFunctionForTesting(&RecordAsAnOlderSystem);
  for (const wchar_t* name : cases) {
    g_asked.clear();
    ZNSharedLibrary library;
    const bool loaded = library.LoadSharedLibEx(name, LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
    EXPECT_FALSE(loaded) << "name \"" << std::string(name, name + wcslen(name)) << "\"";
    for (const auto& asked : g_asked) {
      EXPECT_NE(0u, asked.second & 0x00001F00)
          << "tried without the search flags: \""
          << std::string(asked.first.begin(), asked.first.end()) << "\"";
    }
  }
  // A full path stays loadable: nothing but the given file is looked for,
  // and its own imports beside it first, as the search flags would have it.
  wchar_t system[MAX_PATH] = {0};
  ASSERT_NE(0u, GetSystemDirectoryW(system, MAX_PATH));
  g_asked.clear();
  ZNSharedLibrary full;
  const bool loadedFull =
      full.LoadSharedLibEx(std::wstring(system) + L"\\" + kFirstDll, LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
  ZNSharedLibrary::SetLoadFunctionForTesting(nullptr);
  EXPECT_TRUE(loadedFull);
  ASSERT_FALSE(g_asked.empty());
  EXPECT_EQ(static_cast<DWORD>(LOAD_WITH_ALTERED_SEARCH_PATH), g_asked.back().second)
      << "the fallback for a full path looks for its imports beside the program";
}

}  // namespace
