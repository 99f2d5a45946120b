/*
 * Tests each detection route alone, the version flag and the parser of the long version text. The
 * provider and system file tests expect the answers of Wine's own libraries. The table of file
 * versions is tested with fixture DLLs copied into a temporary folder under system library names;
 * FileStepIn then runs a probe program on that folder, with Wine told to read the files
 * themselves, and the test compares the one line it prints.
 */
#include "common/system/zn_direct_x_detect.h"

#include <windows.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/system/testdata/machine_key_override.h"
#include "common/system/zn_software_detect.h"
#include "testing/bounded_process.h"
#include "testing/scoped_temp_dir.h"
#include "testing/starts_threads.h"
#include "testing/test_env.h"

namespace {

using ZnLib::ZNDirectXDetect;

QV_STARTS_THREADS("ZNDirectXDetectTest.DiagnosticProvider",
                  "the diagnostic provider works on COM's threads");
// Wine's diagnostic provider answers 9, 0 and "c", as its dxdiag /t writes.
TEST(ZNDirectXDetectTest, DiagnosticProvider) {
  uint32_t major = 0;
  // Starts at 7, so the 0 expected below shows that the provider's value was really stored.
  uint32_t minor = 7;
  wchar_t letter = 0;
  ASSERT_EQ(S_OK, ZNDirectXDetect::ViaDxDiagForTesting(major, minor, letter));
  EXPECT_EQ(9u, major);
  EXPECT_EQ(0u, minor);
  // This route passes the letter on in the provider's case. GetDXVersion lowers it, so the check
  // after Detect compares directly.
  EXPECT_EQ(L'c', towlower(letter));
  ZNDirectXDetect detect;
  detect.Detect();
  EXPECT_EQ(9u, detect.GetMajor());
  EXPECT_EQ(0u, detect.GetMinor());
  EXPECT_EQ(L'c', detect.GetLetter());
  EXPECT_EQ(2u, detect.GetDirectXVersion());
  EXPECT_TRUE(ZnLib::ZNSoftwareDetect::IsInstalled_DIRECTX());
}

TEST(ZNDirectXDetectTest, VersionFlag) {
  const struct {
    uint32_t major;
    uint32_t flag;
  } cases[] = {{0, 0}, {9, 2}, {10, 4}, {11, 8}, {12, 1}, {8, 1}};
  for (const auto& c : cases) {
    ZNDirectXDetect detect;
    // Sets the fields without detecting, so the result doesn't depend on the machine. Majors 12
    // and 8 both take the default branch.
    detect.SetVersionForTesting(c.major, 0, L' ');
    EXPECT_EQ(c.flag, detect.GetDirectXVersion()) << c.major;
  }
}

// The long text is read number by number, never copied into a buffer.
TEST(ZNDirectXDetectTest, LongVersionText) {
  const struct {
    std::wstring text;
    bool read;
    uint32_t major;
    uint32_t minor;
  } cases[] = {
      {L"DirectX 11.1", true, 11, 1},
      {L"DirectX 12.0 (Ultimate)", true, 12, 0},
      {L"DirectX 12", false, 0, 0},
      {L"Direct3D 11.1", false, 0, 0},
      {L"DirectX " + std::wstring(100000, L'9') + L".1", false, 0, 0},
      {L"DirectX 11." + std::wstring(100000, L'x'), false, 0, 0},
      {L"", false, 0, 0},
  };
  for (const auto& c : cases) {
    uint32_t major = 0;
    uint32_t minor = 0;
    // Prints the length and not the text, since two of the texts hold over 100000 characters.
    EXPECT_EQ(c.read, ZNDirectXDetect::ScanLongVersionForTesting(c.text, major, minor)) << c.text.size();
    EXPECT_EQ(c.major, major) << c.text.size();
    EXPECT_EQ(c.minor, minor) << c.text.size();
  }
}

// Wine's own system files: d3d9.dll ends the step at 9.0.
TEST(ZNDirectXDetectTest, SystemFiles) {
  uint32_t major = 0;
  uint32_t minor = 0;
  // Zero differs from the expected blank, so the check proves that the route wrote the letter.
  wchar_t letter = 0;
  ASSERT_EQ(S_OK, ZNDirectXDetect::ViaFileVersionsForTesting(major, minor, letter));
  EXPECT_EQ(9u, major);
  EXPECT_EQ(0u, minor);
  EXPECT_EQ(L' ', letter);
}

// The file step over `folder` in a child. Wine reads the version of its own
// built-in library for a system library's name in any folder unless told,
// per program, to take the files as they are.
std::string FileStepIn(const std::wstring& folder) {
  // The key carries the probe's program name, so the overrides don't reach this test process or
  // other programs.
  const std::wstring appDefaults = L"Software\\Wine\\AppDefaults\\zn_dx_file_probe.exe";
  HKEY overrides = nullptr;
  if (RegCreateKeyExW(HKEY_CURRENT_USER, (appDefaults + L"\\DllOverrides").c_str(), 0, nullptr, 0,
                      KEY_ALL_ACCESS, nullptr, &overrides, nullptr) != ERROR_SUCCESS) {
    return "no overrides";
  }
  for (const wchar_t* name : {L"ddraw", L"d3drg8x", L"dplayx", L"dinput", L"d3d8", L"dpnet", L"d3d9"}) {
    // 14 is the size in bytes of "native" with its end: 7 characters of 2 bytes.
    RegSetValueExW(overrides, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(L"native"), 14);
  }
  RegCloseKey(overrides);
  std::string output;
  const int code = qvtest::RunBoundedProcess(
      L"\"" + qvtest::TestProgramFolder() + L"zn_dx_file_probe.exe\" \"" + folder + L"\"", output);
  // Removed as soon as the probe has ended, whatever its exit code, so no setting outlives the
  // call.
  RegDeleteTreeW(HKEY_CURRENT_USER, appDefaults.c_str());
  while (!output.empty() && output.back() == '\n') output.pop_back();
  // A failed run returns a text that can't equal an expected line, so the exit code and output
  // show up in the test's message.
  return code == 0 ? output : "exit " + std::to_string(code) + ": " + output;
}

TEST(ZNDirectXDetectTest, FileRows) {
  struct File {
    const wchar_t* name;
    const wchar_t* fixture;  // null: a file without a version resource
  };
  const struct {
    const char* label;
    std::vector<File> files;
    uint32_t major;
    uint32_t minor;
    wchar_t letter;
  } cases[] = {
      {"nothing", {}, 0, 0, L' '},
      {"no version resource", {{L"ddraw.dll", nullptr}}, 0, 0, L' '},
      {"ddraw 7.0", {{L"ddraw.dll", L"4_7_0_700"}}, 7, 0, L' '},
      {"ddraw below 6.0", {{L"ddraw.dll", L"4_6_0_317"}}, 5, 0, L' '},
      {"6.1a", {{L"ddraw.dll", L"4_6_0_436"}, {L"dplayx.dll", L"4_6_3_518"}}, 6, 1, L'a'},
      // The second form of a row counts only for files whose first part is 5.
      {"8.0 from a 5.x ddraw", {{L"ddraw.dll", L"5_1_2258_400"}}, 8, 0, L' '},
      {"8.1a", {{L"ddraw.dll", L"4_7_0_700"}, {L"d3d8.dll", L"4_8_1_901"}}, 8, 1, L'a'},
      {"first part 6 fits neither form", {{L"ddraw.dll", L"4_7_0_700"}, {L"d3d8.dll", L"6_0_0_0"}}, 7, 0,
       L' '},
      {"8.1b", {{L"ddraw.dll", L"4_7_0_700"}, {L"mpg2splt.ax", L"6_3_1_885"}}, 8, 1, L'b'},
      {"3.0a", {{L"d3drg8x.dll", L"4_6_0_317"}}, 3, 0, L'a'},
      {"d3d9 ends it", {{L"d3d9.dll", L"4_6_0_317"}, {L"mpg2splt.ax", L"6_3_1_885"}}, 9, 0, L' '},
  };
  for (const auto& c : cases) {
    // A new folder for each case, so no DLL of an earlier case can satisfy a row.
    qvtest::ScopedTempDir folder;
    for (const File& file : c.files) {
      if (file.fixture == nullptr) {
        ASSERT_TRUE(qvtest::WriteFileBytes(folder.Join(file.name), "MZ, but no more"));
      } else {
        const std::wstring from = qvtest::TestProgramFolder() + L"zn_soft_v" + file.fixture + L".dll";
        ASSERT_TRUE(CopyFileW(from.c_str(), folder.Join(file.name).c_str(), FALSE));
      }
    }
    // The letter is compared as its character code: 7.0 without a letter is "7|0|32|ok", and 6.1a
    // is "6|1|97|ok".
    EXPECT_EQ(std::to_string(c.major) + "|" + std::to_string(c.minor) + "|" +
                  std::to_string(static_cast<unsigned>(c.letter)) + "|ok",
              FileStepIn(folder.Path()))
        << c.label;
  }
}

}  // namespace
