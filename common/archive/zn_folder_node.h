#ifndef COMMON_ARCHIVE_ZN_FOLDER_NODE_H_
#define COMMON_ARCHIVE_ZN_FOLDER_NODE_H_

#include <windows.h>

#include <memory>
#include <string>

#include "common/archive/zn_toc_node.h"
#include "common/foundation/zn_file_info.h"

namespace ZnLib {
namespace internal {

// The node for one entry of a folder listing: a folder, or a file with its
// size as raw length and the given codec.
inline std::shared_ptr<ZNTocNode> NodeFromEntry(ZNTocNode& parent, const ZNFileInfo& info,
                                                const std::wstring& folder,
                                                ZNCompressCodeType codec) {
  auto node = std::make_shared<ZNTocNode>(&parent, info.IsDir() ? ZN_NODE_FOLDER : ZN_NODE_FILE);
  node->name = info.GetFileName();
  node->fullPath = folder + L"\\" + info.GetFileName();
  node->attributes = static_cast<DWORD>(info.GetAttribuite());
  node->creationTime = info.GetCreateTime();
  node->lastAccessTime = info.GetAccessTime();
  node->lastWriteTime = info.GetModifyTime();
  if (!info.IsDir()) {
    node->rawLength = info.GetSize();
    node->codec = codec;
  }
  return node;
}

// The folder node for `path` itself, named after its last element, with the
// folder's times and attributes; null when it has no name or can't be read.
inline std::shared_ptr<ZNTocNode> NodeForFolder(ZNTocNode& parent, std::wstring path) {
  while (path.size() > 1 && (path.back() == L'\\' || path.back() == L'/')) path.pop_back();
  const size_t slash = path.find_last_of(L"\\/");
  if (slash == std::wstring::npos || slash + 1 >= path.size()) return nullptr;
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    return nullptr;
  }
  HANDLE handle = CreateFileW(path.c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return nullptr;
  auto node = std::make_shared<ZNTocNode>(&parent, ZN_NODE_FOLDER);
  const BOOL timed =
      GetFileTime(handle, &node->creationTime, &node->lastAccessTime, &node->lastWriteTime);
  CloseHandle(handle);
  if (!timed) return nullptr;
  node->name = path.substr(slash + 1);
  node->fullPath = path;
  node->attributes = attributes;
  return node;
}

}  // namespace internal
}  // namespace ZnLib

#endif  // COMMON_ARCHIVE_ZN_FOLDER_NODE_H_
