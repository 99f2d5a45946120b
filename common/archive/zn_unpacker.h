#ifndef COMMON_ARCHIVE_ZN_UNPACKER_H_
#define COMMON_ARCHIVE_ZN_UNPACKER_H_

#include <windows.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/archive/zn_compress_progress.h"
#include "common/archive/zn_toc_node.h"
#include "common/foundation/zn_export.h"

namespace ZnLib {

class ZNCompressConverter;
class ZNFile;

// Reads a ZNZ archive from a path, from numbered volumes, or from an open
// file at its position, and extracts it into a folder, reporting through a
// ZNCompressProgress. The protected hooks let an installer map targets, see
// every node and decide which file-system errors to pass over.
//
// What it guarantees: the archive's side is never passed over. A short,
// truncated or corrupt archive fails with a numbered error (reading
// 0x10000002, decoding 0x30000003, table 0x30000001); every coded node must
// decode to exactly its raw length with its stream ended. Only target-side
// steps (folders, removing, creating and writing outputs) ask
// CheckIgnoreWhenFilesystemError. Names stay inside the target (the table
// refuses others). Files completed before a failure stay. What an
// extraction writes is bounded by the archive's size: Load refuses nodes
// whose data overlap and raw lengths beyond their codec's ratio.
class ZN_API ZNUnpacker {
 public:
  using SolidList = std::vector<std::shared_ptr<ZNTocNode>>;

  // Largest data node received into memory.
  static constexpr unsigned long long MAX_DATA_NODE = 64ull << 20;
  static constexpr unsigned MAX_TOC_SIZE = 52428800;
  static constexpr unsigned BLOCK_SIZE = 524288;
  // Most raw bytes a node may declare per byte of its data: deflate gives
  // at most 1032 (258 bytes for two bits); LZMA comes near 7,100 (a run of
  // zeros) and no stream goes past 8192. Codecs a program registers are
  // held to the LZMA figure. Checked with the layout, before anything is
  // written.
  static constexpr unsigned long long MAX_ZIP_RATIO = 1032;
  static constexpr unsigned long long MAX_CODED_RATIO = 8192;

  explicit ZNUnpacker(const std::wstring& path);
  // Reads from the file's current position; with own, closes it when done.
  ZNUnpacker(ZNFile* file, bool own);
  ZNUnpacker();
  virtual ~ZNUnpacker();
  ZNUnpacker(const ZNUnpacker&) = delete;
  ZNUnpacker& operator=(const ZNUnpacker&) = delete;

  // volumes: read path.part0, path.part1, ... when the path ends in ".part0".
  virtual bool Load(bool volumes);
  // False on any failure and after a cancel; End is called with the cancel
  // flag once the walk began. A cancel holds for the object's life: one
  // given before Extract (while Load ran) ends it before it makes anything.
  virtual bool Extract(const std::wstring& target);
  virtual void Cancel();
  virtual bool ExtractNode(ZNTocNode& node, const std::wstring& folder);

  void SetProgress(ZNCompressProgress* progress) { progress_ = progress; }
  void SetIgnoreFileError(bool ignore) { ignoreFileError_ = ignore; }
  ZNTocNode& Toc() { return tree_; }
  const ZNTocNode& Toc() const { return tree_; }
  unsigned char Version() const { return version_; }

 protected:
  virtual bool LoadFromFile(ZNFile& file);
  virtual std::shared_ptr<ZNCompressConverter> GetCodec(unsigned codec);
  virtual bool ExtractSolidNode(ZNTocNode& node, const std::wstring& folder);
  virtual bool BeforeNodeExtract(ZNTocNode& node, std::wstring& folder, std::wstring& name,
                                 bool& skip);
  virtual void DuringNodeExtract(const ZNTocNode& node, unsigned long long progress);
  // A file node's target as the walk (or the solid pass) found it, right
  // before it removes or creates anything there: what stands at `target`
  // (its attributes, INVALID_FILE_ATTRIBUTES where nothing does).
  // A subclass that must know this for every file learns it here instead
  // of looking again (under Wine a look for a missing name scans its
  // folder, the dearest step of a small file). Returns whether something is
  // still there for the walk to remove: a subclass may have taken it away.
  virtual bool OutputExamined(const ZNTocNode& node, const std::wstring& target, DWORD attributes);
  // The walk (or the solid pass) could not remove what stands at `target`
  // (held by another program without leave to remove it, say): that file
  // stays untouched, whether the error is then passed over or fails the run.
  virtual void OutputNotRemoved(const ZNTocNode& node, const std::wstring& target);
  // Removes what stands at `target` before the file is created anew; false
  // with the error set (GetLastError) when it stays. A subclass may refuse
  // a file it found held when it looked and must leave to its holder, even
  // one its holder has let go of since.
  virtual bool RemoveOutput(const ZNTocNode& node, const std::wstring& target);
  // A file node's output, whole and given its times, still open as `file`
  // (with leave to read its attributes): a subclass that must tell which
  // file it left there does so without opening it again.
  virtual void OutputWritten(const ZNTocNode& node, const std::wstring& target, HANDLE file);
  virtual bool AfterNodeExtract(const ZNTocNode& node);
  virtual bool MakeDir(const std::wstring& path);
  virtual bool CheckIgnoreWhenFilesystemError(DWORD error, const std::wstring& path);
  virtual bool SetFileError(ZNCompressProgress::ZNErrorType type, const std::wstring& path,
                            DWORD error);
  virtual void SetDataError(ZNCompressProgress::ZNErrorType type, unsigned long long detail);

  void DeleteAllFiles();
  // One part of a node's data, read from volume's position: stored bytes are
  // copied, coded ones decoded; into output, or into the node's buffer when
  // output is null (a data node). rawLength is the node's raw length.
  bool ExtractNodeToFile(const std::wstring& target, ZNTocNode& node,
                         ZNCompressConverter* decoder, ZNFile& volume, ZNFile* output,
                         unsigned long long partLength, unsigned long long rawLength);
  // A whole file node from the current file at its data offset, without
  // volumes; makes the output itself.
  bool ExtractNodeToFile(const std::wstring& target, ZNTocNode& node,
                         ZNCompressConverter* decoder);
  bool GetSolidNodeInfo(const std::wstring& folder, ZNTocNode& node, SolidList& list);
  bool ExtractSolidNodeToFile(SolidList& list, ZNTocNode& carrying, ZNCompressConverter* decoder);
  // The same distribution from the current file alone.
  bool ExtractSolidNodeToFile(SolidList& list, unsigned long long offset,
                              unsigned long long rawLength, ZNCompressConverter* decoder);

  bool IsCancelled() const { return cancel_.load(); }
  bool IgnoreFileError() const { return ignoreFileError_; }
  ZNCompressProgress* Progress() const { return progress_; }
  const std::wstring& TargetFolder() const { return targetFolder_; }

 private:
  enum class Step { kFailed, kSkipped, kDone };
  struct SolidState;

  bool OpenForReading(const std::wstring& path, std::unique_ptr<ZNFile>& file);
  static bool RawLengthFits(unsigned codec, unsigned long long rawLength,
                           unsigned long long compressLength);
  bool CheckLayout(unsigned long long dataStart) const;
  bool VolumeSizes(std::vector<unsigned long long>& sizes);
  // Positions at offset and checks that length bytes follow; reports.
  bool Locate(unsigned long long offset, unsigned long long length, size_t& volume,
              unsigned long long& within, std::vector<unsigned long long>& sizes);
  bool ReadAll(ZNFile& file, unsigned char* data, DWORD size);
  Step ExtractLeaf(ZNTocNode& node, const std::wstring& target);
  Step PrepareOutput(const ZNTocNode& node, const std::wstring& target, ZNFile& output);
  bool ReadNodeData(ZNTocNode& node, const std::wstring& target, ZNCompressConverter* decoder,
                    ZNFile* output);
  bool FinishDecoding(ZNTocNode& node, ZNCompressConverter* decoder, const std::wstring& target,
                      ZNFile* output);
  bool WriteOutput(ZNTocNode& node, const std::wstring& target, ZNFile* output,
                   const unsigned char* data, unsigned size);
  bool CollectSolid(const std::wstring& folder, ZNTocNode& node, SolidList& list, bool discard);
  // The file node that carries the solid stream, if any.
  ZNTocNode* FindSolidCarrier();
  bool RunSolid(SolidList& list, unsigned long long offset, unsigned long long length,
                unsigned long long rawLength, ZNCompressConverter* decoder, bool volumes);
  void SetFolderAttributesAndTimes(const ZNTocNode& node, const std::wstring& target);

  ZNTocNode tree_;
  unsigned char version_;
  std::unique_ptr<ZNFile> ownedFile_;
  std::vector<std::unique_ptr<ZNFile>> openedVolumes_;
  ZNFile* currentFile_;
  ZNFile* givenFile_;
  std::vector<ZNFile*> volumes_;
  std::wstring path_;
  std::wstring targetFolder_;
  bool loaded_;
  std::map<unsigned, std::shared_ptr<ZNCompressConverter>> decoders_;
  std::atomic<bool> cancel_;
  ZNCompressProgress* progress_;
  unsigned long long totalCompressLength_;
  unsigned long long extractedCompressLength_;
  bool ignoreFileError_;
  // Of the node being extracted.
  unsigned long long nodeRawDone_;
  unsigned long long nodeInputDone_;
  bool nodeOutputFailed_;
  std::vector<std::pair<const ZNTocNode*, std::wstring>> solidFolders_;
  // Whether this extraction's walk has started the solid pass.
  bool solidPassRan_;
};

}  // namespace ZnLib

#endif  // COMMON_ARCHIVE_ZN_UNPACKER_H_
