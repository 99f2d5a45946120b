#ifndef COMMON_HOOKS_ZN_HTTP_DOWNLOAD_H_
#define COMMON_HOOKS_ZN_HTTP_DOWNLOAD_H_

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "common/foundation/zn_export.h"
#include "common/foundation/zn_file.h"

namespace ZnLib {

// Downloads one file in blocks, each block fetched by HTTP range requests on
// a thread of its own and written in place into a pre-sized data file (the
// target followed by ".znt"). A state log beside it (the target followed by
// ".znl") records how far every block has come, so an interrupted download
// resumes where each block stopped.
//
// This part holds the state log: its fixed little-endian layout, how blocks
// are cut, and the reading, creating and updating of the log. A block's
// position in the log only ever covers bytes already written; a log that
// does not describe a consistent set of blocks is rejected whole.
class ZN_API ZNHttpDownload {
 public:
#pragma pack(push, 1)
  struct ZNHttpDownloadFileBlock {
    std::uint64_t start;
    std::uint64_t length;
    // start + bytes of the block already written.
    std::uint64_t position;
    std::uint64_t remaining;
    std::uint32_t seconds;
    std::uint32_t unused;
  };

  // The first bytes of the state log, kept in the object too. Paths are
  // zero-terminated wide texts.
  struct ZNHttpDownloadState {
    wchar_t unusedTexts[4][1024];
    wchar_t targetPath[260];
    wchar_t cachePath[260];
    wchar_t logPath[260];
    wchar_t md5[32];
    // Both 80; kept for the file format, never read.
    std::uint16_t ports[2];
    std::uint32_t unused1;
    std::uint64_t totalSize;
    std::uint64_t completedSize;
    std::uint32_t blockCount;
    std::uint32_t unused2;
  };
#pragma pack(pop)

  static constexpr unsigned kMinBlocks = 1;
  static constexpr unsigned kMaxBlocks = 64;

  ZNHttpDownload();
  ~ZNHttpDownload();

  ZNHttpDownload(const ZNHttpDownload&) = delete;
  ZNHttpDownload& operator=(const ZNHttpDownload&) = delete;

  // Blocks for the next fresh start, clamped to 1..64.
  void SetThreadNums(unsigned count);
  // The fresh record of block `index` for the recorded total size and block
  // count; false for an index outside the blocks.
  bool GetBlock(unsigned index, ZNHttpDownloadFileBlock& block) const;
  // Writes a fresh state log (replacing an old one) and keeps the fresh
  // block records.
  bool CreateLogFile();
  // Reads and validates a state log into the object; on failure the object
  // is unchanged and the file is left where it is.
  bool ParseLogFile(const std::wstring& path);
  // Records `bytesDone` for block `index` and writes its 40 bytes through
  // `log`; more bytes than the block holds are refused.
  bool WriteLogBlock(unsigned index, std::uint64_t bytesDone, ZNFile& log);

  std::uint64_t GetTotalSize() const;
  // As found by the last reading of the log.
  std::uint64_t GetCompletedSize() const;
  std::wstring GetCacheFileName() const;
  std::wstring GetMD5() const;
  // Bytes written by all blocks per second spent on them; 0 without blocks
  // or seconds.
  double GetAverageSpeed() const;

  // Sets the target (deriving the data file and log paths) and the total
  // size as a fresh start does, for tests of the log alone. E_INVALIDARG
  // when a path does not fit its field.
  long SetTargetForTesting(const std::wstring& target, std::uint64_t totalSize);
  std::vector<ZNHttpDownloadFileBlock> BlocksForTesting() const;

 private:
  void ResetState();
  // E_INVALIDARG when the target or a derived path exceeds 259 characters.
  long SetTargetPath(const std::wstring& target);

  std::atomic<bool> m_parsed;
  ZNHttpDownloadState m_state;
  std::vector<ZNHttpDownloadFileBlock> m_blocks;
  std::vector<long long> m_lastLogTime;
};

static_assert(sizeof(ZNHttpDownload::ZNHttpDownloadFileBlock) == 40, "block record layout");
static_assert(sizeof(ZNHttpDownload::ZNHttpDownloadState) == 9848, "state record layout");

}  // namespace ZnLib

#endif  // COMMON_HOOKS_ZN_HTTP_DOWNLOAD_H_
