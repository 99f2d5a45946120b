/*
 * Sets the starting values of a download record and defines its copies and moves. A move hands
 * over only the spare URL list and copies the other fields, so the source keeps its strings and
 * flags.
 */
#include "common/foundation/zn_download_xml.h"

#include <utility>

namespace ZnLib {

// Type 1 and an update type of true are what a parsed entry keeps when it names neither.
ZNDownloadXml::ZNDownloadXml()
    : m_downloadType(1),
      m_updateType(true),
      m_invalidVersion(false),
      m_controlFlag(0),
      m_realUrl(false),
      m_installType(0) {}

ZNDownloadXml::ZNDownloadXml(const ZNDownloadXml& other) = default;

ZNDownloadXml::ZNDownloadXml(ZNDownloadXml&& other)
    : m_downloadType(other.m_downloadType),
      m_downloadUrl(other.m_downloadUrl),
      m_spareUrl(other.m_spareUrl),
      m_spareUrls(std::move(other.m_spareUrls)),
      m_md5(other.m_md5),
      m_fileSize(other.m_fileSize),
      m_fileName(other.m_fileName),
      m_updateType(other.m_updateType),
      m_invalidVersion(other.m_invalidVersion),
      m_torrentUrl(other.m_torrentUrl),
      m_controlFlag(other.m_controlFlag),
      m_iconUrl(other.m_iconUrl),
      m_name(other.m_name),
      m_realUrl(other.m_realUrl),
      m_installType(other.m_installType) {
  other.m_spareUrls.clear();
}

ZNDownloadXml& ZNDownloadXml::operator=(const ZNDownloadXml& other) = default;

ZNDownloadXml& ZNDownloadXml::operator=(ZNDownloadXml&& other) {
  // A self-move would otherwise reach the clear below and lose its own list.
  if (this == &other) return *this;
  *this = static_cast<const ZNDownloadXml&>(other);
  m_spareUrls = std::move(other.m_spareUrls);
  // A vector assigned from is left unspecified, so this makes it empty.
  other.m_spareUrls.clear();
  return *this;
}

ZNDownloadXml::~ZNDownloadXml() = default;

}  // namespace ZnLib
