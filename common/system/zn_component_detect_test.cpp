// The component detectors against registry records the tests write: machine
// keys under a redirected HKEY_LOCAL_MACHINE, COM classes under the user's
// own classes.
#include <windows.h>

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/system/testdata/machine_key_override.h"
#include "common/system/zn_dot_net_detect.h"
#include "common/system/zn_dot_net_detect_x64.h"
#include "common/system/zn_flash_detect.h"
#include "common/system/zn_ie_detect.h"
#include "common/system/zn_java_detect.h"
#include "common/system/zn_open_al_detect.h"
#include "common/system/zn_physx_detect.h"
#include "common/system/zn_software_detect.h"
#include "common/system/zn_unity_player_detect.h"
#include "common/system/zn_xlive_detect.h"
#include "common/system/zn_xna_detect.h"
#include "testing/bounded_process.h"
#include "testing/scoped_reg_key.h"
#include "testing/scoped_temp_dir.h"
#include "testing/test_env.h"

namespace {

using namespace ZnLib;
using qvtest::MachineKeyOverride;

// Ends with a backslash, so a version such as v3.5 is appended directly.
const std::wstring kNdp = L"SOFTWARE\\Microsoft\\NET Framework Setup\\NDP\\";

// The name is appended without a separator, so this relies on TestProgramFolder() ending in one.
std::wstring Fixture(const wchar_t* name) { return qvtest::TestProgramFolder() + name; }

// Whether the prefix is a 64-bit Windows, asked as a test would.
bool SystemIs64Bit() {
  // A 64-bit build answers from its pointer size alone. A 32-bit build must ask whether it runs
  // under WOW64, and if that call fails the answer is false.
  BOOL wow64 = FALSE;
  return sizeof(void*) == 8 || (IsWow64Process(GetCurrentProcess(), &wow64) && wow64);
}

// Checks the version mask bit by bit, then changes two records and detects again. A service pack
// is part of what a bit means: 3.5 gives 0x80 with its SP1 and 0x40 without it, and 1.1 gives
// 0x800 only once SP is 1.
TEST(ZNComponentDetectTest, DotNetExactServicePacks) {
  MachineKeyOverride machine;
  ASSERT_TRUE(machine.Active());
  // For 1.0 the key's existence is enough: no value is written under it, yet IsInstalled_DOTNET_10
  // must be true. Its path also lies outside the NDP branch that the other versions share.
  ASSERT_TRUE(machine.CreateKey(L"SOFTWARE\\Microsoft\\NET Framework Setup\\Full\\v1.0.3705"));
  // 1.1 without its service pack counts for nothing.
  machine.WriteDword(kNdp + L"v1.1.4322", L"Install", 1);
  machine.WriteDword(kNdp + L"v2.0.50727", L"Install", 1);
  machine.WriteDword(kNdp + L"v2.0.50727", L"SP", 2);
  // An "Install" of another type, or with a zero low byte, is not installed.
  machine.WriteText(kNdp + L"v3.0", L"Install", L"1");
  // Only the low byte counts. 0x101 has low byte 1 and is installed, 0x301 in SP reads as service
  // pack 1, and the 0x100 written for v4\Client has low byte 0 and is not installed.
  machine.WriteDword(kNdp + L"v3.5", L"Install", 0x101);
  machine.WriteDword(kNdp + L"v3.5", L"SP", 0x301);
  machine.WriteDword(kNdp + L"v4\\Full", L"Install", 1);
  machine.WriteDword(kNdp + L"v4\\Client", L"Install", 0x100);

  ZNDotNetDetect detect;
  detect.Detect();
  EXPECT_EQ(0x400u | 0x4u | 0x80u | 0x100u, detect.GetDotNetVersion());
  // Reads the same records but leaves out 0x400, the bit for 1.0. Used directly it reports them
  // whatever the system's bitness, while the _X64 checks below also require a 64-bit Windows.
  ZNDotNetDetectX64 x64;
  x64.Detect();
  EXPECT_EQ(0x4u | 0x80u | 0x100u, x64.GetDotNetVersion());

  EXPECT_TRUE(ZNSoftwareDetect::IsInstalled_DOTNET_10());
  EXPECT_FALSE(ZNSoftwareDetect::IsInstalled_DOTNET_11_SP1());
  EXPECT_TRUE(ZNSoftwareDetect::IsInstalled_DOTNET_35_SP1());
  EXPECT_EQ(SystemIs64Bit(), ZNSoftwareDetect::IsInstalled_DOTNET_35_SP1_X64());
  EXPECT_TRUE(ZNSoftwareDetect::IsInstalled_DOTNET_40());
  EXPECT_EQ(SystemIs64Bit(), ZNSoftwareDetect::IsInstalled_DOTNET_40_X64());

  machine.WriteDword(kNdp + L"v1.1.4322", L"SP", 1);
  machine.WriteDword(kNdp + L"v3.5", L"SP", 0);
  // The same object detects a second time, so Detect() has to rebuild the mask. If it only added
  // bits, 0x80 from the first run would still be there beside 0x40.
  detect.Detect();
  EXPECT_EQ(0x800u | 0x400u | 0x4u | 0x40u | 0x100u, detect.GetDotNetVersion());
  EXPECT_TRUE(ZNSoftwareDetect::IsInstalled_DOTNET_11_SP1());
  EXPECT_FALSE(ZNSoftwareDetect::IsInstalled_DOTNET_35_SP1());
}

TEST(ZNComponentDetectTest, JavaRuntimeLibraryMustExist) {
  qvtest::ScopedTempDir home;
  const std::wstring library = home.Join(L"jvm.dll");
  // Plain text is enough for the "present" row to count as installed, so the library only has to
  // exist; it is not loaded as a DLL.
  ASSERT_TRUE(qvtest::WriteFileBytes(library, "stand-in"));
  const std::wstring root = L"SOFTWARE\\JavaSoft\\Java Runtime Environment";
  // Each row after the first spoils one condition: the library file, the home folder or the major
  // version. The version is expected in all rows, because it comes from CurrentVersion even when
  // the runtime does not count as installed.
  const struct {
    const char* label;
    const wchar_t* current;
    const wchar_t* home;
    std::wstring runtime;
    bool installed;
    ZNSoftVersion version;
  } cases[] = {
      {"present", L"1.8", L"C:\\Java", library, true, {1, 8, 0, 0}},
      {"library missing", L"1.8", L"C:\\Java", home.Join(L"gone.dll"), false, {1, 8, 0, 0}},
      {"no home", L"1.7", L"", library, false, {1, 7, 0, 0}},
      {"major 0", L"0.9", L"C:\\Java", library, false, {0, 9, 0, 0}},
  };
  for (const auto& c : cases) {
    // Created inside the loop so that an override ends with its row and the next row starts with a
    // new one.
    MachineKeyOverride machine;
    ASSERT_TRUE(machine.Active());
    machine.WriteText(root, L"CurrentVersion", c.current);
    // CurrentVersion names the subkey that holds the details: with "1.8" they are read from the
    // subkey 1.8 below the root.
    machine.WriteText(root + L"\\" + c.current, L"JavaHome", c.home);
    machine.WriteText(root + L"\\" + c.current, L"RuntimeLib", c.runtime);
    ZNJavaDetect detect;
    detect.Detect();
    EXPECT_EQ(c.installed, detect.IsInstalled()) << c.label;
    EXPECT_EQ(c.version, detect.GetVersion()) << c.label;
    EXPECT_EQ(c.installed, ZNSoftwareDetect::IsInstalled_JAVA()) << c.label;
  }
  // A runtime library value of another type is no library.
  MachineKeyOverride machine;
  machine.WriteText(root, L"CurrentVersion", L"1.8");
  machine.WriteText(root + L"\\1.8", L"JavaHome", L"C:\\Java");
  // Version and home are valid here, which leaves the REG_DWORD type as the only reason for the
  // detector to refuse.
  machine.WriteDword(root + L"\\1.8", L"RuntimeLib", 7);
  ZNJavaDetect hostile;
  hostile.Detect();
  EXPECT_FALSE(hostile.IsInstalled());
}

TEST(ZNComponentDetectTest, PhysXRegisteredVersion) {
  MachineKeyOverride machine;
  ASSERT_TRUE(machine.Active());
  machine.WriteDword(L"SOFTWARE\\AGEIA Technologies", L"PhysX Version", 2080814);
  ZNPhysXDetect detect;
  detect.Detect();
  EXPECT_EQ(ZNSoftVersion(2, 8, 8, 14), detect.GetVersion());
  // No PhysXLoader.dll here.
  EXPECT_FALSE(detect.IsInstalled());
  EXPECT_FALSE(ZNSoftwareDetect::IsInstalled_PHYSX());
  // The same digits stored as text must not be parsed. The version stays at its default instead of
  // becoming 2.8.8.14.
  machine.WriteText(L"SOFTWARE\\AGEIA Technologies", L"PhysX Version", L"2080814");
  ZNPhysXDetect hostile;
  hostile.Detect();
  EXPECT_EQ(ZNSoftVersion(), hostile.GetVersion());
}

// Five framework records, each with a different state of folder, library and version. An entry
// counts when its native library is there and a version can be had from either ProductVersion or
// the file itself.
TEST(ZNComponentDetectTest, XnaNeedsItsNativeLibrary) {
  qvtest::ScopedTempDir v40;
  qvtest::ScopedTempDir v31;
  qvtest::ScopedTempDir v30;
  qvtest::ScopedTempDir v20;
  ASSERT_TRUE(CopyFileW(Fixture(L"zn_soft_v4_7_0_700.dll").c_str(), v40.Join(L"XnaNative.dll").c_str(), FALSE));
  ASSERT_TRUE(CopyFileW(Fixture(L"zn_soft_v4_7_0_700.dll").c_str(), v30.Join(L"XnaNative.dll").c_str(), FALSE));
  // The 2.0 record looks for XnaNative2.dll, not XnaNative.dll. The file exists under the right
  // name, so only the lack of a version can rule this entry out.
  ASSERT_TRUE(qvtest::WriteFileBytes(v20.Join(L"XnaNative2.dll"), "no version resource"));
  const std::wstring xna = L"SOFTWARE\\Microsoft\\XNA\\Framework\\";
  MachineKeyOverride machine;
  ASSERT_TRUE(machine.Active());
  machine.WriteText(xna + L"v4.0", L"NativeLibraryPath", v40.Path());
  machine.WriteText(xna + L"v4.0", L"ProductVersion", L"4.0.20823.0");
  // 3.1's folder lacks the library.
  machine.WriteText(xna + L"v3.1", L"NativeLibraryPath", v31.Path());
  machine.WriteText(xna + L"v3.1", L"ProductVersion", L"3.1.10527.0");
  // 3.0: no product version, the file's version counts.
  machine.WriteText(xna + L"v3.0", L"NativeLibraryPath", v30.Path());
  // 2.0: neither a product version nor a readable file version.
  machine.WriteText(xna + L"v2.0", L"NativeLibraryPath", v20.Path());
  // 1.0: the path is not text.
  machine.WriteDword(xna + L"v1.0", L"NativeLibraryPath", 1);
  ZNXNADetect detect;
  detect.Detect();
  // Only the 4.0 and 3.0 records leave a bit; 3.1, 2.0 and 1.0 each fail for the reason given
  // beside them.
  EXPECT_EQ(16u | 4u, detect.GetXNAVersion());
  EXPECT_TRUE(ZNSoftwareDetect::IsInstalled_XNA_40());
  EXPECT_FALSE(ZNSoftwareDetect::IsInstalled_XNA_31());
}

TEST(ZNComponentDetectTest, InternetExplorerVersion) {
  {
    // Wine's own record.
    ZNIEDetect detect;
    detect.Detect();
    ASSERT_TRUE(detect.IsDetected());
    EXPECT_FALSE(detect.GetVersionName().empty());
    EXPECT_GT(detect.GetVersion().major, 0);
  }
  const std::wstring ie = L"SOFTWARE\\Microsoft\\Internet Explorer";
  // These two lengths lie on either side of the 64 KiB limit: 20000 characters take 40002 bytes
  // with the terminator and are accepted, 40000 take 80002 and are refused.
  const std::wstring huge(20000, L'9');
  const std::wstring tooLong(40000, L'9');
  const struct {
    const char* label;
    bool svcText;
    const wchar_t* version;
    bool detected;
    const wchar_t* name;
    ZNSoftVersion expected;
  } cases[] = {
      {"svcVersion first", true, L"8.0.6001.18702", true, L"11.0.9600.18376", {11, 0, 9600, 18376}},
      {"svcVersion not text", false, L"9.0.8112.16421", true, L"9.0.8112.16421", {9, 0, 8112, 16421}},
      {"neither", false, nullptr, false, L"", {}},
  };
  for (const auto& c : cases) {
    MachineKeyOverride machine;
    ASSERT_TRUE(machine.Active());
    if (c.svcText) {
      machine.WriteText(ie, L"svcVersion", L"11.0.9600.18376");
    } else {
      // A number in place of the text makes the detector pass over svcVersion and turn to Version.
      machine.WriteDword(ie, L"svcVersion", 11);
    }
    // A null entry leaves the Version value out altogether, which is how the "neither" row gets no
    // answer from either place.
    if (c.version != nullptr) machine.WriteText(ie, L"Version", c.version);
    ZNIEDetect detect;
    detect.Detect();
    EXPECT_EQ(c.detected, detect.IsDetected()) << c.label;
    EXPECT_EQ(c.name, detect.GetVersionName()) << c.label;
    EXPECT_EQ(c.expected, detect.GetVersion()) << c.label;
  }
  // An unterminated value, and one longer than any version, read safely.
  MachineKeyOverride machine;
  const wchar_t unterminated[] = {L'7', L'.', L'0'};
  // Stores exactly 6 bytes with no terminating zero, so the reader has to take the end of the text
  // from the stored size.
  machine.WriteRaw(ie, L"svcVersion", REG_SZ, unterminated, sizeof(unterminated));
  ZNIEDetect detect;
  detect.Detect();
  EXPECT_EQ(L"7.0", detect.GetVersionName());
  machine.WriteRaw(ie, L"svcVersion", REG_SZ, huge.c_str(), static_cast<DWORD>(huge.size() * 2 + 2));
  ZNIEDetect longer;
  longer.Detect();
  // Compared inside EXPECT_TRUE so that a failure prints the length rather than two strings of
  // 20000 characters.
  EXPECT_TRUE(huge == longer.GetVersionName()) << longer.GetVersionName().size();
  // Past 64 KiB a value is no version; "Version" answers instead.
  machine.WriteRaw(ie, L"svcVersion", REG_SZ, tooLong.c_str(), static_cast<DWORD>(tooLong.size() * 2 + 2));
  machine.WriteText(ie, L"Version", L"6.0");
  ZNIEDetect tooLongValue;
  tooLongValue.Detect();
  EXPECT_EQ(L"6.0", tooLongValue.GetVersionName());
}

// COM classes registered for the test and removed again. Wine's COM looks up
// programmatic identifiers among the machine's classes only (the user's
// Software\Classes is not merged in), so they go there.
class RegisteredClasses {
 public:
  // Runs on leaving the scope, also when an ASSERT returns early, so that no class registration
  // stays behind for later tests.
  ~RegisteredClasses() {
    for (const std::wstring& key : keys_) RegDeleteTreeW(HKEY_CLASSES_ROOT, key.c_str());
  }
  // Links the two names both ways: the programmatic identifier's CLSID key gives the class, and
  // the class's ProgID key leads back. An empty server leaves InprocServer32 out, which makes a
  // class that is registered but has no file.
  void Register(const std::wstring& progId, const std::wstring& clsid, const std::wstring& server) {
    const std::wstring classes;
    SetDefault(classes + progId + L"\\CLSID", clsid);
    // Recording the parent key is enough, since the destructor deletes whole trees and takes the
    // CLSID subkey with it.
    keys_.push_back(classes + progId);
    SetDefault(classes + L"CLSID\\" + clsid + L"\\ProgID", progId);
    if (!server.empty()) SetDefault(classes + L"CLSID\\" + clsid + L"\\InprocServer32", server);
    keys_.push_back(classes + L"CLSID\\" + clsid);
  }

 private:
  // Creates the path with its missing parents and writes the key's default value. Failure is
  // silent here and shows up only in the expectations of the test that registered the class.
  static void SetDefault(const std::wstring& path, const std::wstring& value) {
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                        nullptr) != ERROR_SUCCESS) {
      return;
    }
    // The null name selects the default value, and the size is in bytes including the terminator:
    // a class identifier of 38 characters is stored as 78 bytes.
    RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                   static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(key);
  }
  std::vector<std::wstring> keys_;
};

const wchar_t kFlashClass[] = L"{D27CDB6E-AE6D-11cf-96B8-444553540000}";
const wchar_t kUnityClass[] = L"{444785F1-DE89-4295-863A-D46C3A781394}";

// Goes through the sources of the Flash version in turn: no class, a class without a file, the
// control's file, and last an uninstall record that overrides the file. Unity Player is checked
// without a class and with a file.
TEST(ZNComponentDetectTest, FlashAndUnityPlayer) {
  {
    ZNFlashDetect flash;
    flash.Detect();
    EXPECT_FALSE(flash.IsInstalled());
    EXPECT_FALSE(ZNSoftwareDetect::IsInstalled_FLASH());
    ZNUnityPlayerDetect unity;
    unity.Detect();
    EXPECT_FALSE(unity.IsInstalled());
  }
  {
    // Registered, but neither the uninstall record nor the control's file.
    RegisteredClasses classes;
    classes.Register(L"ShockwaveFlash.ShockwaveFlash", kFlashClass, L"");
    // Hides the machine's real uninstall records, so that nothing but the class registration
    // speaks for Flash.
    MachineKeyOverride machine;
    ZNFlashDetect flash;
    flash.Detect();
    EXPECT_TRUE(flash.IsInstalled());
    EXPECT_EQ(L"", flash.GetVersionName());
    EXPECT_EQ(ZNSoftVersion(), flash.GetVersion());
  }
  {
    // The control's file gives the version.
    RegisteredClasses classes;
    classes.Register(L"ShockwaveFlash.ShockwaveFlash", kFlashClass, Fixture(L"zn_soft_v11_0_51106_1.dll"));
    classes.Register(L"UnityWebPlayer.UnityWebPlayer", kUnityClass, Fixture(L"zn_soft_v4_7_0_700.dll"));
    ZNFlashDetect flash;
    flash.Detect();
    EXPECT_TRUE(flash.IsInstalled());
    // The name is made from the file's major version, 11 here; Unity's name below gets its 4 the
    // same way.
    EXPECT_EQ(L"Adobe Flash Player 11 ActiveX", flash.GetVersionName());
    EXPECT_EQ(ZNSoftVersion(11, 0, 51106, 1), flash.GetVersion());
    EXPECT_TRUE(ZNSoftwareDetect::IsInstalled_FLASH());
    ZNUnityPlayerDetect unity;
    unity.Detect();
    EXPECT_TRUE(unity.IsInstalled());
    EXPECT_EQ(L"Unity Player 4", unity.GetVersionName());
    EXPECT_EQ(ZNSoftVersion(4, 7, 0, 700), unity.GetVersion());
    // The uninstall record comes first when it is whole.
    MachineKeyOverride machine;
    const std::wstring uninstall =
        L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Adobe Flash Player ActiveX";
    machine.WriteText(uninstall, L"DisplayVersion", L"32.0.0.465");
    machine.WriteText(uninstall, L"DisplayName", L"Adobe Flash Player 32 ActiveX");
    // The classes are still registered with the version 11 file, so getting 32 proves that the
    // record is preferred.
    ZNFlashDetect recorded;
    recorded.Detect();
    EXPECT_EQ(L"Adobe Flash Player 32 ActiveX", recorded.GetVersionName());
    EXPECT_EQ(ZNSoftVersion(32, 0, 0, 465), recorded.GetVersion());
  }
}

TEST(ZNComponentDetectTest, MsxmlAsWineProvidesIt) {
  // These answers come from the libraries of the Wine prefix itself; the test writes no records
  // for them.
  EXPECT_TRUE(ZNSoftwareDetect::IsInstalled_MSXML_3_0());
  EXPECT_TRUE(ZNSoftwareDetect::IsInstalled_MSXML_6_0());
  // Wine's msxml4.dll describes itself as "Wine MSXML 4.0".
  EXPECT_FALSE(ZNSoftwareDetect::IsInstalled_MSXML_4_0_SP3());
  // The x64 libraries exist on a 64-bit prefix only.
  EXPECT_EQ(SystemIs64Bit(), ZNSoftwareDetect::IsInstalled_MSXML_3_0_X64());
  EXPECT_EQ(SystemIs64Bit(), ZNSoftwareDetect::IsInstalled_MSXML_6_0_X64());
}

TEST(ZNComponentDetectTest, LibrariesWineDoesNotShip) {
  const struct {
    const char* label;
    bool (*check)();
  } checks[] = {
      {"OpenAL", &ZNSoftwareDetect::IsInstalled_OPENAL},
      {"Xlive", &ZNSoftwareDetect::IsInstalled_XLIVE},
      {"PhysX", &ZNSoftwareDetect::IsInstalled_PHYSX},
  };
  for (const auto& c : checks) EXPECT_FALSE(c.check()) << c.label;
  ZNOpenALDetect openAl;
  openAl.Detect();
  EXPECT_EQ(ZNSoftVersion(), openAl.GetVersion());
  ZNXLiveDetect xlive;
  xlive.Detect();
  EXPECT_FALSE(xlive.IsInstalled());
}

}  // namespace

namespace {

// The detectors that load a library, run from a folder of their own with
// stand-ins beside them (a library beside the test programs would reach every
// test).
std::string RunLoadProbe(const std::vector<std::pair<const wchar_t*, const wchar_t*>>& files,
                         bool physxRegistered) {
  // The probe is copied here with its libraries because Windows searches the program's own folder
  // when it loads a library by name. The folder must outlive the run.
  qvtest::ScopedTempDir folder;
  const std::wstring probe = folder.Join(L"zn_load_probe.exe");
  // Setup errors are returned as text. They match no expected output, so the caller's comparison
  // fails and shows the reason.
  if (!CopyFileW(Fixture(L"zn_load_probe.exe").c_str(), probe.c_str(), FALSE)) return "no probe";
  for (const auto& file : files) {
    // In each pair the first name is the file to create and the second the fixture to copy; a null
    // fixture writes a file that is no library.
    if (file.second == nullptr) {
      qvtest::WriteFileBytes(folder.Join(file.first), "not a library");
    } else if (!CopyFileW(Fixture(file.second).c_str(), folder.Join(file.first).c_str(), FALSE)) {
      return "no fixture";
    }
  }
  // The probe gets this key's path as its argument and finds its registry records below it, so the
  // key has to exist until the process has ended.
  qvtest::ScopedRegKey scratch(L"load");
  if (physxRegistered) {
    const std::wstring key = scratch.SubPath() + L"\\SOFTWARE\\AGEIA Technologies";
    const DWORD packed = 2080404;
    RegSetKeyValueW(HKEY_CURRENT_USER, key.c_str(), L"PhysX Version", REG_DWORD, &packed, sizeof(packed));
  }
  std::string output;
  const int code = qvtest::RunBoundedProcess(L"\"" + probe + L"\" \"" + scratch.SubPath() + L"\"", output);
  // A failing exit code is put in front of the output, so a crashed probe cannot match even if it
  // printed every line first.
  return code == 0 ? output : "exit " + std::to_string(code) + ": " + output;
}

TEST(ZNComponentDetectTest, LibrariesBesideTheProgram) {
  const struct {
    const char* label;
    std::vector<std::pair<const wchar_t*, const wchar_t*>> files;
    bool physxRegistered;
    const char* expected;
  } cases[] = {
      {"none", {}, true, "openal|0|0.0.0.0\nxlive|0|0.0.0.0\nphysx|0|0.0.0.0\n"},
      {"all there",
       {{L"OpenAL32.dll", L"zn_soft_v6_3_1_885.dll"},
        {L"Xlive.dll", L"zn_soft_v4_7_0_700.dll"},
        {L"PhysXLoader.dll", L"zn_physx_entry.dll"}},
       true, "openal|1|6.3.1.885\nxlive|1|4.7.0.700\nphysx|1|2.8.4.4\n"},
      // A loader without the SDK's entry, an unreadable Xlive.
      {"broken",
       {{L"Xlive.dll", nullptr}, {L"PhysXLoader.dll", L"zn_physx_noentry.dll"}},
       true, "openal|0|0.0.0.0\nxlive|0|0.0.0.0\nphysx|0|2.8.4.4\n"},
      // Without its registry value PhysX is not looked at.
      {"physx unregistered", {{L"PhysXLoader.dll", L"zn_physx_entry.dll"}}, false,
       "openal|0|0.0.0.0\nxlive|0|0.0.0.0\nphysx|0|0.0.0.0\n"},
  };
  for (const auto& c : cases) {
    const std::string output = RunLoadProbe(c.files, c.physxRegistered);
    // The caller's error mode comes back as it was.
    EXPECT_EQ(std::string(c.expected) + "errormode|32768|32768\n", output) << c.label;
  }
}

}  // namespace
