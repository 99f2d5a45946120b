#ifndef COMMON_FOUNDATION_ZN_FILE_CERTIFICATE_H_
#define COMMON_FOUNDATION_ZN_FILE_CERTIFICATE_H_

#include <windows.h>

#include <string>
#include <vector>

#include "common/foundation/zn_export.h"

namespace ZnLib {

// Who signed an executable or library, and what its version resource says.
//
// The signer name is read from the file's embedded signature as is: nothing
// verifies the certificate chain, the signature or the file's integrity, so
// the name is not a proof of origin and must not gate trust decisions.
//
// The version resource is read once, on the first version query. A file
// without one makes every version query false. An object belongs to one thread.
class ZN_API ZNFileCertificate {
 public:
  explicit ZNFileCertificate(const std::wstring& path);
  ~ZNFileCertificate();

  ZNFileCertificate(const ZNFileCertificate&) = delete;
  ZNFileCertificate& operator=(const ZNFileCertificate&) = delete;

  // The simple display name of the signer's certificate; empty for an
  // unsigned file. A failed lookup keeps the name found before.
  const std::wstring& GetFileSignerInfo();

  // The version strings. True when the resource could be read, even when no
  // translation holds the string (then `out` is unchanged). When several
  // translations hold it, the last one wins.
  bool GetProductComments(std::wstring& out);
  bool GetProductCompanyName(std::wstring& out);
  bool GetProductFileDescription(std::wstring& out);
  bool GetProductFileVersion(std::wstring& out);
  bool GetProductInternalName(std::wstring& out);
  bool GetProductLegalCopyright(std::wstring& out);
  bool GetProductLegalTrademarks(std::wstring& out);
  bool GetProductOriginalFileName(std::wstring& out);
  bool GetProductPrivateBuild(std::wstring& out);
  bool GetProductProductName(std::wstring& out);
  bool GetProductProductVersion(std::wstring& out);
  bool GetProductSpecialBuild(std::wstring& out);

  // The fixed product version: HighPart ProductVersionMS, LowPart ProductVersionLS.
  bool GetProductVersion(ULARGE_INTEGER& version);
  // The same as "major.minor.build.revision".
  bool GetProductVersion(std::wstring& version);

 private:
  bool LoadVersionInfo();
  bool GetProductInfo(const wchar_t* name, std::wstring& out);
  void GetCertificateInfo(const void* certificate);

  std::vector<std::wstring> m_blocks;
  bool m_loaded;
  HGLOBAL m_memory;
  void* m_data;
  std::wstring m_path;
  std::wstring m_signer;
};

}  // namespace ZnLib

#endif  // COMMON_FOUNDATION_ZN_FILE_CERTIFICATE_H_
