// Common.dll's exports as its callers find them by name: the programs'
// import tables (bound by name when a program loads) and GetProcAddress.
// On 32-bit x86 a __stdcall function is exported with its argument size
// ("@16"), and a caller that writes the name without it, or the library
// built with the suffix stripped, binds nothing; on x86-64 no name carries
// one.

#include <windows.h>

#include <sqlite3.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/foundation/zn_file_system_utils.h"
#include "common/foundation/zn_shared_library.h"
#include "common/foundation/zn_string_convert.h"
#include "testing/test_env.h"

namespace {

using ZnLib::ZNSharedLibrary;

// The window hook's C++ name spells out WPARAM and LPARAM, whose types
// differ between the targets.
#if defined(__i386__)
const char kCenterHook[] = "_ZN5ZnLib12ZNShellUtils15OFNCenterWindowEP6HWND__jjl";
#else
const char kCenterHook[] = "_ZN5ZnLib12ZNShellUtils15OFNCenterWindowEP6HWND__jyx";
#endif

HMODULE CommonModule() { return GetModuleHandleW(L"Common.dll"); }

std::wstring ModulePath(HMODULE module) {
  wchar_t path[MAX_PATH] = {};
  const DWORD length = GetModuleFileNameW(module, path, MAX_PATH);
  return length > 0 && length < MAX_PATH ? std::wstring(path, length) : std::wstring();
}

// What a module imports from one library, read from its import table.
struct Imports {
  bool found = false;  // the module names the library at all
  std::vector<std::string> names;
  int by_ordinal = 0;
};

// The image is mapped as the loader maps it (sections at their addresses)
// without running or binding anything, so the table is read at its RVAs.
// The image has this program's own bitness, so the thunks have its size.
::testing::AssertionResult ReadImports(const std::wstring& path, const char* library,
                                      Imports* out) {
  HMODULE mapped = LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  if (mapped == nullptr) {
    return ::testing::AssertionFailure() << "cannot map, error " << GetLastError();
  }
  // The handle of an image resource carries flag bits in its low bits.
  const BYTE* base = reinterpret_cast<const BYTE*>(reinterpret_cast<ULONG_PTR>(mapped) & ~ULONG_PTR{3});
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  ::testing::AssertionResult result = ::testing::AssertionSuccess();
  if (nt->OptionalHeader.Magic != IMAGE_NT_OPTIONAL_HDR_MAGIC) {
    result = ::testing::AssertionFailure() << "optional header magic " << std::hex
                                           << nt->OptionalHeader.Magic;
  } else {
    const IMAGE_DATA_DIRECTORY& directory =
        nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    const auto* descriptor =
        reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + directory.VirtualAddress);
    for (; directory.VirtualAddress != 0 && descriptor->Name != 0; ++descriptor) {
      if (_stricmp(reinterpret_cast<const char*>(base + descriptor->Name), library) != 0) continue;
      out->found = true;
      const DWORD lookup = descriptor->OriginalFirstThunk ? descriptor->OriginalFirstThunk
                                                          : descriptor->FirstThunk;
      for (const auto* thunk = reinterpret_cast<const IMAGE_THUNK_DATA*>(base + lookup);
           thunk->u1.AddressOfData != 0; ++thunk) {
        if (IMAGE_SNAP_BY_ORDINAL(thunk->u1.Ordinal)) {
          ++out->by_ordinal;
          continue;
        }
        const auto* by_name =
            reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + thunk->u1.AddressOfData);
        out->names.emplace_back(reinterpret_cast<const char*>(by_name->Name));
      }
    }
  }
  FreeLibrary(mapped);
  return result;
}

// Every module of the install that binds Common.dll finds each name it
// imports, in the form the library exports it; the guardian's program binds
// nothing of it, so that the library binds from the install's own folders
// once the program has put them in front of PATH.
TEST(ZNCommonExportsTest, EveryNameTheInstalledModulesImportIsExported) {
  ASSERT_NE(CommonModule(), nullptr);
  const struct {
    const wchar_t* path;  // below the install layout
    bool binds_common;
  } modules[] = {
      {L"\\stage\\bin\\QVTeacher.exe", true},
      {L"\\stage\\bin\\QVUpdate.exe", true},
      {L"\\stage\\bin\\Crashlet.exe", true},
      {L"\\stage\\bin\\QVTeacherProtectCore.dll", true},
      {L"\\stage\\QVTeacherProtect.exe", false},
  };
  std::set<std::string> stdcall_names;
  for (const auto& module : modules) {
    const std::wstring path = qvtest::BuildDir() + module.path;
    SCOPED_TRACE(std::string(path.begin(), path.end()));
    Imports imports;
    ASSERT_TRUE(ReadImports(path, "Common.dll", &imports));
    ASSERT_EQ(imports.found, module.binds_common);
    if (!module.binds_common) continue;
    EXPECT_GT(imports.names.size(), 10u);
    EXPECT_EQ(imports.by_ordinal, 0) << "ordinals change with every export added";
    for (const std::string& name : imports.names) {
      EXPECT_NE(GetProcAddress(CommonModule(), name.c_str()), nullptr) << name;
      if (name.find('@') != std::string::npos) stdcall_names.insert(name);
    }
  }
#if !defined(__i386__)
  EXPECT_TRUE(stdcall_names.empty()) << *stdcall_names.begin();
#endif
  // This program imports the data exports used below through slots of its
  // own import table: the same names.
  Imports own;
  ASSERT_TRUE(ReadImports(ModulePath(nullptr), "Common.dll", &own));
  for (const std::string& name : own.names) {
    EXPECT_NE(GetProcAddress(CommonModule(), name.c_str()), nullptr) << name;
  }
}

// Names as a caller writes them: plain C names, C++ names, the __stdcall
// members with their argument size on 32-bit x86 only, and exported data,
// whose address by name is the one this program's import slot holds.
TEST(ZNCommonExportsTest, NamesAsCallersWriteThem) {
#if defined(__i386__)
  const bool decorated = true;
#else
  const bool decorated = false;
#endif
  const struct {
    const char* name;
    const char* stdcall_suffix;  // on 32-bit x86; null for other conventions
  } cases[] = {
      {"sqlite3_libversion_number", nullptr},
      {"sqlite3_open_v2", nullptr},
      {"_ZN5ZnLib15ZNStringConvert17s_defaultCodePageE", nullptr},
      {"_ZNK5ZnLib15ZNSharedLibrary16GetSharedLibProcEPKc", nullptr},
      {"_ZN5ZnLib8ZNThread10ThreadProcEPv", "@4"},
      {kCenterHook, "@16"},
      {"_ZN5ZnLib18ZNProcessEventSink6AddRefEv", "@4"},
      {"_ZN5ZnLib18ZNProcessEventSink14QueryInterfaceERK5_GUIDPPv", "@12"},
  };
  ZNSharedLibrary library;
  ASSERT_TRUE(library.LoadSharedLib(ModulePath(CommonModule())));
  ASSERT_EQ(library.GetHandle(), CommonModule());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string plain = c.name;
    const std::string suffixed = plain + (c.stdcall_suffix ? c.stdcall_suffix : "");
    const std::string exported = decorated ? suffixed : plain;
    const FARPROC found = GetProcAddress(CommonModule(), exported.c_str());
    EXPECT_NE(found, nullptr) << exported;
    EXPECT_EQ(library.GetSharedLibProc(exported.c_str()), found);
    if (c.stdcall_suffix != nullptr) {
      const std::string other = decorated ? plain : suffixed;
      EXPECT_EQ(GetProcAddress(CommonModule(), other.c_str()), nullptr) << other;
    }
  }

  // Called through what the names give: a convention that differs from the
  // declared one unbalances the stack on 32-bit x86.
  auto version = reinterpret_cast<int (*)()>(
      reinterpret_cast<void*>(GetProcAddress(CommonModule(), "sqlite3_libversion_number")));
  ASSERT_NE(version, nullptr);
  EXPECT_EQ(version(), SQLITE_VERSION_NUMBER);
  const std::string hook = std::string(kCenterHook) + (decorated ? "@16" : "");
  auto center = reinterpret_cast<UINT_PTR(CALLBACK*)(HWND, UINT, WPARAM, LPARAM)>(
      reinterpret_cast<void*>(GetProcAddress(CommonModule(), hook.c_str())));
  ASSERT_NE(center, nullptr);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(center(nullptr, WM_NULL, 0, 0), 0u);
  EXPECT_EQ(reinterpret_cast<void*>(GetProcAddress(
                CommonModule(), "_ZN5ZnLib15ZNStringConvert17s_defaultCodePageE")),
            &ZnLib::ZNStringConvert::s_defaultCodePage);
  EXPECT_EQ(reinterpret_cast<void*>(GetProcAddress(
                CommonModule(), "_ZN5ZnLib17ZNFileSystemUtils12s_tempFolderB5cxx11E")),
            &ZnLib::ZNFileSystemUtils::s_tempFolder);
}

// The hooking layer Common carries, by the names its callers write: plain
// names everywhere (GetProcAddress callers) and, on 32-bit x86, also the
// stdcall names that import libraries bind, each to the same function.
TEST(ZNCommonExportsTest, TheHookingFunctionsByPlainAndStdcallNames) {
  const struct {
    const char* name;
    const char* stdcall_suffix;
  } cases[] = {
      {"DetourTransactionBegin", "@0"}, {"DetourTransactionAbort", "@0"},
      {"DetourTransactionCommit", "@0"}, {"DetourUpdateThread", "@4"},
      {"DetourAttach", "@8"},           {"DetourDetach", "@8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const FARPROC plain = GetProcAddress(CommonModule(), c.name);
    EXPECT_NE(plain, nullptr);
#if defined(__i386__)
    const std::string decorated = std::string(c.name) + c.stdcall_suffix;
    EXPECT_EQ(GetProcAddress(CommonModule(), decorated.c_str()), plain) << decorated;
#endif
  }
  // Called by the plain name: an empty transaction begins and is abandoned.
  auto begin = reinterpret_cast<LONG(WINAPI*)()>(
      reinterpret_cast<void*>(GetProcAddress(CommonModule(), "DetourTransactionBegin")));
  auto abort = reinterpret_cast<LONG(WINAPI*)()>(
      reinterpret_cast<void*>(GetProcAddress(CommonModule(), "DetourTransactionAbort")));
  ASSERT_NE(begin, nullptr);
  ASSERT_NE(abort, nullptr);
  EXPECT_EQ(begin(), NO_ERROR);
  EXPECT_EQ(abort(), NO_ERROR);
}

}  // namespace
