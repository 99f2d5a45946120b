/*
 * Tests the dependency flag sets, version parsing and ordering, and the parts of ZNSoftwareDetect
 * that don't depend on what the machine has installed. Expected results come from fixed texts, a
 * fixture library whose version is known, files made in a temporary folder, and the native
 * architecture Windows reports. Flag sets are compared through Flags, which turns them into plain
 * lists.
 */
#include "common/system/zn_software_detect.h"

#include <windows.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/system/testdata/machine_key_override.h"
#include "common/system/zn_depend_soft_lib.h"
#include "common/system/zn_is_software_installed.h"
#include "common/system/zn_soft_version.h"
#include "common/system/zn_wow_fs_redirection_helper.h"
#include "testing/scoped_temp_dir.h"
#include "testing/test_env.h"

namespace {

using ZnLib::ZNDependSoftLib;
using ZnLib::ZNIsSoftwareInstalled;
using ZnLib::ZNSoftVersion;
using ZnLib::ZNSoftwareDetect;

// Flags come out in ascending order, so expected lists must be written that way. The range runs to
// 32 to take in the first flag of the second word; higher flags would go unseen, which is why
// TextForms looks at that word directly.
std::vector<unsigned> Flags(const ZNDependSoftLib::ZNLibs& libs) {
  std::vector<unsigned> flags;
  for (unsigned flag = 0; flag <= 32; ++flag) {
    if (libs.Has(flag)) flags.push_back(flag);
  }
  return flags;
}

TEST(ZNDependSoftLibTest, TextForms) {
  // In the new form "A1,3,1F" reads as 1, 3 and 31, less one each: 0, 2 and 30. In "Ab,B" both
  // letters mean 11, so flag 10 is set once. In the old form 3 has bits 0 and 1, which map to
  // flags 0 and 2. Bit 4 maps to nothing, so 16 gives an empty set and the twelve bits of 4095
  // give eleven flags.
  const struct {
    const wchar_t* text;
    std::vector<unsigned> flags;
  } cases[] = {
      // New form: hexadecimal flag numbers plus one; 0 and 32 on set nothing.
      {L"A1,3,1F", {0, 2, 30}},
      {L"A20", {}},
      {L"A", {}},
      {L"Ab,B", {10}},
      {L"A0,zz,1", {0}},
      // Old form: a decimal number whose bits map to fixed flags.
      {L"3", {0, 2}},
      {L"16", {}},
      {L"2048", {23}},
      {L"4095", {0, 2, 3, 4, 5, 6, 7, 10, 13, 22, 23}},
      {L"", {}},
      // Any other first character: nothing.
      {L"B1", {}},
      {L"a1", {}},
  };
  for (const auto& c : cases) {
    const ZNDependSoftLib libs(c.text);
    EXPECT_EQ(c.flags, Flags(libs.GetLibs())) << std::string(c.text, c.text + wcslen(c.text));
    EXPECT_EQ(0u, libs.GetLibs().words[1]);
  }
}

// Flag 32 is the lowest bit of the second word, so only32 shows that the conversion to bool and
// both operators take in that word and not just the first.
TEST(ZNDependSoftLibTest, SetOperations) {
  ZNDependSoftLib::ZNLibs only32;
  only32.Set(32);
  EXPECT_TRUE(static_cast<bool>(only32));
  EXPECT_EQ(1u, only32.words[1]);
  EXPECT_FALSE(static_cast<bool>(ZNDependSoftLib::ZNLibs()));
  const ZNDependSoftLib::ZNLibs a = ZNDependSoftLib(L"A1,2,3").GetLibs();
  const ZNDependSoftLib::ZNLibs b = ZNDependSoftLib(L"A2,3,4").GetLibs();
  EXPECT_EQ((std::vector<unsigned>{1, 2}), Flags(a & b));
  EXPECT_EQ((std::vector<unsigned>{0, 1, 2, 3}), Flags(a | b));
  EXPECT_EQ((std::vector<unsigned>{0, 32}), Flags(ZNDependSoftLib(L"A1").GetLibs() | only32));
  EXPECT_FALSE(static_cast<bool>(a & only32));
}

TEST(ZNSoftVersionTest, OrderAndParsing) {
  // The third part decides, 3 against 4, although the fourth parts would order the two the other
  // way.
  EXPECT_TRUE(ZNSoftVersion(1, 2, 3, 4) < ZNSoftVersion(1, 2, 4, 0));
  EXPECT_FALSE(ZNSoftVersion(1, 2, 4, 0) < ZNSoftVersion(1, 2, 3, 4));
  // Parts are signed, so -1 sorts below 0; an unsigned comparison would make it the largest value.
  EXPECT_TRUE(ZNSoftVersion(-1, 0, 0, 0) < ZNSoftVersion(0, 0, 0, 0));
  EXPECT_FALSE(ZNSoftVersion(2, 0, 0, 0) < ZNSoftVersion(2, 0, 0, 0));
  const struct {
    const wchar_t* text;
    ZNSoftVersion expected;
  } cases[] = {
      // Parts the text lacks keep their values.
      {L"8.0", {8, 0, 3, 4}},
      {L"11.0.9600.18376", {11, 0, 9600, 18376}},
      {L"1.2.3.4.5", {1, 2, 3, 4}},
      {L"-7", {-7, 2, 3, 4}},
      {L"x.5", {0, 5, 3, 4}},
      // Only the low 32 bits of a part count.
      {L"4294967297", {1, 2, 3, 4}},
      {L"", {1, 2, 3, 4}},
  };
  // FormatVersion changes the object and also returns the result, so both are checked. 4294967297
  // is 2 to the 32nd plus 1, which leaves 1 in the low 32 bits.
  for (const auto& c : cases) {
    ZNSoftVersion version(1, 2, 3, 4);
    const ZNSoftVersion copy = version.FormatVersion(c.text);
    EXPECT_EQ(c.expected, version) << std::string(c.text, c.text + wcslen(c.text));
    EXPECT_EQ(c.expected, copy);
  }
  ZNSoftVersion untouched(1, 2, 3, 4);
  EXPECT_FALSE(ZNSoftVersion::Parse(L"", untouched));
}

bool AlwaysInstalled() { return true; }

// A default-constructed check has no function to call and must answer false. The values are read
// from a copy, to show that copying keeps the check and the flags; "A5" sets flag 4.
TEST(ZNSoftwareDetectTest, RecordAndCheck) {
  EXPECT_FALSE(ZNIsSoftwareInstalled()());
  EXPECT_TRUE(ZNIsSoftwareInstalled(&AlwaysInstalled)());
  const ZNSoftwareDetect record(ZNDependSoftLib(L"A5").GetLibs(), 7, 9, L"Thing", &AlwaysInstalled);
  const ZNSoftwareDetect copy = record;
  EXPECT_EQ(7u, copy.GetFirstValue());
  EXPECT_EQ(9u, copy.GetSecondValue());
  EXPECT_EQ(L"Thing", copy.GetName());
  EXPECT_TRUE(copy.IsInstalled());
  EXPECT_TRUE(copy.GetLibs().Has(4));
  EXPECT_FALSE(ZNSoftwareDetect().IsInstalled());
}

TEST(ZNSoftwareDetectTest, CheckVersion) {
  const std::wstring fixture = qvtest::TestProgramFolder() + L"zn_soft_v10_0_40219_325.dll";
  EXPECT_TRUE(ZNSoftwareDetect::CheckVersion(fixture, L"10.0.40219.325"));
  EXPECT_TRUE(ZNSoftwareDetect::CheckVersion(fixture, L"10.0.30319.1"));
  EXPECT_FALSE(ZNSoftwareDetect::CheckVersion(fixture, L"10.0.40219.326"));
  qvtest::ScopedTempDir folder;
  const std::wstring plain = folder.Join(L"plain.dll");
  // This must succeed for the next check to mean anything: if the file weren't there, that check
  // would also get false, but for the wrong reason. With the file present, it shows that an
  // unreadable version is not taken as 0.0.0.0.
  ASSERT_TRUE(qvtest::WriteFileBytes(plain, "no version resource"));
  EXPECT_FALSE(ZNSoftwareDetect::CheckVersion(plain, L"0.0.0.0"));
  EXPECT_FALSE(ZNSoftwareDetect::CheckVersion(folder.Join(L"missing.dll"), L"0"));
}

// A process is WOW64 when it is 32-bit on a 64-bit system, as the native
// system information tells; the helper then turns redirection off for its
// scope and the system folder's own files are still found.
TEST(ZNSoftwareDetectTest, Wow64) {
  // GetSystemInfo would describe the emulated x86 processor to a 32-bit process; the native call
  // gives the real one in either build.
  SYSTEM_INFO native = {};
  GetNativeSystemInfo(&native);
  const bool nativeIs64 = native.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_AMD64 ||
                          native.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_IA64 ||
                          native.wProcessorArchitecture == 12;  // ARM64
  EXPECT_EQ(sizeof(void*) == 4 && nativeIs64, ZNSoftwareDetect::IsWow64());
  EXPECT_EQ(nativeIs64, ZNSoftwareDetect::Is64BitSystem());
  ZnLib::ZNWowFsRedirectionHelper redirection;
  wchar_t system[MAX_PATH] = {0};
  GetSystemDirectoryW(system, MAX_PATH);
  EXPECT_NE(INVALID_FILE_ATTRIBUTES, GetFileAttributesW((std::wstring(system) + L"\\kernel32.dll").c_str()));
}

}  // namespace
