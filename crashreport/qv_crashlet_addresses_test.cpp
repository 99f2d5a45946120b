/*
 * Checks the address building in two steps: first OnHosts with given hosts, then FromSettings
 * against a settings file that is absent at first and then written. The temporary folder keeps the
 * test away from a real crashlet.ini.
 */
#include "crashreport/qv_crashlet_addresses.h"

#include <gtest/gtest.h>

#include "testing/scoped_temp_dir.h"

namespace ZnLib {
namespace {

TEST(QVCrashletAddressesTest, EachEditionRecordsUnderItsOwnPath) {
  // Different names and ports for the two hosts make a swap of the arguments show up in the
  // expected text.
  const QVCrashletAddresses normal = QVCrashletAddresses::OnHosts(false, L"up:81", L"api:82");
  EXPECT_EQ(L"http://up:81/api2?c=file&m=upFile&dataType=json", normal.upload_url);
  EXPECT_EQ(L"http://api:82/api/clientUploadBreakdown?", normal.record_url);
  const QVCrashletAddresses inner = QVCrashletAddresses::OnHosts(true, L"up:81", L"api:82");
  EXPECT_EQ(L"http://up:81/api2?c=file&m=upFile&dataType=json", inner.upload_url);
  EXPECT_EQ(L"http://api:82/api2/clientUploadBreakdown?", inner.record_url);
}

TEST(QVCrashletAddressesTest, SettingsReplaceTheBuildsHostsPerEdition) {
  qvtest::ScopedTempDir dir;
  const std::wstring path = dir.Join(L"crashlet.ini");

  // No file: the build's deployment hosts, which are no loopback addresses.
  const QVCrashletAddresses built = QVCrashletAddresses::FromSettings(false, path);
  EXPECT_EQ(0u, built.upload_url.find(L"http://"));
  EXPECT_EQ(std::wstring::npos, built.upload_url.find(L"127.0.0.1"));
  EXPECT_NE(std::wstring::npos, built.record_url.find(L"/api/clientUploadBreakdown?"));

  // The blanks around the ApiHost value must not reach the address. InnerUploadHost is left out,
  // so one file shows both a replaced host and a kept one for the inner edition.
  ASSERT_TRUE(
      qvtest::WriteFileBytes(path,
                             "[Server]\r\nUploadHost=127.0.0.1:9001\r\n"
                             "ApiHost= 127.0.0.1:9002 \r\nInnerApiHost=127.0.0.1:9004\r\n"));
  const QVCrashletAddresses normal = QVCrashletAddresses::FromSettings(false, path);
  EXPECT_EQ(L"http://127.0.0.1:9001/api2?c=file&m=upFile&dataType=json", normal.upload_url);
  EXPECT_EQ(L"http://127.0.0.1:9002/api/clientUploadBreakdown?", normal.record_url);
  const QVCrashletAddresses inner = QVCrashletAddresses::FromSettings(true, path);
  // Port 9004 rather than 9002 shows that the inner edition reads InnerApiHost and not ApiHost.
  EXPECT_EQ(L"http://127.0.0.1:9004/api2/clientUploadBreakdown?", inner.record_url);
  // The inner upload host was not set: the build's inner host stays.
  EXPECT_EQ(QVCrashletAddresses::FromSettings(true, dir.Join(L"none.ini")).upload_url,
            inner.upload_url);
}

}  // namespace
}  // namespace ZnLib
