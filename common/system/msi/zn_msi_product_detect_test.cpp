// Product and redistributable detection against packages that Wine's own
// Windows Installer installs and removes. They change the shared prefix, so
// this suite runs alone (its ctest resource lock).
#include <windows.h>

#include <string>

#include <gtest/gtest.h>

#include "common/system/testdata/machine_key_override.h"
#include "common/system/zn_msi_product_detect.h"
#include "common/system/zn_software_detect.h"
#include "common/system/zn_vc_redist_detect.h"
#include "testing/bounded_process.h"
#include "testing/scoped_reg_key.h"
#include "testing/test_env.h"

namespace {

using ZnLib::ZNMSIProductDetect;
using ZnLib::ZNSoftwareDetect;
using ZnLib::ZNVCRedistDetect;

// Callers pass a bare name: L"vc2005" becomes msi\vc2005.msi under the test program's folder.
std::wstring Package(const wchar_t* name) {
  return qvtest::TestProgramFolder() + L"msi\\" + name + L".msi";
}

// Runs the system directory's msiexec by full path, so the search path has no say in which one
// starts. Both paths are quoted because they may hold spaces, and /qn keeps the installer from
// showing a dialog that nobody would answer. The same package file serves for /i and /x, so it
// must still be there at removal. The process's output is dropped; callers go by the returned
// number, 0 being success.
int Msiexec(const wchar_t* action, const wchar_t* package) {
  wchar_t system[MAX_PATH] = {0};
  GetSystemDirectoryW(system, MAX_PATH);
  std::string output;
  return qvtest::RunBoundedProcess(std::wstring(L"\"") + system + L"\\msiexec.exe\" " + action + L" \"" +
                                       Package(package) + L"\" /qn",
                                   output, 120000);
}

// Installs the package for the test's life and removes it again.
class InstalledPackage {
 public:
  // The file is looked for first, so a package that was not built fails without starting the
  // installer. The constructor cannot report failure itself: a test has to assert Installed()
  // before relying on the product.
  explicit InstalledPackage(const wchar_t* name) : name_(name) {
    installed_ = GetFileAttributesW(Package(name).c_str()) != INVALID_FILE_ATTRIBUTES &&
                 Msiexec(L"/i", name) == 0;
  }
  ~InstalledPackage() {
    // Only a package this object installed is removed.
    if (installed_) Msiexec(L"/x", name_);
  }
  InstalledPackage(const InstalledPackage&) = delete;
  InstalledPackage& operator=(const InstalledPackage&) = delete;
  ::testing::AssertionResult Installed() const {
    if (installed_) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "could not install " << std::string(name_, name_ + wcslen(name_))
                                         << ".msi (is wixl installed for the build?)";
  }

 private:
  // Kept as a pointer and read again in the destructor, so the name must outlive the object; the
  // tests pass string literals.
  const wchar_t* name_;
  bool installed_ = false;
};

// A product record written beside the installed ones, with only a name (or
// not even that as text). It sorts after every packed product code.
class BareProductRecord {
 public:
  explicit BareProductRecord(bool nameAsNumber) {
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_CLASSES_ROOT, kPath, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) !=
        ERROR_SUCCESS) {
      return;
    }
    if (nameAsNumber) {
      const DWORD number = 5;
      // A REG_DWORD where text is expected: the value exists, but its type is wrong for a name.
      RegSetValueExW(key, L"ProductName", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number), sizeof(number));
    } else {
      const wchar_t name[] = L"QV Bare Product";
      // sizeof counts the terminating null, which a REG_SZ value has to include.
      RegSetValueExW(key, L"ProductName", 0, REG_SZ, reinterpret_cast<const BYTE*>(name), sizeof(name));
    }
    RegCloseKey(key);
  }
  ~BareProductRecord() { RegDeleteTreeW(HKEY_CLASSES_ROOT, kPath); }

 private:
  static constexpr const wchar_t* kPath = L"Installer\\Products\\FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF";
};

// The query runs on a copy, so a const list can serve one case after another.
bool Detect(const ZNMSIProductDetect& list, const wchar_t* name, uint32_t language, uint32_t version) {
  ZNMSIProductDetect copy = list;
  ZNMSIProductDetect::ZNProductInfo info(name, language, version);
  return copy.DetectProduct(info);
}

TEST(ZNMSIProductDetectTest, InstalledProductsOfMachineAndUser) {
  InstalledPackage silverlight(L"silverlight");
  ASSERT_TRUE(silverlight.Installed());
  InstalledPackage applocale(L"applocale");
  ASSERT_TRUE(applocale.Installed());
  // Declared last, so it is deleted before the two packages are uninstalled.
  BareProductRecord bare(false);

  ZNMSIProductDetect detect;
  ASSERT_TRUE(detect.LoadProductList());
  // Major version in the top byte, minor in the next, build in the low 16 bits: 10 is 0x0A, 0 is
  // 0x00 and 30319 is 0x766F.
  const uint32_t kVersion = 0x0A00766F;  // 10.0.30319 as Windows Installer packs it
  const struct {
    const wchar_t* name;
    uint32_t language;
    uint32_t version;
    bool found;
  } cases[] = {
      {L"Microsoft Silverlight", 0, 0, true},
      {L"Microsoft Silverlight", 2052, 0, true},
      {L"Microsoft Silverlight", 1033, 0, false},
      {L"Microsoft Silverlight", 0, kVersion, true},
      {L"Microsoft Silverlight", 2052, kVersion + 1, false},
      {L"microsoft silverlight", 0, 0, false},
      {L"Microsoft AppLocale", 1033, 0, true},
      // The bare record's numbers are 0, not the record read before it.
      {L"QV Bare Product", 0, 0, true},
      {L"QV Bare Product", 2052, 0, false},
      {L"QV Bare Product", 0, kVersion, false},
  };
  // A language or version of 0 in the query matches anything, while other numbers must be equal:
  // Silverlight is found with 2052 but not with 1033, nor with build 30320. Names are compared
  // with case.
  for (const auto& c : cases) {
    EXPECT_EQ(c.found, Detect(detect, c.name, c.language, c.version))
        << std::string(c.name, c.name + wcslen(c.name)) << " " << c.language << " " << c.version;
  }
  EXPECT_TRUE(ZNSoftwareDetect::IsInstalled_Microsoft_Silverlight());
  EXPECT_TRUE(ZNSoftwareDetect::IsInstalled_Microsoft_AppLocale());
}

TEST(ZNMSIProductDetectTest, NameOfAnotherTypeIsEmpty) {
  InstalledPackage silverlight(L"silverlight");
  ASSERT_TRUE(silverlight.Installed());
  BareProductRecord bare(true);
  ZNMSIProductDetect detect;
  ASSERT_TRUE(detect.LoadProductList());
  EXPECT_TRUE(Detect(detect, L"Microsoft Silverlight", 0, 0));
  bool emptyName = false;
  // One product with an empty name is enough; the list also holds the properly named Silverlight.
  for (const auto& product : detect.GetProductList()) emptyName = emptyName || product.name.empty();
  EXPECT_TRUE(emptyName);
}

// Without the machine's list the user's products still count.
TEST(ZNMSIProductDetectTest, UserListWithoutTheMachineList) {
  InstalledPackage applocale(L"applocale");
  ASSERT_TRUE(applocale.Installed());
  qvtest::ScopedRegKey scratch(L"classes");
  HKEY empty = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_CURRENT_USER, scratch.SubPath().c_str(), 0, nullptr, 0,
                                           KEY_ALL_ACCESS, nullptr, &empty, nullptr));
  // From here HKEY_CLASSES_ROOT leads this process to the empty scratch key, so Installer\Products
  // is not found beneath it. msiexec runs as a process of its own and is not affected.
  ASSERT_EQ(ERROR_SUCCESS, RegOverridePredefKey(HKEY_CLASSES_ROOT, empty));
  HKEY machineList = nullptr;
  const LONG opened = RegOpenKeyExW(HKEY_CLASSES_ROOT, L"Installer\\Products", 0, KEY_READ, &machineList);
  if (opened == ERROR_SUCCESS) RegCloseKey(machineList);
  ZNMSIProductDetect detect;
  const bool loaded = detect.LoadProductList();
  const bool found = Detect(detect, L"Microsoft AppLocale", 0, 0);
  // The override is undone before the checks below, since a failing ASSERT leaves the test at once
  // and later tests would inherit the redirected root. That is why the results wait in locals.
  RegOverridePredefKey(HKEY_CLASSES_ROOT, nullptr);
  RegCloseKey(empty);
  ASSERT_NE(ERROR_SUCCESS, opened) << "the machine's list is still visible";
  EXPECT_TRUE(loaded);
  EXPECT_TRUE(found);
}

TEST(ZNMSIProductDetectTest, RedistributablesByProductCode) {
  ZNVCRedistDetect detect;
  detect.Detect();
  // The baseline: the prefix must start without any redistributable that the detector knows, or
  // the exact masks below would not hold.
  EXPECT_EQ(0u, detect.GetVCRedistVersion());
  {
    InstalledPackage vc2005(L"vc2005");
    ASSERT_TRUE(vc2005.Installed());
    InstalledPackage vc2010sp1(L"vc2010sp1");
    ASSERT_TRUE(vc2010sp1.Installed());
    detect.Detect();
    // One bit for each package, 0x21 together. The comparison is exact, so an extra bit fails too.
    EXPECT_EQ(0x1u | 0x20u, detect.GetVCRedistVersion());
    EXPECT_TRUE(ZNSoftwareDetect::IsInstalled_VC2010_SP1());
    // The plain 2005 package must not pass for its service pack.
    EXPECT_FALSE(ZNSoftwareDetect::IsInstalled_VC2005_SP1());
  }
  detect.Detect();
  // Both packages were uninstalled at the closing brace. The same object must drop their bits, so
  // Detect() has to start afresh and not add to its earlier result.
  EXPECT_EQ(0u, detect.GetVCRedistVersion());
}

#if defined(_WIN64)
// The product code depends on the build's word size. It is stored without braces, as the detector
// takes it; the uninstall key's name adds them.
const wchar_t kVc2005Code[] = L"6E8E85E8-CE4B-4FF5-91F7-04999C9FAE6A";
#else
const wchar_t kVc2005Code[] = L"A49F249F-0C91-497F-86DF-B2585E8E76B7";
#endif

// With Windows Installer there, an uninstall key alone proves nothing.
TEST(ZNMSIProductDetectTest, WindowsInstallerAnswersFirst) {
  qvtest::MachineKeyOverride machine;
  ASSERT_TRUE(machine.Active());
  ASSERT_TRUE(machine.CreateKey(std::wstring(L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\{") +
                                kVc2005Code + L"}"));
  EXPECT_FALSE(ZNVCRedistDetect::IsProductInstalledForTesting(kVc2005Code));
}

}  // namespace
