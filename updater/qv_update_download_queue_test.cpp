#include "updater/qv_update_download_queue.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "testing/ansi_code_page.h"
#include "testing/folder_contents.h"
#include "testing/scoped_temp_dir.h"
#include "testing/wait_until.h"
#include "updater/qv_update_message.h"
#include "updater/testdata/update_test_support.h"

#include "testing/starts_threads.h"

namespace ZnLib {
namespace updater {
namespace {

using updatetest::Bytes;
using updatetest::Exists;
using updatetest::Md5;
using updatetest::MessageSink;
using updatetest::UpdatePeer;

class QVUpdateDownloadQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QVHttpClient::GlobalInit();
    ASSERT_NE(0, peer_.port()) << "the update_peer fixture is not running";
    prefix_ = updatetest::UniquePrefix();
  }
  void TearDown() override { queue().Stop(); }

  static QVUpdateDownloadQueue& queue() { return GetUpdateDownloadQueue(); }

  // Serves `bytes` and queues its download to `name` in the staging folder.
  void Queue(const std::string& name, const std::string& bytes, int cuts = 0, int cut = 0,
             const std::wstring& md5 = L"") {
    ASSERT_TRUE(peer_.Put(prefix_ + "/" + name, bytes, cuts, cut));
    UpdateDownloadTask task;
    task.url = peer_.WBase() + ZNStringConvert::MultiByteToUnicodeString(prefix_ + "/" + name,
                                                                          CP_UTF8);
    task.path = Staged(name);
    task.md5 = md5.empty() ? Md5(bytes) : md5;
    task.size = static_cast<int64_t>(bytes.size());
    task.window = sink_.get();
    queue().AddTask(task);
  }
  std::wstring Staged(const std::string& name) {
    return dir_.Join(ZNStringConvert::MultiByteToUnicodeString(name, CP_UTF8));
  }

  // Runs the queue to its end: the final message, with the progress seen.
  UINT Run(std::vector<int>* progress) {
    queue().Start(sink_.get());
    MSG msg;
    while (sink_.Next(WM_QV_UPDATE_DOWNLOAD_FAILED, WM_QV_UPDATE_PROGRESS, &msg)) {
      if (msg.message == WM_QV_UPDATE_PROGRESS) {
        progress->push_back(static_cast<int>(msg.wParam));
        continue;
      }
      return msg.message;
    }
    return 0;
  }

  // The peer logs each stream once its client has gone: every stream of
  // `path` ends, and ends cut, not read to its end.
  void ExpectEveryStreamCut(const std::string& path) {
    const bool logged = qvtest::WaitUntil(
        [&] { return peer_.Count(path, "SENT ") == peer_.Count(path, "GET "); }, 30000);
    const std::vector<std::string> sent = peer_.Log(path);
    std::string lines;
    for (const std::string& line : sent) lines += line + "\n";
    EXPECT_TRUE(logged) << "a stream was never ended:\n" << lines;
    size_t streams = 0;
    for (const std::string& line : sent) {
      if (line.compare(0, 5, "SENT ") != 0) continue;
      ++streams;
      EXPECT_NE(std::string::npos, line.find(" cut")) << "the stream was read to its end: " << line;
    }
    EXPECT_LT(0u, streams);
  }

  UpdatePeer peer_;
  std::string prefix_;
  qvtest::ScopedTempDir dir_;
  MessageSink sink_;
};

QV_STARTS_THREADS("QVUpdateDownloadQueueTest.*",
                  "the download queue transfers on its worker thread");
TEST_F(QVUpdateDownloadQueueTest, StagesFilesResumingACutTransfer) {
  const std::string first = Bytes(300000, 1);
  const std::string second = Bytes(5000, 2);
  Queue("first.bin", first, /*cuts=*/1, /*cut=*/100000);
  Queue("second.bin", second);

  std::vector<int> progress;
  ASSERT_EQ(static_cast<UINT>(WM_QV_UPDATE_DOWNLOAD_DONE), Run(&progress));
  EXPECT_EQ(first, qvtest::ReadFileBytes(Staged("first.bin")));
  EXPECT_EQ(second, qvtest::ReadFileBytes(Staged("second.bin")));
  // The cut transfer was resumed from its part file, not fetched twice.
  EXPECT_EQ(2u, peer_.Count(prefix_ + "/first.bin", "GET"));
  EXPECT_FALSE(Exists(Staged("first_" + ZNStringConvert::UnicodeStringToMultiByte(
                                                Md5(first), CP_ACP) + ".dl")));
  ASSERT_FALSE(progress.empty());
  for (int percent : progress) {
    EXPECT_GE(percent, 0);
    EXPECT_LE(percent, 100);
  }
}

// The staging folder lies in the user's profile, whose name the ANSI code
// page may not spell ("userŁ" is "userL" there: another user's folder). The
// file is staged in the folder named, and nothing is made where the page's
// spelling leads.
TEST_F(QVUpdateDownloadQueueTest, StagesIntoAProfileFolderTheCodePageCannotSpell) {
  const std::wstring profile = qvtest::FolderNameTheAnsiCodePageLacks();
  if (profile.empty()) {
    GTEST_SKIP() << "the code page (" << GetACP() << ") holds every folder name tried";
  }
  const std::string bytes = Bytes(30000, 7);
  ASSERT_TRUE(peer_.Put(prefix_ + "/a.dll", bytes));
  UpdateDownloadTask task;
  task.url = peer_.WBase() + ZNStringConvert::MultiByteToUnicodeString(prefix_ + "/a.dll", CP_UTF8);
  task.path = dir_.Join(profile + L"\\UpdatePackage\\bin\\a.dll");
  task.md5 = Md5(bytes);
  task.size = static_cast<int64_t>(bytes.size());
  task.window = sink_.get();
  queue().AddTask(task);

  std::vector<int> progress;
  EXPECT_EQ(static_cast<UINT>(WM_QV_UPDATE_DOWNLOAD_DONE), Run(&progress));
  EXPECT_TRUE(bytes == qvtest::ReadFileBytes(task.path)) << "not staged where the task names";
  const std::wstring staged = profile + L"\\UpdatePackage\\bin\\";
  const std::map<std::wstring, std::string> expected = {
      {profile + L"\\", ""}, {profile + L"\\UpdatePackage\\", ""}, {staged, ""},
      {staged + L"a.dll", bytes}};
  EXPECT_EQ(L"", qvtest::FirstDifference(expected, qvtest::FolderContents(dir_.Path())))
      << "the page spells the folder " << updatetest::Utf8(qvtest::ThroughAnsiCodePage(profile));
}

TEST_F(QVUpdateDownloadQueueTest, AFileThatFailsTwiceIsRetriedAfterTheOthers) {
  const std::string flaky = Bytes(20000, 3);
  Queue("flaky.bin", flaky, /*cuts=*/2, /*cut=*/0);
  Queue("steady.bin", Bytes(100, 4));

  std::vector<int> progress;
  ASSERT_EQ(static_cast<UINT>(WM_QV_UPDATE_DOWNLOAD_DONE), Run(&progress));
  EXPECT_EQ(flaky, qvtest::ReadFileBytes(Staged("flaky.bin")));
  EXPECT_EQ(3u, peer_.Count(prefix_ + "/flaky.bin", "GET"));
  // The steady file went in between the flaky file's first and second try.
  const std::vector<std::string> log = peer_.Log(prefix_);
  ASSERT_GE(log.size(), 2u);
  EXPECT_NE(std::string::npos, log[1].find("/steady.bin"));
}

TEST_F(QVUpdateDownloadQueueTest, ThirdFailureStopsEverything) {
  Queue("broken.bin", Bytes(20000, 5), /*cuts=*/3, /*cut=*/10);
  Queue("later.bin", Bytes(100, 6), /*cuts=*/3, /*cut=*/10);

  std::vector<int> progress;
  ASSERT_EQ(static_cast<UINT>(WM_QV_UPDATE_DOWNLOAD_FAILED), Run(&progress));
  EXPECT_FALSE(Exists(Staged("broken.bin")));
  EXPECT_EQ(3u, peer_.Count(prefix_ + "/broken.bin", "GET"));
  EXPECT_GT(3u, peer_.Count(prefix_ + "/later.bin", "GET"));
}

TEST_F(QVUpdateDownloadQueueTest, BytesThatDoNotMatchTheDigestAreNeverStaged) {
  const std::string served = Bytes(4000, 7);
  Queue("tampered.bin", served, 0, 0, Md5(Bytes(4000, 8)));
  // A lower-case digest names the same bytes as the computed upper-case one.
  const std::string lower_bytes = Bytes(100, 9);
  std::wstring lower = Md5(lower_bytes);
  for (wchar_t& c : lower) c = static_cast<wchar_t>(towlower(c));
  Queue("lower.bin", lower_bytes, 0, 0, lower);

  std::vector<int> progress;
  ASSERT_EQ(static_cast<UINT>(WM_QV_UPDATE_DOWNLOAD_FAILED), Run(&progress));
  EXPECT_FALSE(Exists(Staged("tampered.bin")));
  EXPECT_EQ(3u, peer_.Count(prefix_ + "/tampered.bin", "GET"));
  EXPECT_EQ(lower_bytes, qvtest::ReadFileBytes(Staged("lower.bin")));
  EXPECT_EQ(1u, peer_.Count(prefix_ + "/lower.bin", "GET"));
}

// The list's size bounds what is written: a server that announces more is
// not fetched from, and one that streams without a length is cut off at the
// size. Both fail their tries and stage nothing.
TEST_F(QVUpdateDownloadQueueTest, ATransferPassingTheListedSizeIsStopped) {
  const int64_t listed = 64 * 1024;
  // The digest matches what is served: only the size can stop it.
  const std::string larger = Bytes(300000, 10);
  ASSERT_TRUE(peer_.Put(prefix_ + "/larger.bin", larger));
  UpdateDownloadTask task;
  task.url = peer_.WBase() + ZNStringConvert::MultiByteToUnicodeString(prefix_ + "/larger.bin",
                                                                        CP_UTF8);
  task.path = Staged("larger.bin");
  task.md5 = Md5(larger);
  task.size = listed;
  task.window = sink_.get();
  queue().AddTask(task);

  // 64 MiB with no length announced: far past what socket buffers hold, so
  // a client that keeps reading takes it whole.
  ASSERT_TRUE(peer_.PutStream(prefix_ + "/endless.bin", 64ll * 1024 * 1024));
  task.url = peer_.WBase() + ZNStringConvert::MultiByteToUnicodeString(prefix_ + "/endless.bin",
                                                                        CP_UTF8);
  task.path = Staged("endless.bin");
  task.md5 = Md5(Bytes(10, 11));
  queue().AddTask(task);

  std::vector<int> progress;
  ASSERT_EQ(static_cast<UINT>(WM_QV_UPDATE_DOWNLOAD_FAILED), Run(&progress));
  EXPECT_FALSE(Exists(Staged("larger.bin")));
  EXPECT_EQ(0u, peer_.Count(prefix_ + "/larger.bin", "GET"))
      << "a file announced larger than listed was fetched";
  EXPECT_FALSE(Exists(Staged("endless.bin")));
  ExpectEveryStreamCut(prefix_ + "/endless.bin");
  for (int percent : progress) EXPECT_LE(percent, 100);
}

TEST_F(QVUpdateDownloadQueueTest, MatchingStagedFileIsKeptAndAWrongOneReplaced) {
  const std::string kept = Bytes(7000, 10);
  const std::string replaced = Bytes(7000, 11);
  ASSERT_TRUE(qvtest::WriteFileBytes(Staged("kept.bin"), kept));
  ASSERT_TRUE(qvtest::WriteFileBytes(Staged("replaced.bin"), Bytes(7000, 12)));
  Queue("kept.bin", kept);
  Queue("replaced.bin", replaced);

  std::vector<int> progress;
  ASSERT_EQ(static_cast<UINT>(WM_QV_UPDATE_DOWNLOAD_DONE), Run(&progress));
  EXPECT_EQ(0u, peer_.Count(prefix_ + "/kept.bin", "GET"));
  EXPECT_EQ(1u, peer_.Count(prefix_ + "/replaced.bin", "GET"));
  EXPECT_EQ(replaced, qvtest::ReadFileBytes(Staged("replaced.bin")));
  // The kept file counted fully: half the bytes before the second transfer.
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(50, progress.front());
}

TEST_F(QVUpdateDownloadQueueTest, AStopWhileAStagedFileIsHashedEndsTheRunAtOnce) {
  // A large stale staged file keeps the thread hashing when the stop comes;
  // the download that would follow is slow (about 13 s), so a stop that got
  // lost would keep Stop waiting through it.
  std::string stale(48u << 20, 'x');
  ASSERT_TRUE(qvtest::WriteFileBytes(Staged("large.bin"), stale));
  stale.clear();
  const std::string served = Bytes(1u << 20, 13);
  ASSERT_TRUE(peer_.Put(prefix_ + "/large.bin", served, 0, 0, 200, /*delay_ms=*/200));
  UpdateDownloadTask task;
  task.url = peer_.WBase() +
             ZNStringConvert::MultiByteToUnicodeString(prefix_ + "/large.bin", CP_UTF8);
  task.path = Staged("large.bin");
  task.md5 = Md5(served);
  task.size = static_cast<int64_t>(served.size());
  task.window = sink_.get();
  queue().AddTask(task);

  queue().Start(sink_.get());
  Sleep(20);
  const ULONGLONG before = GetTickCount64();
  queue().Stop();
  EXPECT_LT(GetTickCount64() - before, 3000u);
  EXPECT_GE(1u, peer_.Count(prefix_ + "/large.bin", "GET"));
}

// Sizes from the update list at the edges of the field, for files that are
// already staged: the bar moves forward file by file and never jumps.
// A file the list gives no usable size (none, 0, or 2^64 - 1, which arrives
// as -1) is still bounded: an endless stream is cut at the overall bound.
TEST_F(QVUpdateDownloadQueueTest, AFileListedWithoutASizeIsStoppedAtTheOverallBound) {
  EXPECT_EQ(QVUpdateDownloadQueue::kDefaultMaxUnlistedSize, queue().GetMaxUnlistedSize());
  struct Restore {
    ~Restore() {
      GetUpdateDownloadQueue().SetMaxUnlistedSize(QVUpdateDownloadQueue::kDefaultMaxUnlistedSize);
    }
  } restore;
  queue().SetMaxUnlistedSize(256 * 1024);
  for (const int64_t listed : {int64_t{0}, int64_t{-1}}) {
    SCOPED_TRACE(listed);
    const std::string name = "unsized" + std::to_string(listed + 1) + ".bin";
    // 64 MiB with no length announced: far past what socket buffers hold.
    ASSERT_TRUE(peer_.PutStream(prefix_ + "/" + name, 64ll * 1024 * 1024));
    UpdateDownloadTask task;
    task.url =
        peer_.WBase() + ZNStringConvert::MultiByteToUnicodeString(prefix_ + "/" + name, CP_UTF8);
    task.path = Staged(name);
    task.md5 = Md5(Bytes(10, 11));
    task.size = listed;
    task.window = sink_.get();
    queue().AddTask(task);

    std::vector<int> progress;
    ASSERT_EQ(static_cast<UINT>(WM_QV_UPDATE_DOWNLOAD_FAILED), Run(&progress));
    EXPECT_FALSE(Exists(Staged(name)));
    ExpectEveryStreamCut(prefix_ + "/" + name);
    queue().Stop();
  }
}

TEST_F(QVUpdateDownloadQueueTest, ListedSizesAtTheEdgesKeepTheBarInStep) {
  const int64_t kLargest = INT64_MAX;
  struct Case {
    const char* what;
    int64_t sizes[3];
    int percents[3];
  } const cases[] = {
      {"sizes of 0", {0, 0, 0}, {0, 0, 0}},
      {"sizes of 1", {1, 1, 2}, {25, 50, 100}},
      // The list's 2^64 - 1 arrives as -1 and counts as nothing.
      {"the largest size the list holds", {-1, 1, 1}, {0, 50, 100}},
      // Three times 2^63 - 1 wraps at 2^64 to less than one of them.
      {"sizes whose sum wraps at 2^64", {kLargest, kLargest, kLargest}, {50, 100, 100}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (int i = 0; i < 3; ++i) {
      const std::string name = "kept" + std::to_string(i) + ".bin";
      const std::string bytes = Bytes(100 + i, 20 + i);
      ASSERT_TRUE(qvtest::WriteFileBytes(Staged(name), bytes));
      UpdateDownloadTask task;
      task.url = peer_.WBase() + L"/never-asked";
      task.path = Staged(name);
      task.md5 = Md5(bytes);
      task.size = c.sizes[i];
      task.window = sink_.get();
      queue().AddTask(task);
    }
    std::vector<int> progress;
    ASSERT_EQ(static_cast<UINT>(WM_QV_UPDATE_DOWNLOAD_DONE), Run(&progress));
    EXPECT_EQ(std::vector<int>(c.percents, c.percents + 3), progress);
    queue().Stop();
  }
}

TEST_F(QVUpdateDownloadQueueTest, EmptyQueueReportsCompletionAtOnce) {
  std::vector<int> progress;
  EXPECT_EQ(static_cast<UINT>(WM_QV_UPDATE_DOWNLOAD_DONE), Run(&progress));
}

// The failure lines name the whole wide path (they once showed its first
// letter), also one of non-Latin letters, and a path too long for the line.
TEST(QVUpdateDownloadQueueFailureTextTest, NamesTheWholePath) {
  const std::wstring path = L"C:\\Program Files\\Quavera\\学生端\\QVTeacher.exe";
  EXPECT_EQ(path + L"下载失败，错误码63，失败次数1",
            QVUpdateDownloadQueue::FailureText(path, 63, 1, false));
  EXPECT_EQ(path + L"下载失败，错误码63，失败次数3，次数达到上限，终止",
            QVUpdateDownloadQueue::FailureText(path, 63, 3, true));
  const std::wstring long_path = L"C:\\" + std::wstring(2000, L'd') + L"\\a.dll";
  EXPECT_EQ(0u, QVUpdateDownloadQueue::FailureText(long_path, 22, 2, false).find(long_path));
}

TEST(QVUpdateDownloadQueuePercentTest, NeverDividesByZeroNorPassesAHundred) {
  const struct {
    uint64_t done;
    double now;
    uint64_t total;
    int percent;
  } cases[] = {
      {0, 0, 0, 0},     {0, 500, 0, 0},  {0, 0, 1000, 0},       {0, 999, 1000, 99},
      {500, 250, 1000, 75}, {1000, 0, 1000, 100}, {1000, 500, 1000, 100},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.percent, QVUpdateDownloadQueue::Percent(c.done, c.now, c.total))
        << c.done << " " << c.now << " " << c.total;
  }
}

}  // namespace
}  // namespace updater
}  // namespace ZnLib
