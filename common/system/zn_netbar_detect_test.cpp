/*
 * Runs IsNetBar against a scratch machine key, so that the answer depends on the keys a test
 * creates and not on the machine's own. One test creates the five product keys one at a time and
 * then a near miss; the other makes a key that exists but refuses reading.
 */
#include "common/system/zn_netbar_detect.h"

#include <windows.h>

#include <string>

#include <gtest/gtest.h>

#include "testing/scratch_machine_key.h"

namespace {

bool CreateSubKey(HKEY parent, const std::wstring& path) {
  HKEY key = nullptr;
  if (RegCreateKeyExW(parent, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) !=
      ERROR_SUCCESS) {
    return false;
  }
  RegCloseKey(key);
  return true;
}

TEST(ZNNetbarDetectTest, AnyOfTheFiveProductKeysMarksACafe) {
  const wchar_t* const products[] = {
      L"Hintsoft", L"Sicent", L"Goyoo", L"\u676d\u5dde\u987a\u7f51\u4fe1\u606f\u6280\u672f\u6709\u9650\u516c\u53f8",
      L"Yileyoo"};
  for (const wchar_t* product : products) {
    // Made inside the loop: a product key left from an earlier round would make IsNetBar true
    // whatever this round created.
    qvtest::ScratchMachineKey machine;
    ASSERT_TRUE(machine.Overridden());
    ASSERT_TRUE(CreateSubKey(machine.Key(), std::wstring(L"SOFTWARE\\") + product));
    EXPECT_TRUE(ZnLib::ZNNetbarDetect().IsNetBar()) << testing::PrintToString(std::wstring(product));
  }
  qvtest::ScratchMachineKey machine;
  ASSERT_TRUE(machine.Overridden());
  // This name only begins like a product's, so the check shows that the whole key name has to
  // match.
  ASSERT_TRUE(CreateSubKey(machine.Key(), L"SOFTWARE\\Hintsoft2"));
  EXPECT_FALSE(ZnLib::ZNNetbarDetect().IsNetBar()) << "none of the keys";
}

TEST(ZNNetbarDetectTest, KeyThatRefusesReadingCountsAsAbsent) {
  qvtest::ScratchMachineKey machine;
  ASSERT_TRUE(machine.Overridden());
  HKEY key = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(machine.Key(), L"SOFTWARE\\Sicent", 0, nullptr, 0,
                                           KEY_ALL_ACCESS, nullptr, &key, nullptr));
  SECURITY_DESCRIPTOR empty;
  InitializeSecurityDescriptor(&empty, SECURITY_DESCRIPTOR_REVISION);
  ACL acl;
  InitializeAcl(&acl, sizeof(acl), ACL_REVISION);
  // A DACL that is present but empty grants nobody access, while the null DACL set at the end
  // grants everybody full access.
  SetSecurityDescriptorDacl(&empty, TRUE, &acl, FALSE);
  // Access is checked when a key is opened, so the handle already held keeps its rights and can
  // lift the restriction later.
  ASSERT_EQ(ERROR_SUCCESS, RegSetKeySecurity(key, DACL_SECURITY_INFORMATION, &empty));
  HKEY reading = nullptr;
  ASSERT_EQ(ERROR_ACCESS_DENIED, RegOpenKeyExW(machine.Key(), L"SOFTWARE\\Sicent", 0, KEY_READ, &reading))
      << "the key must refuse reading for the case to mean anything";
  EXPECT_FALSE(ZnLib::ZNNetbarDetect().IsNetBar());
  // Open again so that the tree can be removed.
  SECURITY_DESCRIPTOR open;
  InitializeSecurityDescriptor(&open, SECURITY_DESCRIPTOR_REVISION);
  SetSecurityDescriptorDacl(&open, TRUE, nullptr, FALSE);
  RegSetKeySecurity(key, DACL_SECURITY_INFORMATION, &open);
  RegCloseKey(key);
}

}  // namespace
