/*
 * Reads a file's version resource and the display name of its signer. The version getters all pass
 * through LoadVersionInfo, which reads the resource once into a locked memory block and notes the
 * language blocks it lists; later queries look inside that block. The signer lookup is separate:
 * it opens the file through CryptQueryObject on each call and needs no version data.
 */
#include "common/foundation/zn_file_certificate.h"

#include <wincrypt.h>

#include <vector>

#include "common/foundation/zn_string_utils.h"

namespace ZnLib {

ZNFileCertificate::ZNFileCertificate(const std::wstring& path)
    : m_loaded(false), m_memory(nullptr), m_data(nullptr), m_path(path) {}

ZNFileCertificate::~ZNFileCertificate() {
  if (m_memory != nullptr) {
    // The lock taken in LoadVersionInfo is held for the object's whole life and has to be released
    // before the block is freed.
    if (m_data != nullptr) GlobalUnlock(m_memory);
    GlobalFree(m_memory);
  }
}

bool ZNFileCertificate::LoadVersionInfo() {
  // Only a full success is remembered; after a failure the next call tries again.
  if (m_loaded) return true;
  DWORD handle = 0;
  const DWORD size = GetFileVersionInfoSizeW(m_path.c_str(), &handle);
  if (size == 0) return false;
  // A block left by an earlier failed attempt is used again instead of allocating another.
  if (m_memory == nullptr) {
    m_memory = GlobalAlloc(GMEM_MOVEABLE, size);
    if (m_memory == nullptr) return false;
    m_data = GlobalLock(m_memory);
    if (m_data == nullptr) return false;
  }
  // A reused block may be too small if the file's version data has grown since it was allocated.
  if (GlobalSize(m_memory) < size) return false;
  if (!GetFileVersionInfoW(m_path.c_str(), 0, size, m_data)) return false;

  // The layout of one entry in the resource's translation table: two 16-bit values, 4 bytes
  // together.
  struct Translation {
    WORD language;
    WORD codePage;
  };
  Translation* translations = nullptr;
  UINT length = 0;
  // Without a translation table the list stays empty and loading still succeeds, so the fixed
  // version remains readable.
  m_blocks.clear();
  if (VerQueryValueW(m_data, L"\\VarFileInfo\\Translation",
                     reinterpret_cast<void**>(&translations), &length) &&
      translations != nullptr) {
    // The length is in bytes, so 8 means two entries. Language 0x0409 with code page 0x04b0 gives
    // "\StringFileInfo\040904b0".
    for (UINT i = 0; i < length / sizeof(Translation); ++i) {
      std::wstring block;
      ZNStringUtils::Format(block, L"\\StringFileInfo\\%04x%04x", translations[i].language,
                            translations[i].codePage);
      m_blocks.push_back(block);
    }
  }
  m_loaded = true;
  return true;
}

// True means the version data was loaded, not that the name was found: when no block has it, out
// keeps its old text. The loop does not stop at a match, so with several languages the last block
// that has the name decides.
bool ZNFileCertificate::GetProductInfo(const wchar_t* name, std::wstring& out) {
  if (!LoadVersionInfo()) return false;
  for (const std::wstring& block : m_blocks) {
    const std::wstring query = block + L"\\" + name;
    wchar_t* value = nullptr;
    UINT length = 0;
    if (VerQueryValueW(m_data, query.c_str(), reinterpret_cast<void**>(&value), &length) &&
        value != nullptr && length != 0) {
      // For strings the length counts characters and may include the terminating null, which
      // wcsnlen leaves out. The text is copied because value points into the object's own block.
      out.assign(value, wcsnlen(value, length));
    }
  }
  return true;
}

bool ZNFileCertificate::GetProductComments(std::wstring& out) {
  return GetProductInfo(L"Comments", out);
}
bool ZNFileCertificate::GetProductCompanyName(std::wstring& out) {
  return GetProductInfo(L"CompanyName", out);
}
bool ZNFileCertificate::GetProductFileDescription(std::wstring& out) {
  return GetProductInfo(L"FileDescription", out);
}
bool ZNFileCertificate::GetProductFileVersion(std::wstring& out) {
  return GetProductInfo(L"FileVersion", out);
}
bool ZNFileCertificate::GetProductInternalName(std::wstring& out) {
  return GetProductInfo(L"InternalName", out);
}
bool ZNFileCertificate::GetProductLegalCopyright(std::wstring& out) {
  return GetProductInfo(L"LegalCopyright", out);
}
bool ZNFileCertificate::GetProductLegalTrademarks(std::wstring& out) {
  return GetProductInfo(L"LegalTrademarks", out);
}
bool ZNFileCertificate::GetProductOriginalFileName(std::wstring& out) {
  return GetProductInfo(L"OriginalFilename", out);
}
bool ZNFileCertificate::GetProductPrivateBuild(std::wstring& out) {
  return GetProductInfo(L"PrivateBuild", out);
}
bool ZNFileCertificate::GetProductProductName(std::wstring& out) {
  return GetProductInfo(L"ProductName", out);
}
bool ZNFileCertificate::GetProductProductVersion(std::wstring& out) {
  return GetProductInfo(L"ProductVersion", out);
}
bool ZNFileCertificate::GetProductSpecialBuild(std::wstring& out) {
  return GetProductInfo(L"SpecialBuild", out);
}

bool ZNFileCertificate::GetProductVersion(ULARGE_INTEGER& version) {
  if (!LoadVersionInfo()) return false;
  VS_FIXEDFILEINFO* info = nullptr;
  UINT length = 0;
  // The query "\" asks for the fixed, language-independent part of the resource.
  if (!VerQueryValueW(m_data, L"\\", reinterpret_cast<void**>(&info), &length) ||
      info == nullptr || length < sizeof(VS_FIXEDFILEINFO)) {
    return false;
  }
  version.HighPart = info->dwProductVersionMS;
  version.LowPart = info->dwProductVersionLS;
  return true;
}

bool ZNFileCertificate::GetProductVersion(std::wstring& version) {
  ULARGE_INTEGER value = {};
  if (!GetProductVersion(value)) return false;
  ZNStringUtils::Format(version, L"%d.%d.%d.%d", static_cast<int>(HIWORD(value.HighPart)),
                        static_cast<int>(LOWORD(value.HighPart)),
                        static_cast<int>(HIWORD(value.LowPart)),
                        static_cast<int>(LOWORD(value.LowPart)));
  return true;
}

// Returns the member whatever happens, so it is empty until a name has been found, and a later
// failed lookup gives the earlier name. The reference lasts only as long as this object.
const std::wstring& ZNFileCertificate::GetFileSignerInfo() {
  HCERTSTORE store = nullptr;
  HCRYPTMSG message = nullptr;
  if (!CryptQueryObject(CERT_QUERY_OBJECT_FILE, m_path.c_str(),
                        CERT_QUERY_CONTENT_FLAG_ALL, CERT_QUERY_FORMAT_FLAG_ALL, 0, nullptr,
                        nullptr, nullptr, &store, &message, nullptr)) {
    return m_signer;
  }
  DWORD size = 0;
  // The first call only asks for the size, the second fills the buffer.
  if (CryptMsgGetParam(message, CMSG_SIGNER_INFO_PARAM, 0, nullptr, &size) && size != 0) {
    std::vector<unsigned char> bytes(size);
    if (CryptMsgGetParam(message, CMSG_SIGNER_INFO_PARAM, 0, bytes.data(), &size)) {
      const auto* signer = reinterpret_cast<const CMSG_SIGNER_INFO*>(bytes.data());
      CERT_INFO wanted = {};
      // Issuer and serial number hold pointers into bytes, so that buffer must outlive the search.
      // These two fields are all that CERT_FIND_SUBJECT_CERT compares.
      wanted.Issuer = signer->Issuer;
      wanted.SerialNumber = signer->SerialNumber;
      PCCERT_CONTEXT certificate =
          CertFindCertificateInStore(store, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
                                     CERT_FIND_SUBJECT_CERT, &wanted, nullptr);
      if (certificate != nullptr) {
        GetCertificateInfo(certificate);
        CertFreeCertificateContext(certificate);
      }
    }
  }
  if (store != nullptr) CertCloseStore(store, 0);
  if (message != nullptr) CryptMsgClose(message);
  return m_signer;
}

void ZNFileCertificate::GetCertificateInfo(const void* context) {
  PCCERT_CONTEXT certificate = static_cast<PCCERT_CONTEXT>(context);
  const DWORD length =
      CertGetNameStringW(certificate, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, nullptr, 0);
  // The length counts the terminating null, so 1 means there is no name; m_signer is then left as
  // it was.
  if (length <= 1) return;
  std::vector<wchar_t> name(length);
  if (CertGetNameStringW(certificate, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name.data(),
                         length) <= 1) {
    return;
  }
  m_signer.assign(name.data());
}

}  // namespace ZnLib
