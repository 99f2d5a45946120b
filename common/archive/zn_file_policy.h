#ifndef COMMON_ARCHIVE_ZN_FILE_POLICY_H_
#define COMMON_ARCHIVE_ZN_FILE_POLICY_H_

#include <map>
#include <set>
#include <string>

#include "common/archive/zn_packer_policy.h"
#include "common/foundation/zn_export.h"

namespace ZnLib {

// The packer's per-file policy: skips files and folders by extension or
// name, stores files outside a size range uncompressed, and picks a file's
// codec by its extension (the lowest codec whose list holds it). Extensions
// are compared lower-cased with their leading dot.
class ZN_API ZNFilePolicy : public ZNPackerPolicy {
 public:
  explicit ZNFilePolicy(ZNCompressCodeType codec = ZN_CODEC_ZIP);

  // Lists are split at ';' and blanks.
  void SetIgnoreFilter(const std::wstring& extensions);
  void SetCodecByExts(const std::wstring& extensions, ZNCompressCodeType codec);
  void SetIgnoreFileName(const std::wstring& name, bool ignore);
  void ClearIgnoreFileNames();
  void SetProcessRange(unsigned long long minimum, unsigned long long maximum);

  void applyPolicy(ZNTocNode& node, bool& skip) override;

 private:
  std::set<std::wstring> ignoreFilter_;
  unsigned long long minimum_;
  unsigned long long maximum_;
  std::map<ZNCompressCodeType, std::set<std::wstring>> codecExtensions_;
  std::map<std::wstring, bool> ignoredNames_;
};

}  // namespace ZnLib

#endif  // COMMON_ARCHIVE_ZN_FILE_POLICY_H_
