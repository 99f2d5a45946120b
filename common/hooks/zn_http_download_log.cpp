// The state log of ZNHttpDownload: records, block cutting, reading and
// writing.
#include <windows.h>

#include <cstring>
#include <ctime>
#include <cwchar>

#include "common/hooks/zn_http_download.h"

namespace ZnLib {

namespace {

// Maps a download's progress between memory and a log file made of one fixed header followed by
// 40-byte block records. A fresh start derives the paths, cuts the total size into blocks and
// writes the whole log; a resume reads the log back and accepts it only if its paths and blocks
// agree with each other. While data arrives, single records are rewritten in place and the header
// stays as created. Both the fresh and the resumed route fill the same header and block list,
// which the getters read.
constexpr std::uint64_t kStateSize = sizeof(ZNHttpDownload::ZNHttpDownloadState);
constexpr std::uint64_t kBlockSize = sizeof(ZNHttpDownload::ZNHttpDownloadFileBlock);

// Also gives the offset of a block record, since the records follow the header without gaps: block
// 2 starts at 9848 + 2 * 40 = 9928.
std::uint64_t LogFileSize(std::uint64_t blocks) { return kStateSize + kBlockSize * blocks; }

// Loops because one read may return fewer bytes than asked; a read of 0 bytes means the file ended
// early and counts as failure.
bool ReadExactly(ZNFile& file, void* buffer, DWORD count) {
  char* out = static_cast<char*>(buffer);
  while (count > 0) {
    DWORD read = 0;
    if (!file.Read(out, count, read) || read == 0) {
      return false;
    }
    out += read;
    count -= read;
  }
  return true;
}

bool WriteExactly(ZNFile& file, const void* data, DWORD count) {
  DWORD written = 0;
  return file.Write(data, count, written) && written == count;
}

// Must hold before a field is used as a C string, or the scan would run past the array.
template <size_t N>
bool IsTerminated(const wchar_t (&text)[N]) {
  return wmemchr(text, L'\0', N) != nullptr;
}

// Every condition under which a resumed download could write outside its
// block or claim bytes it never wrote.
bool IsConsistent(const ZNHttpDownload::ZNHttpDownloadState& state,
                  const std::vector<ZNHttpDownload::ZNHttpDownloadFileBlock>& blocks,
                  std::uint64_t& written) {
  if (!IsTerminated(state.targetPath) || !IsTerminated(state.cachePath) ||
      !IsTerminated(state.logPath)) {
    return false;
  }
  // The data file and the log lie beside the target, as a start names them:
  // a log naming another file as its data would have a resume write into it.
  const std::wstring target = state.targetPath;
  if (target.empty() || target + L".znt" != state.cachePath || target + L".znl" != state.logPath) {
    return false;
  }
  std::uint64_t next = 0;
  written = 0;
  for (const auto& block : blocks) {
    // The order matters: start equals next, which earlier passes kept within totalSize, so the
    // subtraction below cannot wrap around. A record with start 50, length 50 and remaining 20
    // must have position 80.
    if (block.start != next || block.remaining > block.length ||
        block.length > state.totalSize - block.start ||
        block.position != block.start + block.length - block.remaining) {
      return false;
    }
    next = block.start + block.length;
    written += block.length - block.remaining;
  }
  // The blocks must cover the file to its last byte, with no gap or overlap.
  return next == state.totalSize && written <= state.totalSize;
}

}  // namespace

ZNHttpDownload::ZNHttpDownload()
    : m_parsed(false), m_state(), m_callback(nullptr), m_randomState(GetTickCount() | 1u) {
  // Set before ResetState, which carries the block count over.
  m_state.blockCount = 2;
  ResetState();
}

ZNHttpDownload::~ZNHttpDownload() = default;

// Clears everything but the block count, so a count chosen through SetThreadNums survives the
// reset.
void ZNHttpDownload::ResetState() {
  const std::uint32_t blocks = m_state.blockCount;
  std::memset(&m_state, 0, sizeof(m_state));
  m_state.ports[0] = 80;
  m_state.ports[1] = 80;
  m_state.blockCount = blocks;
}

long ZNHttpDownload::SetTargetPath(const std::wstring& target) {
  constexpr size_t kField = sizeof(m_state.targetPath) / sizeof(wchar_t);
  const std::wstring cache = target + L".znt";
  const std::wstring log = target + L".znl";
  // With 260 characters per field including the terminator and a four-character ending, the
  // longest target is 255 characters. An embedded zero is refused because wcscpy would cut the
  // path there. Nothing is copied until all checks pass.
  if (target.empty() || cache.size() >= kField || log.size() >= kField ||
      target.find(L'\0') != std::wstring::npos) {
    return E_INVALIDARG;
  }
  wcscpy(m_state.targetPath, target.c_str());
  wcscpy(m_state.cachePath, cache.c_str());
  wcscpy(m_state.logPath, log.c_str());
  return 0;
}

long ZNHttpDownload::SetTargetForTesting(const std::wstring& target, std::uint64_t totalSize) {
  ResetState();
  const long result = SetTargetPath(target);
  if (result == 0) {
    m_state.totalSize = totalSize;
  }
  return result;
}

std::vector<ZNHttpDownload::ZNHttpDownloadFileBlock> ZNHttpDownload::BlocksForTesting() const {
  return m_blocks;
}

void ZNHttpDownload::SetThreadNums(unsigned count) {
  if (count < kMinBlocks) count = kMinBlocks;
  if (count > kMaxBlocks) count = kMaxBlocks;
  m_state.blockCount = count;
}

bool ZNHttpDownload::GetBlock(unsigned index, ZNHttpDownloadFileBlock& block) const {
  const std::uint64_t count = m_state.blockCount;
  if (count == 0 || index >= count) {
    return false;
  }
  std::memset(&block, 0, sizeof(block));
  if (count < 2) {
    block.start = 0;
    block.length = m_state.totalSize;
  } else {
    // The division rounds down and the last block takes the rest: 100 bytes in 3 blocks give
    // lengths 33, 33 and 34. With fewer bytes than blocks, share is 0 and the last block holds
    // everything.
    const std::uint64_t share = m_state.totalSize / count;
    block.start = share * index;
    block.length = index + 1 == count ? m_state.totalSize - block.start : share;
  }
  block.position = block.start;
  block.remaining = block.length;
  return true;
}

bool ZNHttpDownload::CreateLogFile() {
  const unsigned count = m_state.blockCount;
  if (count < kMinBlocks || count > kMaxBlocks) {
    return false;
  }
  ZNFile log;
  // CREATE_ALWAYS empties an existing log, so a later failure here does not bring the old one
  // back. The seek makes the header land at offset 0 wherever sizing left the file position.
  if (!log.Create(m_state.logPath, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL) ||
      !log.SetLength(LogFileSize(count)) || !log.SeekBeginOfFile() ||
      !WriteExactly(log, &m_state, sizeof(m_state))) {
    return false;
  }
  std::vector<ZNHttpDownloadFileBlock> blocks(count);
  for (unsigned i = 0; i < count; ++i) {
    if (!GetBlock(i, blocks[i]) || !WriteExactly(log, &blocks[i], sizeof(blocks[i]))) {
      return false;
    }
  }
  // Replaced only after every record is written, so a failed call keeps the previous block list.
  m_blocks = std::move(blocks);
  m_lastLogTime.assign(count, _time64(nullptr));
  m_parsed = false;
  return true;
}

bool ZNHttpDownload::ParseLogFile(const std::wstring& path) {
  // An object that already holds a parsed log is not read again; CreateLogFile and WriteLogBlock
  // clear the flag.
  if (m_parsed) {
    return true;
  }
  ZNFile log;
  if (!log.Create(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING,
                  FILE_ATTRIBUTE_NORMAL)) {
    return false;
  }
  ZNHttpDownloadState state;
  unsigned long long size = 0;
  if (!log.GetSize(size) || !ReadExactly(log, &state, sizeof(state))) {
    return false;
  }
  // The count is checked before it sizes the vector, and the file must match it exactly: 2 blocks
  // need 9928 bytes.
  if (state.blockCount < kMinBlocks || state.blockCount > kMaxBlocks ||
      size != LogFileSize(state.blockCount)) {
    return false;
  }
  std::vector<ZNHttpDownloadFileBlock> blocks(state.blockCount);
  if (!ReadExactly(log, blocks.data(), static_cast<DWORD>(kBlockSize * blocks.size()))) {
    return false;
  }
  std::uint64_t written = 0;
  if (!IsConsistent(state, blocks, written)) {
    return false;
  }
  // Recomputed from the block records, because WriteLogBlock updates those and not the header.
  state.completedSize = written;
  m_state = state;
  m_blocks = std::move(blocks);
  m_lastLogTime.assign(m_blocks.size(), _time64(nullptr));
  m_parsed = true;
  return true;
}

// Call it only after the bytes are in the data file, since a resume relies on the recorded
// position. bytesDone is the block's total so far, not an increment. The record in memory changes
// before the write, so it stays ahead of the log if that write fails.
bool ZNHttpDownload::WriteLogBlock(unsigned index, std::uint64_t bytesDone, ZNFile& log) {
  if (index >= m_blocks.size() || bytesDone > m_blocks[index].length) {
    return false;
  }
  ZNHttpDownloadFileBlock& block = m_blocks[index];
  block.position = block.start + bytesDone;
  block.remaining = block.length - bytesDone;
  const long long now = _time64(nullptr);
  // Adds whole seconds since the last counted time: from 100 to 103 adds 3. Calls within the same
  // second, or after the clock went back, add nothing and leave the reference time alone.
  if (now > m_lastLogTime[index]) {
    block.seconds += static_cast<std::uint32_t>(now - m_lastLogTime[index]);
    m_lastLogTime[index] = now;
  }
  m_parsed = false;
  unsigned long long at = 0;
  return log.Seek(static_cast<long long>(LogFileSize(index)), FILE_BEGIN, at) &&
         WriteExactly(log, &block, sizeof(block));
}

std::uint64_t ZNHttpDownload::GetTotalSize() const { return m_state.totalSize; }

std::uint64_t ZNHttpDownload::GetCompletedSize() const { return m_state.completedSize; }

std::wstring ZNHttpDownload::GetCacheFileName() const { return m_state.cachePath; }

std::wstring ZNHttpDownload::GetMD5() const {
  // The field may use all 32 characters without a terminator, so the length is bounded.
  return std::wstring(m_state.md5, wcsnlen(m_state.md5, 32));
}

double ZNHttpDownload::GetAverageSpeed() const {
  std::uint64_t bytes = 0;
  std::uint64_t seconds = 0;
  for (const auto& block : m_blocks) {
    bytes += block.length - block.remaining;
    seconds += block.seconds;
  }
  if (m_blocks.empty() || seconds == 0) {
    return 0.0;
  }
  // Seconds are summed over blocks that may run side by side, so this is a per-block rate: two
  // blocks of 1000 bytes in 10 seconds each give 2000 / 20 = 100.
  return static_cast<double>(bytes) / static_cast<double>(seconds);
}

}  // namespace ZnLib
