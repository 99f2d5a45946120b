/*
 * Checks runtime detection against made-up machines. Most tests build a Windows folder in a
 * temporary directory, point ZNSoftwareDetect at it through a seam object and compare its answers
 * with what was laid out. The last test swaps the installer library for a name that can't be
 * loaded and drives ZNVCRedistDetect through uninstall keys. The seams change state shared by the
 * whole process and put it back in their destructors, so each must live as long as the checks that
 * need it.
 */
#include "common/system/zn_vc_redist_detect.h"

#include <windows.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/system/testdata/machine_key_override.h"
#include "common/system/zn_software_detect.h"
#include "testing/scoped_temp_dir.h"
#include "testing/test_env.h"

namespace {

using ZnLib::ZNSoftwareDetect;
using ZnLib::ZNVCRedistDetect;

// Wine has msvcr100.dll but neither mfc100.dll nor mfc110.dll.
TEST(ZNVCRedistDetectTest, RuntimeFilesOfThisPrefix) {
  EXPECT_FALSE(ZNSoftwareDetect::IsInstalled_VC2010());
  EXPECT_FALSE(ZNSoftwareDetect::IsInstalled_VC2010_X64());
  EXPECT_FALSE(ZNSoftwareDetect::IsInstalled_VC2012());
  EXPECT_FALSE(ZNSoftwareDetect::IsInstalled_VC2012_X64());
  EXPECT_FALSE(ZNSoftwareDetect::IsInstalled_VC2005());
  EXPECT_FALSE(ZNSoftwareDetect::IsInstalled_VC2008_X64());
}

// The destructor clears the layout even when an ASSERT leaves the test early. Declare it after the
// ScopedTempDir it points to, so that it is destroyed first.
class LayoutSeam {
 public:
  LayoutSeam(const std::wstring& windows, const std::wstring& systemX86, unsigned major) {
    ZNSoftwareDetect::SetRuntimeLayoutForTesting(windows, systemX86, major);
  }
  ~LayoutSeam() { ZNSoftwareDetect::SetRuntimeLayoutForTesting(std::wstring(), std::wstring(), 0); }
};

// Creates the folders above a file, then the file itself. Only the final write is reported:
// CreateDirectoryW also fails for a folder that already exists, and a folder that is really
// missing makes the write fail.
bool Touch(const std::wstring& path) {
  const size_t slash = path.rfind(L'\\');
  std::wstring folder;
  // Starting at 3 skips the backslash of the drive root. For C:\\a\\b\\f.dll the backslashes found
  // are at 4 and 6, which creates C:\\a and then C:\\a\\b.
  for (size_t at = path.find(L'\\', 3); at != std::wstring::npos && at <= slash; at = path.find(L'\\', at + 1)) {
    CreateDirectoryW(path.substr(0, at).c_str(), nullptr);
  }
  // The content is plain text with no version resource, so such a file can only satisfy a check
  // for its presence.
  return qvtest::WriteFileBytes(path, "stand-in");
}

const wchar_t kCrt90None[] =
    L"\\WinSxS\\x86_microsoft.vc90.crt_1fc8b3b9a1e18e3b_9.0.30729.6161_none_50934f2ebcb7eb57";

// The 2008 x86 runtime laid out as Windows Vista and later keep it.
std::vector<std::wstring> Vc2008X86None() {
  const std::wstring atl =
      L"\\WinSxS\\x86_microsoft.vc90.atl_1fc8b3b9a1e18e3b_9.0.30729.6161_none_51cd0a7abbe4e19b";
  const std::wstring mfc =
      L"\\WinSxS\\x86_microsoft.vc90.mfc_1fc8b3b9a1e18e3b_9.0.30729.6161_none_4bf7e3e2bf9ada4c";
  // One ATL, three CRT and four MFC files. The paths begin with a backslash because the test
  // appends them directly to its Windows folder.
  return {atl + L"\\atl90.dll",  std::wstring(kCrt90None) + L"\\msvcm90.dll",
          std::wstring(kCrt90None) + L"\\msvcp90.dll", std::wstring(kCrt90None) + L"\\msvcr90.dll",
          mfc + L"\\mfc90.dll",  mfc + L"\\mfc90u.dll", mfc + L"\\mfcm90.dll", mfc + L"\\mfcm90u.dll"};
}

// The 2005 x64 runtime as Windows XP x64 keeps it.
std::vector<std::wstring> Vc2005X64Xp() {
  // These folder names carry "x-ww" where the newer layout has "none". The cases below use that
  // difference to tell which pattern a check looks for.
  const std::wstring atl = L"\\WinSxS\\amd64_Microsoft.VC80.ATL_1fc8b3b9a1e18e3b_8.0.50727.6195_x-ww_d6cffeda";
  const std::wstring crt = L"\\WinSxS\\amd64_Microsoft.VC80.CRT_1fc8b3b9a1e18e3b_8.0.50727.6195_x-ww_76301166";
  const std::wstring mfc = L"\\WinSxS\\amd64_Microsoft.VC80.MFC_1fc8b3b9a1e18e3b_8.0.50727.6195_x-ww_4716846b";
  return {atl + L"\\ATL80.dll",  crt + L"\\msvcm80.dll", crt + L"\\msvcp80.dll", crt + L"\\msvcr80.dll",
          mfc + L"\\mfc80.dll",  mfc + L"\\mfc80u.dll",  mfc + L"\\mfcm80.dll",  mfc + L"\\mfcm80u.dll"};
}

TEST(ZNVCRedistDetectTest, SideBySideFolders) {
  // The major number decides which folder pattern is expected: 5 goes with "x-ww", 6 and 10 with
  // "none". The rows that expect false have a complete set of files under the other pattern, one
  // file short, or for the other architecture.
  const struct {
    const char* label;
    std::vector<std::wstring> files;
    const wchar_t* missing;  // a file removed again, or null
    unsigned major;
    bool (*check)();
    bool installed;
  } cases[] = {
      {"2008 x86 on 6.1", Vc2008X86None(), nullptr, 6, &ZNSoftwareDetect::IsInstalled_VC2008, true},
      // Windows 8 and 10 are "none" systems too.
      {"2008 x86 on 10", Vc2008X86None(), nullptr, 10, &ZNSoftwareDetect::IsInstalled_VC2008, true},
      {"2008 x86 on XP looks for x-ww", Vc2008X86None(), nullptr, 5, &ZNSoftwareDetect::IsInstalled_VC2008,
       false},
      {"2008 x86 without msvcp90", Vc2008X86None(), L"msvcp90.dll", 6, &ZNSoftwareDetect::IsInstalled_VC2008,
       false},
      {"2005 x64 on XP x64", Vc2005X64Xp(), nullptr, 5, &ZNSoftwareDetect::IsInstalled_VC2005_X64, true},
      {"2005 x64 on 8 looks for none", Vc2005X64Xp(), nullptr, 6, &ZNSoftwareDetect::IsInstalled_VC2005_X64,
       false},
      {"2005 x86 is another runtime", Vc2005X64Xp(), nullptr, 5, &ZNSoftwareDetect::IsInstalled_VC2005, false},
  };
  for (const auto& c : cases) {
    // A new folder for each case, so no file of an earlier case can satisfy a later one.
    qvtest::ScopedTempDir windows;
    for (const std::wstring& file : c.files) ASSERT_TRUE(Touch(windows.Path() + file)) << c.label;
    if (c.missing != nullptr) {
      for (const std::wstring& file : c.files) {
        // Compares the end of the path with the name, here the last 11 characters for msvcp90.dll.
        // The size test comes first because the subtraction is unsigned and would wrap for a
        // shorter path.
        if (file.size() > wcslen(c.missing) && file.compare(file.size() - wcslen(c.missing), std::wstring::npos, c.missing) == 0) {
          DeleteFileW((windows.Path() + file).c_str());
        }
      }
    }
    // The second folder is never created, so a true answer must come from the WinSxS tree.
    LayoutSeam seam(windows.Path(), windows.Join(L"none"), c.major);
    EXPECT_EQ(c.installed, c.check()) << c.label;
  }
}

// Makes the library see a 32-bit or a 64-bit Windows for one scope.
class SystemBitsSeam {
 public:
  explicit SystemBitsSeam(bool is64) { ZNSoftwareDetect::Set64BitSystemForTesting(is64 ? 1 : 0); }
  // Passes -1 to end the override, as 0 would go on forcing a 32-bit system.
  ~SystemBitsSeam() { ZNSoftwareDetect::Set64BitSystemForTesting(-1); }
};

TEST(ZNVCRedistDetectTest, SystemFolderFilesAndMfcVersion) {
  // A 64-bit layout (System32 and SysWOW64), whatever the prefix the tests
  // run in: a 32-bit one has no x64 runtime to find.
  SystemBitsSeam bits(true);
  const wchar_t* const k100[] = {L"atl100.dll", L"msvcp100.dll", L"msvcr100.dll", L"mfc100.dll",
                                 L"mfc100u.dll", L"mfcm100.dll", L"mfcm100u.dll"};
  // The first two rows have the same files and differ only in the version of mfc100.dll: build
  // 40219 is accepted and 30319 is not. The third has the right version but lacks another file.
  const struct {
    const char* label;
    const wchar_t* mfcFixture;  // the version of mfc100.dll
    const wchar_t* missing;
    bool installed;
  } cases[] = {
      {"whole", L"10_0_40219_325", nullptr, true},
      {"mfc100 too old", L"10_0_30319_1", nullptr, false},
      {"one file missing", L"10_0_40219_325", L"mfcm100u.dll", false},
  };
  for (const auto& c : cases) {
    qvtest::ScopedTempDir windows;
    const std::wstring system32 = windows.Join(L"system32");
    const std::wstring syswow = windows.Join(L"SysWOW64");
    // Both folders get the same files, so the x86 and x64 checks must agree in every case.
    for (const std::wstring& folder : {system32, syswow}) {
      ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr));
      for (const wchar_t* file : k100) {
        if (c.missing != nullptr && wcscmp(file, c.missing) == 0) continue;
        const std::wstring target = folder + L"\\" + file;
        // This file's version is examined, so it has to be a real DLL with a version resource. The
        // fixture lies in the test program's folder, for example zn_soft_v10_0_40219_325.dll.
        if (wcscmp(file, L"mfc100.dll") == 0) {
          const std::wstring from = qvtest::TestProgramFolder() + L"zn_soft_v" + c.mfcFixture + L".dll";
          ASSERT_TRUE(CopyFileW(from.c_str(), target.c_str(), FALSE));
        } else {
          ASSERT_TRUE(qvtest::WriteFileBytes(target, "stand-in"));
        }
      }
    }
    LayoutSeam seam(windows.Path(), syswow, 6);
    EXPECT_EQ(c.installed, ZNSoftwareDetect::IsInstalled_VC2010()) << c.label;
    EXPECT_EQ(c.installed, ZNSoftwareDetect::IsInstalled_VC2010_X64()) << c.label;
    // Only the 2010 files are there.
    EXPECT_FALSE(ZNSoftwareDetect::IsInstalled_VC2012()) << c.label;
  }
  // The x86 checks read the 32-bit system folder, the x64 checks System32.
  qvtest::ScopedTempDir windows;
  // No system32 is made this time, so only the check that reads SysWOW64 can succeed.
  const std::wstring syswow = windows.Join(L"SysWOW64");
  ASSERT_TRUE(CreateDirectoryW(syswow.c_str(), nullptr));
  for (const wchar_t* file : k100) {
    const std::wstring target = syswow + L"\\" + file;
    if (wcscmp(file, L"mfc100.dll") == 0) {
      ASSERT_TRUE(CopyFileW((qvtest::TestProgramFolder() + L"zn_soft_v10_0_40219_325.dll").c_str(),
                            target.c_str(), FALSE));
    } else {
      ASSERT_TRUE(qvtest::WriteFileBytes(target, "stand-in"));
    }
  }
  LayoutSeam seam(windows.Path(), syswow, 6);
  EXPECT_TRUE(ZNSoftwareDetect::IsInstalled_VC2010());
  // The 64-bit override is still in force here, so this is false because the files are absent and
  // not because the system counts as 32-bit.
  EXPECT_FALSE(ZNSoftwareDetect::IsInstalled_VC2010_X64());
}

// On 32-bit Windows System32 holds the x86 files and the 64-bit registry
// view is the 32-bit one: what the x64 checks would find there is the x86
// software, so they answer false.
TEST(ZNVCRedistDetectTest, X64ChecksAreFalseOn32BitWindows) {
  // Seven files each for 2010 and 2012, so that both x86 checks can succeed from this single
  // folder.
  const wchar_t* const runtimeFiles[] = {L"atl100.dll", L"msvcp100.dll", L"msvcr100.dll", L"mfc100.dll",
                                         L"mfc100u.dll", L"mfcm100.dll", L"mfcm100u.dll",
                                         L"atl110.dll", L"msvcp110.dll", L"msvcr110.dll", L"mfc110.dll",
                                         L"mfc110u.dll", L"mfcm110.dll", L"mfcm110u.dll"};
  qvtest::ScopedTempDir windows;
  const std::wstring system32 = windows.Join(L"system32");
  ASSERT_TRUE(CreateDirectoryW(system32.c_str(), nullptr));
  for (const wchar_t* file : runtimeFiles) {
    const std::wstring target = system32 + L"\\" + file;
    if (wcscmp(file, L"mfc100.dll") == 0 || wcscmp(file, L"mfc110.dll") == 0) {
      // Index 4 is the second digit of the number: '0' in mfc100.dll and '1' in mfc110.dll. Each
      // gets a fixture of its own major version.
      const wchar_t* fixture = file[4] == L'0' ? L"zn_soft_v10_0_40219_325.dll" : L"zn_soft_v11_0_51106_1.dll";
      ASSERT_TRUE(CopyFileW((qvtest::TestProgramFolder() + fixture).c_str(), target.c_str(), FALSE)) << fixture;
    } else {
      ASSERT_TRUE(qvtest::WriteFileBytes(target, "stand-in"));
    }
  }
  qvtest::MachineKeyOverride machine;
  // Must hold before the writes below, which are meant for the override and not for the machine's
  // own keys.
  ASSERT_TRUE(machine.Active());
  const std::wstring ndp = L"SOFTWARE\\Microsoft\\NET Framework Setup\\NDP\\";
  machine.WriteDword(ndp + L"v3.5", L"Install", 1);
  machine.WriteDword(ndp + L"v3.5", L"SP", 1);
  machine.WriteDword(ndp + L"v4\\Full", L"Install", 1);
  // The x86 folder is System32 itself, as on 32-bit Windows.
  LayoutSeam layout(windows.Path(), system32, 6);
  const struct {
    const char* label;
    bool (*check)();
  } x64Checks[] = {
      {"VC 2010 x64", &ZNSoftwareDetect::IsInstalled_VC2010_X64},
      {"VC 2012 x64", &ZNSoftwareDetect::IsInstalled_VC2012_X64},
      {"MSXML 3 x64", &ZNSoftwareDetect::IsInstalled_MSXML_3_0_X64},
      {"MSXML 6 x64", &ZNSoftwareDetect::IsInstalled_MSXML_6_0_X64},
      {".NET 3.5 SP1 x64", &ZNSoftwareDetect::IsInstalled_DOTNET_35_SP1_X64},
      {".NET 4.0 x64", &ZNSoftwareDetect::IsInstalled_DOTNET_40_X64},
  };
  // Files, keys and layout stay the same in both passes and only the reported bitness changes. The
  // x86 checks must therefore stay true while the x64 ones follow is64.
  for (bool is64 : {false, true}) {
    SystemBitsSeam bits(is64);
    // Confirms that the override took effect before the other answers are judged by it.
    EXPECT_EQ(is64, ZNSoftwareDetect::Is64BitSystem());
    EXPECT_TRUE(ZNSoftwareDetect::IsInstalled_VC2010());
    EXPECT_TRUE(ZNSoftwareDetect::IsInstalled_VC2012());
    EXPECT_TRUE(ZNSoftwareDetect::IsInstalled_DOTNET_40());
    for (const auto& c : x64Checks) {
      // On 64-bit Windows the same files and keys are the x64 ones.
      EXPECT_EQ(is64, c.check()) << c.label << (is64 ? " on 64-bit" : " on 32-bit");
    }
  }
}

#if defined(_WIN64)
// Detect asks for the codes of the process's own architecture, so each build needs codes from its
// own rows. The 2008 SP1 code is not the first in its row, here the second of three, so finding it
// proves that the search goes past the first code.
const wchar_t kVc2005Code[] = L"6E8E85E8-CE4B-4FF5-91F7-04999C9FAE6A";
const wchar_t kVc2008Sp1Code[] = L"4B6C7001-C7D6-3710-913E-5BC23FCE91E6";
#else
const wchar_t kVc2005Code[] = L"A49F249F-0C91-497F-86DF-B2585E8E76B7";
// The last of the four codes in the x86 service pack row.
const wchar_t kVc2008Sp1Code[] = L"9BE518E6-ECC6-35A9-88E4-87755C07200F";
#endif

// Its destructor passes an empty name, which restores msi.dll for later tests.
class MsiSeam {
 public:
  explicit MsiSeam(const wchar_t* name) { ZNVCRedistDetect::SetMsiLibraryForTesting(name); }
  ~MsiSeam() { ZNVCRedistDetect::SetMsiLibraryForTesting(std::wstring()); }
};

// Without msi.dll an uninstall key named by the product code answers.
TEST(ZNVCRedistDetectTest, UninstallKeyWithoutWindowsInstaller) {
  // A name that can't be loaded sends every CheckVC call to the uninstall key.
  MsiSeam noMsi(L"qv-no-such-msi.dll");
  qvtest::MachineKeyOverride machine;
  ASSERT_TRUE(machine.Active());
  const std::wstring uninstall = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";
  ZNVCRedistDetect detect;
  detect.Detect();
  // The baseline: with no product keys written yet, no bit may be set.
  EXPECT_EQ(0u, detect.GetVCRedistVersion());
  ASSERT_TRUE(machine.CreateKey(uninstall + L"{" + kVc2005Code + L"}"));
  // Without braces the key names no product.
  ASSERT_TRUE(machine.CreateKey(uninstall + L"F0C3E5D1-1ADE-321E-8167-68EF0DE699A5"));
  detect.Detect();
  // The key without braces bears the x86 code of 2010 SP1. If it counted, an x86 build would show
  // 0x20 here as well.
  EXPECT_EQ(0x1u, detect.GetVCRedistVersion());
  ASSERT_TRUE(machine.CreateKey(uninstall + L"{" + kVc2008Sp1Code + L"}"));
  detect.Detect();
  // The same object is used again, and the earlier key still counts beside the new one: 0x1 | 0x8
  // = 0x9.
  EXPECT_EQ(0x1u | 0x8u, detect.GetVCRedistVersion());
  // ZNSoftwareDetect has to give the same picture: true for the one service pack present, false
  // for the other two.
  EXPECT_TRUE(ZNSoftwareDetect::IsInstalled_VC2008_SP1());
  EXPECT_FALSE(ZNSoftwareDetect::IsInstalled_VC2005_SP1());
  EXPECT_FALSE(ZNSoftwareDetect::IsInstalled_VC2010_SP1());
}

}  // namespace
