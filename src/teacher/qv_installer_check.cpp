/*
 * Decides whether a downloaded installer may be started and gives a verdict that says why not.
 * Check looks at the file name first, then takes a Verification from WinVerifyTrust, or from the
 * replacement kept in one process-wide atomic, and turns its code and signer strings into the
 * verdict. The caller passes the list of accepted signers; ConfiguredSigners reads it from the
 * config file and has ParseSignerList split it. The Windows path fills the signer strings only
 * after a code of 0, so Check sorts out the refusals before it looks at the list.
 */
#include "src/teacher/qv_installer_check.h"

#include <windows.h>
#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>

#include <atomic>

#include "common/foundation/zn_string_utils.h"
#include "src/client/qv_path_utils.h"

namespace ZnLib {
namespace {

// Null means that Windows is asked. Atomic, so that a Check on one thread can load it while
// another thread sets it.
std::atomic<QVInstallerCheck::Verifier> g_verifier_for_testing(nullptr);

bool HasInstallerExtension(const std::wstring& path) {
  if (path.size() < 4) return false;
  // The last four characters, dot included: "setup.msix" gives "msix" and "setup.exe.txt" gives
  // ".txt", so neither passes.
  const std::wstring extension = path.substr(path.size() - 4);
  return ZNStringUtils::CompareNoCase(extension, L".exe") == 0 ||
         ZNStringUtils::CompareNoCase(extension, L".msi") == 0;
}

// Hex digits only, upper case: thumbprints are written with spaces or
// colons in some tools and without in others.
std::wstring HexOnly(const std::wstring& text) {
  std::wstring out;
  for (wchar_t c : text) {
    if (c == L' ' || c == L':') continue;
    // Characters other than a to f pass through as they are, so an entry that is a name keeps its
    // non-hex letters and can't equal a digest.
    out += static_cast<wchar_t>(c >= L'a' && c <= L'f' ? c - L'a' + L'A' : c);
  }
  return out;
}

std::wstring Sha256Thumbprint(PCCERT_CONTEXT certificate) {
  BYTE digest[32] = {};
  DWORD size = sizeof(digest);
  // The hash covers the encoded certificate, not the installer. A failure gives an empty string,
  // which IsListed takes as "no thumbprint" and never matches.
  if (!CryptHashCertificate2(BCRYPT_SHA256_ALGORITHM, 0, nullptr, certificate->pbCertEncoded,
                             certificate->cbCertEncoded, digest, &size) ||
      size != sizeof(digest)) {
    return std::wstring();
  }
  static const wchar_t kHex[] = L"0123456789ABCDEF";
  std::wstring out;
  for (BYTE b : digest) {
    // High half first: the byte 0xAB gives "AB", and 32 bytes give 64 characters.
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

void DescribeSigner(PCCERT_CONTEXT certificate, QVInstallerCheck::Verification* result) {
  wchar_t name[512] = {};
  CertGetNameStringW(certificate, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name, 512);
  result->signer = name;
  wchar_t subject[1024] = {};
  // The reverse flag turns the encoded order of the name's parts around: O before CN in the
  // certificate reads "CN=..., O=...". IsListed compares the whole string, so a listed subject
  // needs the same order and spacing.
  CertNameToStrW(X509_ASN_ENCODING, &certificate->pCertInfo->Subject,
                 CERT_X500_NAME_STR | CERT_NAME_STR_REVERSE_FLAG, subject, 1024);
  result->subject = subject;
  result->thumbprint = Sha256Thumbprint(certificate);
}

bool IsListed(const QVInstallerCheck::Result& result, const std::vector<std::wstring>& trusted) {
  for (const std::wstring& entry : trusted) {
    // The empty tests keep an empty entry, which a caller of Check could pass, from matching a
    // field that could not be read.
    if (!result.signer.empty() && ZNStringUtils::CompareNoCase(entry, result.signer) == 0) {
      return true;
    }
    if (!result.subject.empty() && ZNStringUtils::CompareNoCase(entry, result.subject) == 0) {
      return true;
    }
    if (!result.thumbprint.empty() && HexOnly(entry) == result.thumbprint) return true;
  }
  return false;
}

QVInstallerCheck::Verification VerifyWithWindows(const std::wstring& path) {
  QVInstallerCheck::Verification verification;
  WINTRUST_FILE_INFO file = {};
  file.cbStruct = sizeof(file);
  file.pcwszFilePath = path.c_str();
  WINTRUST_DATA data = {};
  data.cbStruct = sizeof(data);
  data.dwUIChoice = WTD_UI_NONE;
  data.fdwRevocationChecks = WTD_REVOKE_NONE;
  data.dwUnionChoice = WTD_CHOICE_FILE;
  data.pFile = &file;
  // VERIFY leaves its state in data.hWVTStateData for the signer lookup below. The certificate
  // belongs to that state, so DescribeSigner copies what is needed into strings before CLOSE
  // releases it.
  data.dwStateAction = WTD_STATEACTION_VERIFY;
  data.dwProvFlags = WTD_CACHE_ONLY_URL_RETRIEVAL;
  GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  const LONG code = WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
  verification.trust_code = code;
  if (code == 0) {
    CRYPT_PROVIDER_DATA* provider = WTHelperProvDataFromStateData(data.hWVTStateData);
    // The first signer, and below it certificate 0 of its chain, which is the signer's own and not
    // an issuer's.
    CRYPT_PROVIDER_SGNR* signer =
        provider != nullptr ? WTHelperGetProvSignerFromChain(provider, 0, FALSE, 0) : nullptr;
    CRYPT_PROVIDER_CERT* certificate =
        signer != nullptr ? WTHelperGetProvCertFromChain(signer, 0) : nullptr;
    if (certificate != nullptr && certificate->pCert != nullptr) {
      DescribeSigner(certificate->pCert, &verification);
    }
  }
  // Done after a refusal too, since state may have been kept whatever the answer was; the code is
  // already saved.
  data.dwStateAction = WTD_STATEACTION_CLOSE;
  WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
  return verification;
}

}  // namespace

void QVInstallerCheck::SetVerifierForTesting(Verifier verifier) { g_verifier_for_testing = verifier; }

QVInstallerCheck::Result QVInstallerCheck::Check(const std::wstring& path,
                                                 const std::vector<std::wstring>& trusted) {
  Result result;
  if (!HasInstallerExtension(path)) {
    result.verdict = kNotInstaller;
    return result;
  }
  // Loaded once, so that the null test and the call see the same pointer.
  const Verifier verifier = g_verifier_for_testing.load();
  const Verification verification = verifier != nullptr ? verifier(path) : VerifyWithWindows(path);
  const LONG code = verification.trust_code;
  result.trust_code = code;
  result.signer = verification.signer;
  result.subject = verification.subject;
  result.thumbprint = verification.thumbprint;

  // Tested before the general nonzero case, which would report these three as a bad signature.
  if (code == static_cast<LONG>(TRUST_E_NOSIGNATURE) ||
      code == static_cast<LONG>(TRUST_E_SUBJECT_FORM_UNKNOWN) ||
      code == static_cast<LONG>(TRUST_E_PROVIDER_UNKNOWN)) {
    result.verdict = kUnsigned;
  } else if (code != 0 || (result.signer.empty() && result.thumbprint.empty())) {
    // A code of 0 with neither name nor thumbprint lands here as well: there is nobody to look up
    // in the list.
    result.verdict = kBadSignature;
  } else {
    result.verdict = IsListed(result, trusted) ? kAccepted : kSignerNotListed;
  }
  return result;
}

std::vector<std::wstring> QVInstallerCheck::ParseSignerList(const std::wstring& setting) {
  std::vector<std::wstring> entries;
  size_t start = 0;
  // With "A|B" (size 3) the bar is found at 1, then taken as 3, and start becomes 4, which ends
  // the loop. The "<=" allows a last empty piece after a closing bar; it is dropped like other
  // blanks.
  while (start <= setting.size()) {
    size_t bar = setting.find(L'|', start);
    if (bar == std::wstring::npos) bar = setting.size();
    std::wstring entry = setting.substr(start, bar - start);
    ZNStringUtils::Trim(entry);
    if (!entry.empty()) entries.push_back(entry);
    start = bar + 1;
  }
  return entries;
}

std::vector<std::wstring> QVInstallerCheck::ConfiguredSigners() {
  const std::wstring path = QVPathUtils::GetConfigFilePath();
  if (path.empty()) return {};
  // Read when asked rather than kept by the settings store: a deployment
  // writes it, nothing in the program changes it.
  wchar_t text[4096] = {};
  // A missing file, section or key gives the empty default and so an empty list, with which Check
  // accepts no signer.
  GetPrivateProfileStringW(L"SCANTOOL", L"TrustedSigners", L"", text, 4096, path.c_str());
  return ParseSignerList(text);
}

const wchar_t* QVInstallerCheck::VerdictName(Verdict verdict) {
  switch (verdict) {
    case kAccepted:
      return L"accepted";
    case kNotInstaller:
      return L"not an installer";
    case kUnsigned:
      return L"unsigned";
    case kBadSignature:
      return L"signature does not verify";
    case kSignerNotListed:
      return L"signer not listed";
  }
  return L"?";
}

}  // namespace ZnLib
