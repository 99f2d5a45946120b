#ifndef COMMON_FOUNDATION_ZN_DOWNLOAD_XML_H_
#define COMMON_FOUNDATION_ZN_DOWNLOAD_XML_H_

#include <string>
#include <vector>

#include "common/foundation/zn_export.h"

namespace ZnLib {

// One FILE entry of a download list (ZNInternetDownload::ParseDownloadXML):
// where to fetch a file, its alternatives, digest, size, name and flags.
// Digest and size stay text as the list writes them.
class ZN_API ZNDownloadXml {
 public:
  ZNDownloadXml();
  ZNDownloadXml(const ZNDownloadXml& other);
  // Takes over the spare URL list; the source's list is left empty.
  ZNDownloadXml(ZNDownloadXml&& other);
  ZNDownloadXml& operator=(const ZNDownloadXml& other);
  ZNDownloadXml& operator=(ZNDownloadXml&& other);
  ~ZNDownloadXml();

  unsigned m_downloadType;
  std::wstring m_downloadUrl;
  // The first SpareUrl element of the entry a parse read (what the record
  // held stays when the entry has none); the list below holds them all.
  std::wstring m_spareUrl;
  // Every SpareUrl element, in document order.
  std::vector<std::wstring> m_spareUrls;
  std::wstring m_md5;
  std::wstring m_fileSize;
  std::wstring m_fileName;
  bool m_updateType;
  bool m_invalidVersion;
  std::wstring m_torrentUrl;
  unsigned long long m_controlFlag;
  std::wstring m_iconUrl;
  std::wstring m_name;
  // The addresses need no redirect resolution.
  bool m_realUrl;
  unsigned m_installType;
};

}  // namespace ZnLib

#endif  // COMMON_FOUNDATION_ZN_DOWNLOAD_XML_H_
