#ifndef COMMON_HOOKS_ZN_HTTP_DOWNLOAD_H_
#define COMMON_HOOKS_ZN_HTTP_DOWNLOAD_H_

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "common/foundation/zn_download_xml.h"
#include "common/foundation/zn_export.h"
#include "common/foundation/zn_file.h"
#include "common/hooks/zn_http_download_callback.h"

namespace ZnLib {

// Downloads one file in blocks, each block fetched by HTTP range requests on
// a thread of its own and written in place into a pre-sized data file (the
// target followed by ".znt"). A state log beside it (the target followed by
// ".znl") records how far every block has come, so an interrupted download
// resumes where each block stopped. The data file is sized only where its
// disk keeps 64 MiB free beside it: a larger size (a server's word alone
// when the record names none) fails the start with ERROR_DISK_FULL, leaving
// neither data file nor log.
//
// Every operation answers with a code: 0 complete, the download codes below,
// E_INVALIDARG for a target whose paths do not fit, or a system error. A
// block's reply is taken only when it answers for exactly the range asked
// for; anything else moves the block to another mirror and is never written.
// No thread is ended forcibly: a stop or a failure shuts the transfers'
// sockets down and joins their threads.
//
// A download that resumes bytes a state log claims checks the finished data
// file against the record's MD5 digest (32 hexadecimal digits, either case)
// before it puts it in place: the log's claims are not proof of the bytes
// under them (a leftover data file may have been damaged or written over
// since). A record whose digest text is anything else names no digest.
// Bytes fetched whole from the server are not checked here, as before: the
// callers check what they install.
//
// The state log holds: its fixed little-endian layout, how blocks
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

  // Result codes (an enum so that callers use them without importing data).
  enum ResultCode : long {
    kBadAddress = static_cast<long>(0xE0000004),
    kNoServer = static_cast<long>(0xE0000005),
    kSizeMismatch = static_cast<long>(0xE0000006),
    kServerFailed = static_cast<long>(0xE0000007),
    kBadLog = static_cast<long>(0xE0000008),
    kStopped = static_cast<long>(0xE000000A),
    kFileFailed = static_cast<long>(0x80004005),
    kAborted = static_cast<long>(0x80004004),
    kWaitFailed = 1,
  };

  enum BlockLimits : unsigned { kMinBlocks = 1, kMaxBlocks = 64 };

  ZNHttpDownload();
  ~ZNHttpDownload();

  ZNHttpDownload(const ZNHttpDownload&) = delete;
  ZNHttpDownload& operator=(const ZNHttpDownload&) = delete;

  // A fresh download of `record` into `target`.
  long Start(const ZNDownloadXml& record, const std::wstring& target,
             ZNHttpDownloadCallback* callback);
  // Resumes from the state log at `logPath`; starts afresh when the server's
  // size or the data file differs from what the log records, or when the log
  // is of another file (its digest is not the record's). A log that does not
  // read as consistent, or lies elsewhere than where it says, is deleted with
  // the data file beside it: kBadLog. Resumed bytes that, once the file is
  // whole, do not give the record's digest are dropped and the file is
  // fetched again from the start, once.
  long Continue(const ZNDownloadXml& record, const std::wstring& logPath,
                ZNHttpDownloadCallback* callback);
  // Runs the block workers until completion, failure or stop. A finished
  // file that does not give the digest a resume set, or that is also another
  // file, is not put in place: kSizeMismatch, with the data file and the log
  // removed. One that does is moved as the file checked, whatever happens
  // to its name meanwhile.
  long Dispatcher();
  // Sleeps `totalMs` in steps of at least 100 ms; true as soon as the
  // callback asks to stop.
  bool WaitForBreak(unsigned totalMs, unsigned stepMs);

  // address -> host, port (80 unless given) and path (query included).
  static bool ParseUrl(const std::wstring& url, std::wstring& host, unsigned short& port,
                       std::wstring& path);
  // The request text; a block request (`ranged`) asks for first..last.
  // False when it would exceed 4096 bytes.
  static bool SetRequest(const std::wstring& host, unsigned short port, const std::wstring& path,
                         bool ranged, std::uint64_t first, std::uint64_t last,
                         std::string& request);

  // Blocks for the next fresh start, clamped to 1..64.
  void SetThreadNums(unsigned count);
  // The fresh record of block `index` for the recorded total size and block
  // count; false for an index outside the blocks.
  bool GetBlock(unsigned index, ZNHttpDownloadFileBlock& block) const;
  // Writes a fresh state log (replacing an old one) and keeps the fresh
  // block records.
  bool CreateLogFile();
  // Reads and validates a state log into the object (its data file and log
  // paths must be its target's with the usual endings); on failure the
  // object is unchanged and the file is left where it is.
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
  struct BlockWorker;
  struct Query;

  static void DownloaderFunc(void* worker);
  static void QuerySizeFunc(void* query);
  static void QueryLocationFunc(void* query);

  void GetNextServer(std::wstring& server);
  long QuerySize(const std::wstring& url, std::uint64_t& size);
  std::wstring QueryLocation(const std::wstring& url);
  // Runs `query` on a thread of its own, polling for a stop every 333 ms.
  bool RunQuery(Query& query, void (*function)(void*));
  long QueryFirstSize(std::uint64_t expected, std::uint64_t& size);
  void TakeMirrors(const ZNDownloadXml& record);
  long ResolveAndParseMirrors(const ZNDownloadXml& record);
  long FreshStart(const ZNDownloadXml& record, const std::wstring& target);
  // Checks the finished data file against the record's digest and, only
  // if it gives it (or there is none), moves it onto the target (through
  // the handle it was checked by); 0, or a failure code.
  long PutInPlace();
  void SpeedLimit(BlockWorker& worker);
  bool StopRequested() const;
  int HighestState(const std::vector<BlockWorker*>& running) const;

  void ResetState();
  // E_INVALIDARG when the target or a derived path exceeds 259 characters.
  long SetTargetPath(const std::wstring& target);

  std::atomic<bool> m_parsed;
  ZNHttpDownloadState m_state;
  std::vector<ZNHttpDownloadFileBlock> m_blocks;
  std::vector<long long> m_lastLogTime;
  std::vector<std::wstring> m_mirrors;
  std::vector<std::wstring> m_serverPool;
  ZNHttpDownloadCallback* m_callback;
  unsigned m_randomState;
  // The record's MD5 digest, or empty when it names none.
  std::wstring m_digest;
};

static_assert(sizeof(ZNHttpDownload::ZNHttpDownloadFileBlock) == 40, "block record layout");
static_assert(sizeof(ZNHttpDownload::ZNHttpDownloadState) == 9848, "state record layout");

}  // namespace ZnLib

#endif  // COMMON_HOOKS_ZN_HTTP_DOWNLOAD_H_
