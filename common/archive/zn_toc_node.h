#ifndef COMMON_ARCHIVE_ZN_TOC_NODE_H_
#define COMMON_ARCHIVE_ZN_TOC_NODE_H_

#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include "common/archive/zn_compress_code_type.h"
#include "common/archive/zn_node_type.h"
#include "common/foundation/zn_buffer.h"
#include "common/foundation/zn_export.h"

namespace ZnLib {

// One node of an archive's table of contents, and its record format: a type
// byte, for folders a 24-bit big-endian child count, then little-endian
// fields; folders are followed by their children, depth first.
//
// Names below the root are plain names that stay inside the extraction
// target: empty, ".", "..", odd byte lengths, "\", "/", ":", control
// characters and DOS device names are refused both when writing and when
// reading. Reading is bounded: nesting depth, record lengths and inline data
// are checked against the bytes there before they size anything.
class ZN_API ZNTocNode {
 public:
  static constexpr unsigned MAX_INLINE_SIZE = 4096;
  static constexpr unsigned MAX_CHILDREN = 0xFFFFFF;
  static constexpr unsigned MAX_DEPTH = 512;

  using NodeList = std::vector<std::shared_ptr<ZNTocNode>>;

  ZNTocNode(ZNTocNode* parent = nullptr, ZNNodeType type = ZN_NODE_FOLDER);
  // Copies every member and the buffer's bytes; the children are shared.
  ZNTocNode(const ZNTocNode& other);
  ZNTocNode& operator=(const ZNTocNode& other);
  virtual ~ZNTocNode();

  ZNNodeType GetType() const { return type_; }
  bool IsLeaf() const { return type_ != ZN_NODE_FOLDER; }
  bool IsFile() const { return type_ == ZN_NODE_FILE; }
  bool IsData() const { return type_ == ZN_NODE_DATA; }
  NodeList& GetSubNodes() { return children_; }
  const NodeList& GetSubNodes() const { return children_; }
  ZNTocNode* GetParent() const { return parent_; }
  void SetParent(ZNTocNode* parent) { parent_ = parent; }
  // 0 for the root.
  unsigned GetLevel() const;
  unsigned GetFileNameBytesNum() const;

  // This record plus, for a folder, every record below it.
  unsigned long long QuerySerialSize() const;
  // Writes from position on and advances it; false when the records don't
  // fit in the buffer's capacity, a name or inline block is refused, or a
  // folder has more children than the count holds.
  bool Serial(ZNBuffer<unsigned char>& buffer, unsigned& position) const;
  // Parses within the buffer's valid bytes, replacing this node's members
  // and children; advances position.
  bool Deserial(const ZNBuffer<unsigned char>& buffer, unsigned& position);

  unsigned long long TotalRawLength() const;
  unsigned long long TotalCompressLength() const;

  // Whether a name may stand below the root: no delimiter, ":", control
  // character or other character a file name may not hold (* ? " < > |), no
  // half of a surrogate pair alone, no device name, and no trailing dot or
  // blank.
  static bool IsSafeName(const std::wstring& name);

  std::wstring name;
  std::wstring fullPath;
  FILETIME creationTime;
  FILETIME lastAccessTime;
  FILETIME lastWriteTime;
  DWORD attributes;
  unsigned long long rawLength;
  ZNCompressCodeType codec;
  unsigned long long dataOffset;
  unsigned long long compressLength;
  ZNBuffer<unsigned char> buffer;

 private:
  bool SerialRecord(ZNBuffer<unsigned char>& out, unsigned& position) const;
  bool DeserialAt(const ZNBuffer<unsigned char>& in, unsigned& position, unsigned depth);

  NodeList children_;
  ZNNodeType type_;
  ZNTocNode* parent_;
};

}  // namespace ZnLib

#endif  // COMMON_ARCHIVE_ZN_TOC_NODE_H_
