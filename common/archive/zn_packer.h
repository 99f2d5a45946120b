#ifndef COMMON_ARCHIVE_ZN_PACKER_H_
#define COMMON_ARCHIVE_ZN_PACKER_H_

#include <windows.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/archive/zn_compress_progress.h"
#include "common/archive/zn_packer_policy.h"
#include "common/archive/zn_toc_node.h"
#include "common/foundation/zn_export.h"

namespace ZnLib {

class ZNCompressConverter;
class ZNFile;

// Turns a folder (or a tree built through Toc) into a ZNZ archive: header,
// a reserved table of contents, the nodes' data depth first, the solid
// stream, then the table written into its place.
//
// The lengths recorded are the bytes actually encoded, so a file that
// changed since loading is stored as it was read. A save changes the tree
// (offsets, lengths, codecs): a tree is saved once. A failed or cancelled
// save returns false; Save (path) then removes the file it made.
class ZN_API ZNPacker {
 public:
  static constexpr unsigned BLOCK_SIZE = 1048576;

  explicit ZNPacker(ZNCompressCodeType codec = ZN_CODEC_ZIP, unsigned level = 5);
  // The tree is a copy of node, sharing its children.
  explicit ZNPacker(const ZNTocNode& node);
  virtual ~ZNPacker();
  ZNPacker(const ZNPacker&) = delete;
  ZNPacker& operator=(const ZNPacker&) = delete;

  virtual bool LoadFolder(const std::wstring& path, bool includeFolder);
  // From the file's current position; the archive's offsets count from the
  // file's first byte.
  virtual bool Save(ZNFile& file);
  // A new file at a drive or UNC path; its missing folders are made.
  virtual bool Save(const std::wstring& path);

  void Cancel();
  void Clear();
  void SetDefaultCodec(ZNCompressCodeType codec) { defaultCodec_ = codec; }
  void SetLevel(unsigned level) { level_ = level; }
  // Used for its own Codec() from then on.
  void SetEncoder(const std::shared_ptr<ZNCompressConverter>& encoder);
  void SetPolicy(const std::shared_ptr<ZNPackerPolicy>& policy);
  std::shared_ptr<ZNPackerPolicy> GetPolicy() const { return policy_; }
  void SetProgress(ZNCompressProgress* progress) { progress_ = progress; }
  ZNTocNode& Toc() { return tree_; }
  const ZNTocNode& Toc() const { return tree_; }

 protected:
  virtual std::shared_ptr<ZNCompressConverter> GetEncoder(unsigned codec,
                                                          const void* param = nullptr);
  virtual bool LoadRecursive(ZNTocNode& node, const std::wstring& path);
  virtual bool SetFileError(ZNCompressProgress::ZNErrorType type, const std::wstring& path,
                            DWORD error);
  virtual void SetDataError(ZNCompressProgress::ZNErrorType type, unsigned long long detail);

  bool SaveNode(ZNTocNode& node, ZNFile& file, std::vector<std::wstring>& solid);
  bool CompressBufferToFile(const unsigned char* block, unsigned length, ZNTocNode& node,
                            ZNFile& file, ZNCompressConverter* encoder,
                            unsigned long long& written);

 private:
  bool SaveData(ZNTocNode& node, ZNFile& file, std::vector<std::wstring>& solid);
  bool WriteAll(ZNFile& file, const unsigned char* data, unsigned size);
  bool Flush(ZNTocNode& node, ZNFile& file, ZNCompressConverter* encoder);
  bool SaveSolid(ZNFile& file, const std::vector<std::wstring>& solid);
  bool SaveFailed();

  ZNTocNode tree_;
  ZNCompressCodeType defaultCodec_;
  unsigned level_;
  std::shared_ptr<ZNPackerPolicy> policy_;
  ZNCompressProgress* progress_;
  unsigned long long totalRawLength_;
  unsigned long long rawDone_;
  std::atomic<bool> cancel_;
  ZNTocNode* lastSolidNode_;
  unsigned long long solidRawTotal_;
  std::vector<ZNTocNode*> solidNodes_;
  std::map<unsigned, std::shared_ptr<ZNCompressConverter>> encoders_;
  std::vector<unsigned char> block_;
};

}  // namespace ZnLib

#endif  // COMMON_ARCHIVE_ZN_PACKER_H_
