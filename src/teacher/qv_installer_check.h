#ifndef SRC_TEACHER_QV_INSTALLER_CHECK_H_
#define SRC_TEACHER_QV_INSTALLER_CHECK_H_

#include <string>
#include <vector>

namespace ZnLib {

// The gate in front of the scanning tool's installer, which the page names
// and this program downloads and starts: only an .exe or .msi whose
// Authenticode signature Windows verifies (WinVerifyTrust, no UI, no
// revocation lookup, since classrooms are often offline) and whose signer is
// one the deployment lists is started.
//
// The signer list is the setting [SCANTOOL] TrustedSigners of config.cfg:
// entries separated by '|', each the signer certificate's subject (its
// common name, or the whole subject as "CN=..., O=..."), or the SHA-256
// thumbprint of the certificate in hex (spaces and colons ignored), all
// without case. An empty list trusts nobody.
//
// The check reads the file once; a file swapped between this check and its
// start is not caught, which is why the file lives in the user's own
// download folder.
class QVInstallerCheck {
 public:
  enum Verdict {
    kAccepted = 0,
    kNotInstaller,     // neither .exe nor .msi
    kUnsigned,         // no signature at all
    kBadSignature,     // WinVerifyTrust refused it (changed file, untrusted chain, ...)
    kSignerNotListed,  // signed and verified, by someone the setting doesn't name
  };

  struct Result {
    Verdict verdict = kUnsigned;
    long trust_code = 0;        // WinVerifyTrust's answer
    std::wstring signer;        // the signer's common name, when known
    std::wstring subject;       // "CN=..., O=..."
    std::wstring thumbprint;    // SHA-256 of the certificate, upper-case hex
  };

  static Result Check(const std::wstring& path, const std::vector<std::wstring>& trusted);

  // What the signature verification answers: WinVerifyTrust's code and,
  // when the signature verified, its signer's certificate.
  struct Verification {
    long trust_code = 0;
    std::wstring signer;
    std::wstring subject;
    std::wstring thumbprint;
  };
  using Verifier = Verification (*)(const std::wstring& path);
  // Check takes the verification of every file from `verifier` instead of
  // Windows; null asks Windows again.
  static void SetVerifierForTesting(Verifier verifier);

  // The entries of the setting's text, trimmed, empty ones dropped.
  static std::vector<std::wstring> ParseSignerList(const std::wstring& setting);
  // The configured list (config.cfg, read when asked).
  static std::vector<std::wstring> ConfiguredSigners();

  static const wchar_t* VerdictName(Verdict verdict);
};

}  // namespace ZnLib

#endif  // SRC_TEACHER_QV_INSTALLER_CHECK_H_
