/*
 * Packs and unpacks a folder in one call. Compress fills a root node from the disk and hands it to
 * a packer, which copies the root but shares its children; Extract loads the archive before it
 * extracts.
 */
#include "common/archive/zn_pack_tool.h"

#include "common/archive/zn_folder_node.h"
#include "common/archive/zn_packer.h"
#include "common/archive/zn_toc_node.h"
#include "common/archive/zn_unpacker.h"
#include "common/foundation/zn_file_info.h"
#include "common/foundation/zn_file_path_utils.h"
#include "common/foundation/zn_find_file.h"

namespace ZnLib {

bool ZNPackTool::Compress(const std::wstring& folder, const std::wstring& archive,
                          bool includeFolder) {
  ZNTocNode root;
  if (!GenerateToc(root, folder, includeFolder, ZN_CODEC_ZIP)) return false;
  ZNPacker packer(root);
  return packer.Save(archive);
}

bool ZNPackTool::Extract(const std::wstring& target, const std::wstring& archive) {
  ZNUnpacker unpacker(archive);
  return unpacker.Load(false) && unpacker.Extract(target);
}

bool ZNPackTool::GenerateToc(ZNTocNode& node, const std::wstring& pathIn, bool includeFolder,
                             ZNCompressCodeType codec) {
  if (node.GetType() != ZN_NODE_FOLDER || !ZNFilePathUtils::IsExists(pathIn)) return false;
  if (includeFolder) {
    auto folder = internal::NodeForFolder(node, pathIn);
    if (!folder || !GenerateToc(*folder, folder->fullPath, false, codec)) return false;
    node.GetSubNodes().push_back(folder);
    return true;
  }
  // Trailing slashes go, but three characters stay, so a drive root keeps its slash.
  std::wstring path = pathIn;
  while (path.size() > 3 && (path.back() == L'\\' || path.back() == L'/')) path.pop_back();
  ZNFindFile finder;
  ZNFileInfo info;
  if (!finder.FindFirst(path + L"\\*.*", info)) return false;
  do {
    // continue still runs FindNext in the loop condition, so the walk moves on.
    if (info.IsDots()) continue;
    auto child = internal::NodeFromEntry(node, info, path, codec);
    // A folder is attached only once its content is read; one that can't be read fails the whole
    // walk.
    if (child->GetType() == ZN_NODE_FOLDER && !GenerateToc(*child, child->fullPath, false, codec)) {
      return false;
    }
    node.GetSubNodes().push_back(child);
  } while (finder.FindNext(info));
  return true;
}

}  // namespace ZnLib
