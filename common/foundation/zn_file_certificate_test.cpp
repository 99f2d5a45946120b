/*
 * Checks the version and signer queries against real files on disk: a fixture library with a
 * version resource, a plain file and a missing path without one, and a signed library. Each test
 * builds its own ZNFileCertificate, so nothing read for one case reaches the next. Where a test
 * must tell an untouched output from a written one, it presets the string with a marker text
 * first.
 */
#include "common/foundation/zn_file_certificate.h"

#include <windows.h>

#include <string>

#include <gtest/gtest.h>

#include "testing/scoped_temp_dir.h"
#include "testing/test_env.h"

namespace {

using ZnLib::ZNFileCertificate;

// Built from testdata/version_fixture.rc beside the test program.
std::wstring FixturePath() { return qvtest::BuildDir() + L"\\tests\\zn_version_fixture.dll"; }

TEST(ZNFileCertificateTest, LastTranslationHoldingAStringWins) {
  ZNFileCertificate file(FixturePath());
  std::wstring company = L"unset";
  ASSERT_TRUE(file.GetProductCompanyName(company));
  EXPECT_EQ(L"second company", company);
  std::wstring description;
  ASSERT_TRUE(file.GetProductFileDescription(description));
  EXPECT_EQ(L"second description", description);
  std::wstring fileVersion;
  ASSERT_TRUE(file.GetProductFileVersion(fileVersion));
  EXPECT_EQ(L"1.6.4.1084", fileVersion);
  // Held by no translation: still true, output untouched.
  std::wstring special = L"unchanged";
  EXPECT_TRUE(file.GetProductSpecialBuild(special));
  EXPECT_EQ(L"unchanged", special);
}

TEST(ZNFileCertificateTest, ProductVersionAsNumberAndText) {
  ZNFileCertificate file(FixturePath());
  ULARGE_INTEGER value = {};
  ASSERT_TRUE(file.GetProductVersion(value));
  // Each half packs two 16-bit numbers. 1.6 gives 1 * 65536 + 6 = 0x00010006 in HighPart, and
  // 4.1084 gives 4 * 65536 + 1084 = 263228 in LowPart.
  EXPECT_EQ(0x00010006u, value.HighPart);
  EXPECT_EQ((4u << 16) | 1084u, value.LowPart);
  std::wstring text;
  ASSERT_TRUE(file.GetProductVersion(text));
  EXPECT_EQ(L"1.6.4.1084", text);
}

TEST(ZNFileCertificateTest, FileWithoutResourceFailsEveryVersionQuery) {
  qvtest::ScopedTempDir dir;
  const std::wstring path = dir.Join(L"plain.bin");
  ASSERT_TRUE(qvtest::WriteFileBytes(path, "not an executable"));
  for (const std::wstring& p : {path, dir.Join(L"missing.dll")}) {
    ZNFileCertificate file(p);
    std::wstring out = L"keep";
    EXPECT_FALSE(file.GetProductCompanyName(out));
    // The argument type picks the overload: this is the text form, and it must leave the marker
    // alone just as the company name query does.
    EXPECT_FALSE(file.GetProductVersion(out));
    EXPECT_EQ(L"keep", out);
    ULARGE_INTEGER value = {};
    EXPECT_FALSE(file.GetProductVersion(value));
  }
}

TEST(ZNFileCertificateTest, UnsignedFileHasNoSigner) {
  ZNFileCertificate file(FixturePath());
  EXPECT_TRUE(file.GetFileSignerInfo().empty());
}

TEST(ZNFileCertificateTest, SignedFileGivesSubjectDisplayName) {
  const std::wstring path = qvtest::BuildDir() + L"\\tests\\zn_signed_fixture.dll";
  if (GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) {
    // tools/install-packages.sh installs both: a missing fixture is a broken set-up.
    FAIL() << "the signed fixture was not built: openssl or osslsigncode is missing "
              "(tools/install-packages.sh installs both)";
  }
  ZNFileCertificate file(path);
  const std::wstring& signer = file.GetFileSignerInfo();
  if (signer.empty()) {
    QV_WINE_SHORTFALL("CryptQueryObject does not read embedded Authenticode signatures");
  }
  EXPECT_EQ(L"QV Test Signer", signer);
}

}  // namespace
