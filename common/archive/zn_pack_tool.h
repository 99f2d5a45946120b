#ifndef COMMON_ARCHIVE_ZN_PACK_TOOL_H_
#define COMMON_ARCHIVE_ZN_PACK_TOOL_H_

#include <string>

#include "common/archive/zn_compress_code_type.h"
#include "common/foundation/zn_export.h"

namespace ZnLib {

class ZNTocNode;

// One-call packing and unpacking, without progress or policy.
class ZN_API ZNPackTool {
 public:
  ZNPackTool() = delete;

  // Packs a folder (its content, or with includeFolder the folder itself)
  // with zlib.
  static bool Compress(const std::wstring& folder, const std::wstring& archive,
                       bool includeFolder);
  static bool Extract(const std::wstring& target, const std::wstring& archive);
  // Fills a folder node's children from a folder on disk.
  static bool GenerateToc(ZNTocNode& node, const std::wstring& path, bool includeFolder,
                          ZNCompressCodeType codec);
};

}  // namespace ZnLib

#endif  // COMMON_ARCHIVE_ZN_PACK_TOOL_H_
