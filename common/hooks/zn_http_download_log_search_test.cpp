#include <windows.h>

#include <cstdint>
#include <algorithm>
#include <cstring>
#include <cwchar>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/foundation/zn_file.h"
#include "common/hooks/zn_http_download.h"
#include "testing/folder_contents.h"
#include "testing/input_search.h"
#include "testing/scoped_temp_dir.h"

namespace {

using ZnLib::ZNFile;
using ZnLib::ZNHttpDownload;

struct Progress {
  std::uint64_t total;
  unsigned blocks;
  std::vector<std::uint64_t> done;  // bytes written by each block, in order
};

// The log a start of `target` writes and updates as its blocks progress.
std::string WrittenLog(const std::wstring& target, const Progress& progress) {
  ZNHttpDownload download;
  EXPECT_EQ(0, download.SetTargetForTesting(target, progress.total));
  download.SetThreadNums(progress.blocks);
  EXPECT_TRUE(download.CreateLogFile());
  const std::wstring path = target + L".znl";
  ZNFile log;
  EXPECT_TRUE(log.Create(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL));
  for (unsigned i = 0; i < progress.done.size(); ++i) {
    EXPECT_TRUE(download.WriteLogBlock(i, progress.done[i], log)) << i;
  }
  log.Close();
  const std::string bytes = qvtest::ReadFileBytes(path);
  DeleteFileW(path.c_str());
  return bytes;
}

std::string Text(std::uint64_t value) { return std::to_string(value); }

std::string Narrow(const std::wstring& text) {
  std::string out = "\"";
  for (wchar_t c : text) out += c >= 0x20 && c < 0x80 ? static_cast<char>(c) : '?';
  return out + "\"";
}

// A path field of the log set to a path built from its target field: the
// target's own data file, or one that a rule looser than "the target plus
// .znt" would take (another folder, a stream, a device, another name with the
// same ending, a long-path prefix).
void SetPathField(std::string& bytes, size_t hash) {
  using State = ZNHttpDownload::ZNHttpDownloadState;
  State state;
  if (bytes.size() < sizeof(state)) return;
  std::memcpy(&state, bytes.data(), sizeof(state));
  constexpr size_t kField = sizeof(state.cachePath) / sizeof(wchar_t);
  const std::wstring target(state.targetPath, wcsnlen(state.targetPath, kField));
  const size_t slash = target.find_last_of(L"\\/");
  const std::wstring folder = slash == std::wstring::npos ? L"" : target.substr(0, slash + 1);
  const std::wstring name = target.substr(folder.size());
  const std::wstring paths[] = {
      target + L".znt",
      folder + L"..\\" + name + L".znt",
      L"\\\\?\\" + target + L".znt",
      target + L":data.znt",
      folder + L"CON.znt",
      folder + L"COM1:" + name + L".znt",
      folder + L"other.znt",
      target + L".znt.znt",
      target.substr(0, target.empty() ? 0 : target.size() - 1) + L".znt",
      L"C:\\Windows\\win.ini:" + name + L".znt",
      target + L".znl",
  };
  const std::wstring& path = paths[(hash / 7) % (sizeof(paths) / sizeof(paths[0]))];
  if (path.size() >= kField) return;
  wchar_t* field = (hash / 77) % 4 == 0 ? state.logPath : state.cachePath;
  std::fill(field, field + kField, L'\0');
  std::copy(path.begin(), path.end(), field);
  std::memcpy(&bytes[0], &state, sizeof(state));
}

// What a resume may rely on in a log it accepted: blocks that follow one
// another from 0 without overlap, each one's written bytes inside it, the
// blocks' lengths adding up to the total and their written bytes to the
// completed size, and as its data file the target field's own path plus ".znt".
bool Consistent(const ZNHttpDownload& download, const std::string& log, std::string& why) {
  const auto blocks = download.BlocksForTesting();
  const std::uint64_t total = download.GetTotalSize();
  if (blocks.size() < ZNHttpDownload::kMinBlocks || blocks.size() > ZNHttpDownload::kMaxBlocks) {
    why = "accepted " + Text(blocks.size()) + " blocks";
    return false;
  }
  std::uint64_t next = 0, written = 0;
  for (size_t i = 0; i < blocks.size(); ++i) {
    const auto& b = blocks[i];
    const std::string at = "block " + Text(i) + " (start " + Text(b.start) + ", length " +
                           Text(b.length) + ", position " + Text(b.position) + ", remaining " +
                           Text(b.remaining) + ", total " + Text(total) + ")";
    if (b.start != next) {
      why = at + " does not follow the block before";
      return false;
    }
    if (b.length > total - b.start) {
      why = at + " ends past the total";
      return false;
    }
    if (b.remaining > b.length || b.position < b.start ||
        b.position - b.start != b.length - b.remaining) {
      why = at + " claims bytes outside itself";
      return false;
    }
    next = b.start + b.length;
    written += b.length - b.remaining;
  }
  if (next != total) {
    why = "the blocks end at " + Text(next) + ", not at the total " + Text(total);
    return false;
  }
  if (written > total || download.GetCompletedSize() != written) {
    why = "completed " + Text(download.GetCompletedSize()) + " for " + Text(written) +
          " bytes written of " + Text(total);
    return false;
  }
  // The log's own target field, read from its bytes: the data file is that
  // path with ".znt" added, and nothing else (a resume writes into it).
  ZNHttpDownload::ZNHttpDownloadState state = {};
  std::memcpy(&state, log.data(), std::min(log.size(), sizeof(state)));
  const std::wstring target(state.targetPath,
                            wcsnlen(state.targetPath, sizeof(state.targetPath) / sizeof(wchar_t)));
  const std::wstring cache = download.GetCacheFileName();
  if (cache != target + L".znt") {
    why = "a data file " + Narrow(cache) + " for the target " + Narrow(target);
    return false;
  }
  return true;
}

// State logs a start wrote, then changed: each reading returns within the
// search's bounds; an accepted log describes a consistent set of blocks,
// a refused one leaves the object as it was; and the reading changes no
// file, the log and the data file beside it included.
TEST(ZNHttpDownloadLogSearchTest, ChangedLogsReadConsistentOrNotAtAll) {
  qvtest::ScopedTempDir dir;
  const std::wstring target = dir.Join(L"t.bin");
  const Progress progress[] = {
      {10, 3, {2, 0, 4}},
      {1, 1, {1}},
      {(1ull << 33) + 5, 8, {0, 1ull << 30, 7, 0, 0, (1ull << 30) - 1, 0, 1ull << 30}},
      {1000, 64, {15, 15, 0, 3}},
      {0xFFFFFFFFull + 2, 2, {0xFFFFFFFFull / 2, 1}},
  };
  // The four unused texts lead the log and are never read: the search
  // changes the bytes behind them, and puts them back as zeros.
  const size_t unused = sizeof(ZNHttpDownload::ZNHttpDownloadState::unusedTexts);
  std::vector<std::string> seeds;
  for (const Progress& p : progress) seeds.push_back(WrittenLog(target, p).substr(unused));

  const std::wstring log = target + L".znl";
  // A data file of the download's, which reading the log must not touch.
  ASSERT_TRUE(qvtest::WriteFileBytes(target + L".znt", "data file bytes"));
  qvtest::InputSearch search("download state logs", 1500, "download-state-logs", 24261229);
  search.Run(seeds, [&](const std::string& input, std::string& why) {
    std::string bytes = std::string(unused, '\0') + input;
    // A block's position has to agree with its length and what remains of
    // it, which a change of one field rarely keeps: now and then it is made
    // to agree, so that the checks behind that agreement are reached too.
    if (std::hash<std::string>()(input) % 3 == 0) {
      using Block = ZNHttpDownload::ZNHttpDownloadFileBlock;
      for (size_t at = sizeof(ZNHttpDownload::ZNHttpDownloadState);
           at + sizeof(Block) <= bytes.size(); at += sizeof(Block)) {
        Block block;
        std::memcpy(&block, &bytes[at], sizeof(block));
        block.position = block.start + block.length - block.remaining;
        std::memcpy(&bytes[at], &block, sizeof(block));
      }
    }
    if (std::hash<std::string>()(input) % 4 == 1) SetPathField(bytes, std::hash<std::string>()(input));
    if (!qvtest::WriteFileBytes(log, bytes)) {
      why = "the log could not be written";
      return false;
    }
    const auto before = qvtest::FolderContents(dir.Path());
    ZNHttpDownload download;
    const bool accepted = download.ParseLogFile(log);
    const std::wstring changed =
        qvtest::FirstDifference(before, qvtest::FolderContents(dir.Path()));
    if (!changed.empty()) {
      why = "reading the log changed ";
      for (wchar_t c : changed) why += c < 0x80 ? static_cast<char>(c) : '?';
      return false;
    }
    if (accepted) return Consistent(download, bytes, why);
    if (download.GetTotalSize() != 0 || !download.BlocksForTesting().empty() ||
        !download.GetCacheFileName().empty()) {
      why = "a refused log changed the object";
      return false;
    }
    return true;
  });
}

}  // namespace
