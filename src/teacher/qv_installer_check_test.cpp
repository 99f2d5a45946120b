/*
 * Tests the installer check on real files and on made-up answers. The fixture suite runs
 * WinVerifyTrust on installers prepared under the build folder, with two test certificates made
 * trusted roots of the current user for as long as the suite runs. The second suite swaps the
 * verification for a function that answers the code in g_trust_code, and so walks through refusals
 * that are hard to produce with files. The last suite only checks how the setting's text is split.
 */
#include "src/teacher/qv_installer_check.h"

#include <windows.h>
#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>

#include <gtest/gtest.h>

#include <string>

#include "testing/folder_link.h"
#include "testing/scoped_temp_dir.h"
#include "testing/test_env.h"

namespace ZnLib {
namespace {

std::wstring Fixture(const wchar_t* name) {
  return qvtest::BuildDir() + L"\\tests\\installer_check\\" + name;
}

bool Exists(const std::wstring& path) {
  return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// The thumbprint as openssl printed it: "sha256 Fingerprint=AB:CD:...".
std::wstring ListedThumbprint() {
  const std::string text = qvtest::ReadFileBytes(Fixture(L"listed.sha256"));
  const size_t equals = text.find('=');
  if (equals == std::string::npos) return std::wstring();
  std::wstring out;
  for (char c : text.substr(equals + 1)) {
    // Only the line end is dropped. The colons stay, so listing this thumbprint also checks that
    // the comparison ignores them.
    if (c != '\r' && c != '\n') out += static_cast<wchar_t>(c);
  }
  return out;
}

// Adds the certificate of a PEM fixture to the current user's root store and returns its context,
// which the caller has to release; null when a step fails.
PCCERT_CONTEXT AddTrustedRoot(const wchar_t* pem_name) {
  const std::string pem = qvtest::ReadFileBytes(Fixture(pem_name));
  BYTE der[4096];
  DWORD size = sizeof(der);
  // size goes in as the capacity of der and comes out as the decoded length, which the store call
  // below needs.
  if (pem.empty() || !CryptStringToBinaryA(pem.c_str(), 0, CRYPT_STRING_BASE64HEADER, der, &size,
                                           nullptr, nullptr)) {
    return nullptr;
  }
  HCERTSTORE root =
      CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"Root");
  if (root == nullptr) return nullptr;
  PCCERT_CONTEXT added = nullptr;
  // Replacing lets the suite start even if an interrupted run left the certificate behind. The
  // outcome is read from `added`, which stays null on failure.
  CertAddEncodedCertificateToStore(root, X509_ASN_ENCODING, der, size,
                                   CERT_STORE_ADD_REPLACE_EXISTING, &added);
  // With flag 0 the store stays alive as long as the returned context does, so TearDownTestSuite
  // can still delete the certificate through it.
  CertCloseStore(root, 0);
  return added;
}

// The listed and the other signer's self-signed certificates are made
// trusted roots of the current user for the suite, as a real signer chains
// to one; the untrusted signer's is not.
class QVInstallerCheckTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    roots_[0] = AddTrustedRoot(L"listed.pem");
    roots_[1] = AddTrustedRoot(L"other.pem");
  }

  // Takes the certificates out of the user's store again, so that they don't stay trusted after
  // the run. A root that could not be added is null and is passed over.
  static void TearDownTestSuite() {
    for (PCCERT_CONTEXT& root : roots_) {
      if (root != nullptr) CertDeleteCertificateFromStore(root);  // frees the context too
      root = nullptr;
    }
  }

  void SetUp() override {
    // One file stands for the whole prepared set. A failed ASSERT here fails the test and keeps
    // its body from running, so a missing tool shows up as this message and not as a row of wrong
    // verdicts.
    ASSERT_TRUE(Exists(Fixture(L"untrusted_signed.exe")))
        << "signed installers not built: openssl, osslsigncode or python3 missing";
    ASSERT_TRUE(roots_[0] != nullptr && roots_[1] != nullptr)
        << "the test signers could not be made trusted roots";
  }

  // Index 0 holds listed.pem, index 1 other.pem. Static because the suite's set-up and tear-down
  // run without a fixture object.
  static PCCERT_CONTEXT roots_[2];
};

PCCERT_CONTEXT QVInstallerCheckTest::roots_[2] = {nullptr, nullptr};

TEST_F(QVInstallerCheckTest, OnlyAVerifiedSignatureByAListedSignerIsAccepted) {
  const std::wstring listed_name = L"QV Installer Test Signer";
  const std::wstring thumbprint = ListedThumbprint();
  ASSERT_FALSE(thumbprint.empty());
  using V = QVInstallerCheck;
  // The first three rows keep the list and vary the file; the others keep listed_signed.exe and
  // vary the list. "QV Installer Test" is only the start of the signer's name and must not match.
  // The lower-case name must match, and stands second so that the search has to go past an entry
  // that fails.
  struct Case {
    const wchar_t* file;
    std::vector<std::wstring> trusted;
    QVInstallerCheck::Verdict verdict;
  } cases[] = {
      {L"unsigned.exe", {listed_name}, V::kUnsigned},
      {L"other_signed.exe", {listed_name}, V::kSignerNotListed},
      {L"changed_after_signing.exe", {listed_name}, V::kBadSignature},
      {L"listed_signed.exe", {}, V::kSignerNotListed},
      {L"listed_signed.exe", {L"QV Installer Test"}, V::kSignerNotListed},
      {L"listed_signed.exe", {L"someone else", L"qv installer test signer"}, V::kAccepted},
      {L"listed_signed.exe", {L"CN=QV Installer Test Signer, O=Quavera Tests"}, V::kAccepted},
      {L"listed_signed.exe", {thumbprint}, V::kAccepted},
  };
  for (const Case& c : cases) {
    const QVInstallerCheck::Result result = QVInstallerCheck::Check(Fixture(c.file), c.trusted);
    const std::wstring trusted = c.trusted.empty() ? L"" : c.trusted.back();
    EXPECT_EQ(c.verdict, result.verdict)
        << c.file << " trusting \"" << trusted << "\": "
        << QVInstallerCheck::VerdictName(result.verdict) << ", trust code 0x" << std::hex
        << result.trust_code << ", subject \"" << result.subject << "\"";
  }
  const QVInstallerCheck::Result listed =
      QVInstallerCheck::Check(Fixture(L"listed_signed.exe"), {listed_name});
  EXPECT_EQ(listed_name, listed.signer);
  // SHA-256 gives 32 bytes, two hex digits each.
  EXPECT_EQ(64u, listed.thumbprint.size());
}

TEST_F(QVInstallerCheckTest, OnlyExeAndMsiAreInstallers) {
  qvtest::ScopedTempDir dir;
  // The files are copies of an installer that is otherwise accepted, and its signer is listed, so
  // only the name can cause the refusal. "setup.msix" is here because it starts like .msi but its
  // last four characters are "msix".
  for (const wchar_t* name : {L"setup.bat", L"setup.exe.txt", L"setup", L"setup.msix"}) {
    const std::wstring path = dir.Join(name);
    ASSERT_TRUE(CopyFileW(Fixture(L"listed_signed.exe").c_str(), path.c_str(), FALSE));
    EXPECT_EQ(QVInstallerCheck::kNotInstaller,
              QVInstallerCheck::Check(path, {L"QV Installer Test Signer"}).verdict)
        << name;
  }
  // The same content under an upper-case name has to pass, as the extension is compared without
  // case.
  const std::wstring upper = dir.Join(L"SETUP.EXE");
  ASSERT_TRUE(CopyFileW(Fixture(L"listed_signed.exe").c_str(), upper.c_str(), FALSE));
  EXPECT_EQ(QVInstallerCheck::kAccepted,
            QVInstallerCheck::Check(upper, {L"QV Installer Test Signer"}).verdict);
}

TEST_F(QVInstallerCheckTest, SignerChainingToNoTrustedRootIsRefused) {
  if (qvtest::RunningUnderWine()) {
    GTEST_SKIP() << "Wine: WinVerifyTrust accepts a signature whose self-signed certificate no "
                    "root store holds; QVInstallerCheckHost.UntrustedRootRefusedByOsslsigncode "
                    "checks that such a chain is refused, and "
                    "QVInstallerCheckVerificationTest.EveryRefusalOfTheVerificationIsRefused "
                    "that the refusal is kept";
  }
  // The list names this very signer, so a refusal can only come from the verification and not from
  // the list.
  const QVInstallerCheck::Result result =
      QVInstallerCheck::Check(Fixture(L"untrusted_signed.exe"), {L"QV Untrusted Signer"});
  EXPECT_EQ(QVInstallerCheck::kBadSignature, result.verdict);
}

// Stands in for Windows' verification: every file gets `g_trust_code`,
// always with the listed signer's certificate, so that only the code can
// refuse it.
long g_trust_code = 0;

// Verifier is a plain function pointer, to which a capturing lambda doesn't convert; the code to
// answer therefore comes in through the global.
QVInstallerCheck::Verification ListedSignerWithCode(const std::wstring&) {
  QVInstallerCheck::Verification verification;
  verification.trust_code = g_trust_code;
  verification.signer = L"QV Installer Test Signer";
  verification.subject = L"CN=QV Installer Test Signer, O=Quavera Tests";
  verification.thumbprint = std::wstring(64, L'A');
  return verification;
}

// Puts a verifier in place for one scope. The destructor also runs when an assertion leaves the
// test early, so later tests in the process ask Windows again. It sets null and not the verifier
// found before, so two of these must not be nested.
class ScopedVerifier {
 public:
  explicit ScopedVerifier(QVInstallerCheck::Verifier verifier) {
    QVInstallerCheck::SetVerifierForTesting(verifier);
  }
  ~ScopedVerifier() { QVInstallerCheck::SetVerifierForTesting(nullptr); }
  ScopedVerifier(const ScopedVerifier&) = delete;
  ScopedVerifier& operator=(const ScopedVerifier&) = delete;
};

// Every way Windows refuses a signature refuses the installer, also when
// its signer is listed: Wine's verification never gives most of these
// (it trusts any self-signed root, checks no expiry or revocation).
TEST(QVInstallerCheckVerificationTest, EveryRefusalOfTheVerificationIsRefused) {
  using V = QVInstallerCheck;
  // The first row shows that this signer is accepted once the code is 0; the refusals in the other
  // rows therefore come from the code alone.
  struct Case {
    const char* name;
    HRESULT code;
    QVInstallerCheck::Verdict verdict;
  } cases[] = {
      {"verified", S_OK, V::kAccepted},
      {"no signature", TRUST_E_NOSIGNATURE, V::kUnsigned},
      {"not a signable file", TRUST_E_SUBJECT_FORM_UNKNOWN, V::kUnsigned},
      {"no provider", TRUST_E_PROVIDER_UNKNOWN, V::kUnsigned},
      {"untrusted root", CERT_E_UNTRUSTEDROOT, V::kBadSignature},
      {"chain not built", CERT_E_CHAINING, V::kBadSignature},
      {"test root", CERT_E_UNTRUSTEDTESTROOT, V::kBadSignature},
      {"untrusted CA", CERT_E_UNTRUSTEDCA, V::kBadSignature},
      {"expired", CERT_E_EXPIRED, V::kBadSignature},
      {"revoked", CERT_E_REVOKED, V::kBadSignature},
      {"revocation unknown", CERT_E_REVOCATION_FAILURE, V::kBadSignature},
      {"wrong usage", CERT_E_WRONG_USAGE, V::kBadSignature},
      {"changed file", TRUST_E_BAD_DIGEST, V::kBadSignature},
      {"bad certificate signature", TRUST_E_CERT_SIGNATURE, V::kBadSignature},
      {"no signer certificate", TRUST_E_NO_SIGNER_CERT, V::kBadSignature},
      {"explicitly distrusted", TRUST_E_EXPLICIT_DISTRUST, V::kBadSignature},
      {"subject not trusted", TRUST_E_SUBJECT_NOT_TRUSTED, V::kBadSignature},
      {"policy forbids", CRYPT_E_SECURITY_SETTINGS, V::kBadSignature},
      {"file unreadable", CRYPT_E_FILE_ERROR, V::kBadSignature},
      {"any other failure", E_FAIL, V::kBadSignature},
  };
  ScopedVerifier verifier(&ListedSignerWithCode);
  for (const Case& c : cases) {
    // Has to be set before Check, which reads it through the verifier. The file itself is not
    // opened here: Check uses only the extension of its name.
    g_trust_code = c.code;
    const QVInstallerCheck::Result result =
        QVInstallerCheck::Check(Fixture(L"listed_signed.exe"), {L"QV Installer Test Signer"});
    EXPECT_EQ(c.verdict, result.verdict)
        << c.name << ": " << QVInstallerCheck::VerdictName(result.verdict);
    // The code has to come out of Check unchanged whatever the verdict, since it tells apart
    // refusals that share one.
    EXPECT_EQ(static_cast<long>(c.code), result.trust_code) << c.name;
  }
}

TEST(QVInstallerCheckListTest, SettingSplitsOnBarsAndDropsBlanks) {
  // The double bar and the closing bar each leave an empty piece, and both are dropped. Only the
  // ends of an entry are trimmed, so the blank inside "CN=A, O=B" stays.
  EXPECT_EQ((std::vector<std::wstring>{L"CN=A, O=B", L"AB:CD", L"Signer"}),
            QVInstallerCheck::ParseSignerList(L" CN=A, O=B |AB:CD|| Signer |"));
  EXPECT_TRUE(QVInstallerCheck::ParseSignerList(L"").empty());
  // Two pieces of one blank each, both empty once trimmed.
  EXPECT_TRUE(QVInstallerCheck::ParseSignerList(L" | ").empty());
}

}  // namespace
}  // namespace ZnLib
