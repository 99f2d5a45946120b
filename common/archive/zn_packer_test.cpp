/*
 * Runs the packer on real folders in a temporary directory and checks the outcome from several
 * sides: the table in memory, the archive's bytes, what a progress recorder saw, and what the
 * unpacker, the pack tool and Python read back. Most tests write source files, load the folder and
 * then save. Loading takes the names and clears an earlier cancel, while the contents are read at
 * the save, so changes made between the two calls are what several cases depend on.
 */
#include "common/archive/zn_packer.h"

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/archive/zn_archive_test_util.h"
#include "common/archive/zn_lzma_encoder.h"
#include "common/archive/zn_pack_tool.h"
#include "common/archive/zn_unpacker.h"
#include "common/foundation/zn_file.h"
#include "testing/host_tool.h"
#include "testing/scoped_temp_dir.h"
#include "testing/starts_threads.h"

namespace {

using archive_test::Recorder;
using ZnLib::ZNPacker;
using ZnLib::ZNTocNode;
using ZnLib::ZNUnpacker;

// Google Test builds a new fixture for each test, so every test starts with its own directory and
// names such as "big" can be used in more than one of them.
class ZNPackerTest : public ::testing::Test {
 protected:
  // The path comes back without a trailing backslash, so callers put one before each file name
  // they append.
  std::wstring Folder(const std::wstring& name) {
    const std::wstring path = dir_.Join(name);
    CreateDirectoryW(path.c_str(), nullptr);
    return path;
  }
  qvtest::ScopedTempDir dir_;
};

// Covers both powers of a policy: dropping an entry, and choosing a codec for a single node over
// the default handed to the base.
class SkipFolderPolicy : public ZnLib::ZNPackerPolicy {
 public:
  SkipFolderPolicy() : ZnLib::ZNPackerPolicy(ZnLib::ZN_CODEC_LZMA) {}
  void applyPolicy(ZNTocNode& node, bool& skip) override {
    // Assigned on every call, not only when true, so an answer given for an earlier node cannot
    // carry over to the next.
    skip = node.name == L"skipme";
    if (node.name == L"stored.txt") node.codec = ZnLib::ZN_CODEC_STORE;
  }
};

TEST_F(ZNPackerTest, LoadFolderWithTheFolderItselfAndAPolicy) {
  const std::wstring data = Folder(L"data");
  qvtest::WriteFileBytes(data + L"\\stored.txt", "plain");
  qvtest::WriteFileBytes(data + L"\\packed.txt", archive_test::Pattern(5000, 1));
  CreateDirectoryW((data + L"\\skipme").c_str(), nullptr);
  qvtest::WriteFileBytes(data + L"\\skipme\\never", "x");

  ZNPacker packer;
  packer.SetPolicy(std::make_shared<SkipFolderPolicy>());
  // The trailing backslash is deliberate: the top node must still be named "data", not by the
  // empty text after the last separator.
  ASSERT_TRUE(packer.LoadFolder(data + L"\\", true));
  ASSERT_EQ(1u, packer.Toc().GetSubNodes().size());
  const ZNTocNode& top = *packer.Toc().GetSubNodes()[0];
  EXPECT_EQ(L"data", top.name);
  // Three entries lie on disk. The skipped folder is gone from the table together with the file in
  // it, which leaves the two text files.
  ASSERT_EQ(2u, top.GetSubNodes().size());
  for (const auto& child : top.GetSubNodes()) {
    // 0 is the store codec the policy sets on the one file; 2 is LZMA, which packed.txt gets
    // without applyPolicy touching its codec.
    EXPECT_EQ(child->name == L"stored.txt" ? 0 : 2, child->codec) << "policy's default codec";
  }
  EXPECT_FALSE(packer.LoadFolder(dir_.Join(L"missing"), false));
  EXPECT_FALSE(packer.LoadFolder(data + L"\\stored.txt", true)) << "a file is no folder";
}

TEST_F(ZNPackerTest, SaveFailuresReportAndLeaveNoFile) {
  const std::wstring source = Folder(L"src");
  qvtest::WriteFileBytes(source + L"\\gone.txt", "soon gone");
  {
    // A file that disappears between loading and saving.
    Recorder progress;
    ZNPacker packer;
    packer.SetProgress(&progress);
    ASSERT_TRUE(packer.LoadFolder(source, false));
    // The table already names the file, so it is the save, not the load, that finds it missing.
    DeleteFileW((source + L"\\gone.txt").c_str());
    EXPECT_FALSE(packer.Save(dir_.Join(L"out\\a.znz")));
    ASSERT_EQ(1u, progress.errors.size());
    EXPECT_EQ(0x10000002u, progress.errors[0].type);
    EXPECT_EQ(source + L"\\gone.txt", progress.errors[0].path);
    // GetFileAttributesW gives this value when the file is missing and also when its folder is, so
    // the check holds whether or not "out" was made.
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(dir_.Join(L"out\\a.znz").c_str()));
    EXPECT_EQ(1, progress.ends);
  }
  {
    // Neither a drive nor a UNC path: nothing written, and said so.
    ZNPacker packer;
    // The folder is empty by now, its one file having been deleted above. Loading it still
    // succeeds, so the refusal below comes from the path and not from a source file.
    ASSERT_TRUE(packer.LoadFolder(source, false));
    EXPECT_FALSE(packer.Save(std::wstring(L"relative.znz")));
  }
  {
    // Cancelled before saving: the header only, End (true), false.
    Recorder progress;
    ZNPacker packer;
    packer.SetProgress(&progress);
    ASSERT_TRUE(packer.LoadFolder(source, false));
    packer.Cancel();
    ZnLib::ZNFile file;
    ASSERT_TRUE(file.Create(dir_.Join(L"c.znz"), GENERIC_WRITE, 0, CREATE_ALWAYS, 0));
    EXPECT_FALSE(packer.Save(file));
    // The file was created with share mode 0, so nothing else can open it until this handle is
    // closed. The size check below has to come after it.
    file.Close();
    // Four bytes of signature and four of table length make 8, the same layout the Python test
    // below builds by hand.
    EXPECT_EQ(8u, qvtest::ReadFileBytes(dir_.Join(L"c.znz")).size());
    EXPECT_TRUE(progress.endCancelled);
    // Loading again clears the cancel.
    ASSERT_TRUE(packer.LoadFolder(source, false));
    EXPECT_TRUE(packer.Save(dir_.Join(L"c2.znz")));
  }
  // Cancelled while the data is written:
  // false, End (true), and no file left.
  const std::wstring big = Folder(L"big");
  // Sources of 2 MiB and 1 MiB leave plenty to write after the cancel, which comes as soon as a
  // node begins.
  qvtest::WriteFileBytes(big + L"\\one.bin", archive_test::Pattern(2 * 1048576, 5));
  qvtest::WriteFileBytes(big + L"\\two.bin", archive_test::Pattern(1048576, 6));
  for (int codec : {0, 1, 2, 3}) {
    SCOPED_TRACE(codec);
    Recorder progress;
    ZNPacker packer(static_cast<ZnLib::ZNCompressCodeType>(codec), 5);
    packer.SetProgress(&progress);
    progress.onNodeBegin = [&](const ZNTocNode&) { packer.Cancel(); };
    ASSERT_TRUE(packer.LoadFolder(big, false));
    // One archive name per codec, so a file left behind by one round cannot be taken for the
    // result of another.
    const std::wstring archive = dir_.Join(L"cancelled" + std::to_wstring(codec) + L".znz");
    EXPECT_FALSE(packer.Save(archive));
    EXPECT_EQ(1, progress.ends);
    EXPECT_TRUE(progress.endCancelled);
    // A cancel is reported through End alone; it does not count as an error, unlike the missing
    // file above.
    EXPECT_TRUE(progress.errors.empty());
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(archive.c_str()));
  }
}

TEST_F(ZNPackerTest, ProgressPerBlockAndCancelInsideLzma) {
  const std::wstring source = Folder(L"big");
  // Exactly three blocks of 1048576 bytes with no part block over, which is what makes the count
  // of 3 below exact.
  qvtest::WriteFileBytes(source + L"\\three.bin", archive_test::Pattern(3 * 1048576, 4));
  Recorder progress;
  ZNPacker packer(ZnLib::ZN_CODEC_ZIP, 5);
  packer.SetProgress(&progress);
  ASSERT_TRUE(packer.LoadFolder(source, false));
  ASSERT_TRUE(packer.Save(dir_.Join(L"z.znz")));
  EXPECT_EQ(3, progress.percents) << "one Percent per 1 MiB block";
  EXPECT_DOUBLE_EQ(100.0, progress.lastTotal);

  // A cancel from the LZMA encoder's progress callback stops the encoding.
  ZnLib::ZNLzmaEncoder encoder;
  ZnLib::ZNFile in, out;
  ASSERT_TRUE(in.Create(source + L"\\three.bin", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0));
  ASSERT_TRUE(out.Create(dir_.Join(L"l.bin"), GENERIC_WRITE, 0, CREATE_ALWAYS, 0));
  unsigned long long written = 0;
  const unsigned long long counters[3] = {3 * 1048576, 0, 3 * 1048576};
  // The flag starts out false, so the encoding gets under way; the first Percent sets it, and the
  // encoder learns of it from CheckCancel.
  struct CancelOnPercent : Recorder {
    void Percent(double, double) override { cancel = true; }
    bool CheckCancel() const override { return cancel; }
    bool cancel = false;
  } cancel;
  EXPECT_FALSE(encoder.EncodeFile(in, out, written, &cancel, counters));
}

// The string repeats the suite and test name, so renaming the test means changing it here as well.
QV_STARTS_THREADS("ZNPackerTest.PauseHoldsTheSaveAndRateSlowsTheLzmaEncoder",
                  "calls from a second thread");
TEST_F(ZNPackerTest, PauseHoldsTheSaveAndRateSlowsTheLzmaEncoder) {
  const std::wstring source = Folder(L"paced");
  qvtest::WriteFileBytes(source + L"\\one.bin", archive_test::Pattern(256 * 1024, 7));
  {
    // Paused once loaded: the save waits at its first node until resumed.
    Recorder progress;
    ZNPacker packer(ZnLib::ZN_CODEC_ZIP, 5);
    packer.SetProgress(&progress);
    ASSERT_TRUE(packer.LoadFolder(source, false));
    progress.Pause(true);
    // Atomic because this thread reads it while the worker may be writing. The plain result below
    // needs no such care: it is read only after join, which orders the worker's write before the
    // read.
    std::atomic<bool> done(false);
    bool result = false;
    std::thread worker([&] {
      result = packer.Save(dir_.Join(L"paused.znz"));
      done = true;
    });
    // Time enough for a save of 256 KiB that ignored the pause to finish. A worker that starts
    // late cannot fail the check, since done is then still false.
    Sleep(300);
    EXPECT_FALSE(done.load());
    EXPECT_EQ(0, progress.percents);
    // Must come before join: the save would otherwise wait at its first node for good, and join
    // with it.
    progress.Pause(false);
    worker.join();
    EXPECT_TRUE(result);
  }
  {
    // The encoder reports every 32 KiB of input and sleeps for the rate
    // each time: eight reports for 256 KiB.
    Recorder progress;
    progress.SetRate(50);
    ZNPacker packer(ZnLib::ZN_CODEC_LZMA, 5);
    packer.SetProgress(&progress);
    ASSERT_TRUE(packer.LoadFolder(source, false));
    const DWORD start = GetTickCount();
    ASSERT_TRUE(packer.Save(dir_.Join(L"rated.znz")));
    // Over eight reports, 300 ms is an average of 37.5 ms each. Only a lower bound is checked, so
    // a slow machine cannot fail it, and the unsigned difference stays right when the tick count
    // wraps.
    EXPECT_GE(GetTickCount() - start, 300u);
  }
}

QV_NOT_UNDER_QEMU("ZNPackerTest.SolidLayoutAndRawLengthsAreWhatWasEncoded",
                  archive_test::kQemuAddressSpace);
TEST_F(ZNPackerTest, SolidLayoutAndRawLengthsAreWhatWasEncoded) {
  const std::wstring source = Folder(L"solid");
  qvtest::WriteFileBytes(source + L"\\a", std::string(10, 'a'));
  qvtest::WriteFileBytes(source + L"\\b", std::string(20, 'b'));
  qvtest::WriteFileBytes(source + L"\\c", std::string(30, 'c'));
  ZNPacker packer(ZnLib::ZN_CODEC_SOLID_LZMA, 5);
  ASSERT_TRUE(packer.LoadFolder(source, false));
  // The files change after loading: the table records what was read.
  qvtest::WriteFileBytes(source + L"\\b", std::string(25, 'b'));
  ASSERT_TRUE(packer.Save(dir_.Join(L"s.znz")));
  ZNUnpacker unpacker(dir_.Join(L"s.znz"));
  ASSERT_TRUE(unpacker.Load(false));
  unsigned long long others = 0;
  const auto& nodes = unpacker.Toc().GetSubNodes();
  ASSERT_EQ(3u, nodes.size());
  // Stops before the last node, the one that carries the lengths of the whole solid stream; those
  // before it have no compressed data of their own.
  for (size_t i = 0; i + 1 < nodes.size(); ++i) {
    EXPECT_EQ(0u, nodes[i]->compressLength);
    others += nodes[i]->rawLength;
  }
  // 10 + 25 + 30 = 65. With the 20 bytes b had when the folder was loaded it would be 60.
  EXPECT_EQ(65u, nodes.back()->rawLength);
  ASSERT_TRUE(unpacker.Extract(dir_.Join(L"out")));
  EXPECT_EQ(std::string(25, 'b'), qvtest::ReadFileBytes(dir_.Join(L"out\\b")));
  // Shows that the split moved along with b: cut at the old length of 20, c would begin with five
  // letters b.
  EXPECT_EQ(std::string(30, 'c'), qvtest::ReadFileBytes(dir_.Join(L"out\\c")));
}

TEST_F(ZNPackerTest, PackToolRoundTrip) {
  const std::wstring source = Folder(L"tool");
  archive_test::MakeTree(source);
  ASSERT_TRUE(ZnLib::ZNPackTool::Compress(source, dir_.Join(L"t.znz"), true));
  // Extract takes the target folder first and the archive second, the reverse of Compress, which
  // takes source and then archive.
  ASSERT_TRUE(ZnLib::ZNPackTool::Extract(dir_.Join(L"out"), dir_.Join(L"t.znz")));
  EXPECT_TRUE(archive_test::SameTree(source, dir_.Join(L"out\\tool")));
  // A node of the file kind cannot hold a folder's entries, so building a table on it has to fail
  // even though the source folder is there.
  ZNTocNode file(nullptr, ZnLib::ZN_NODE_FILE);
  EXPECT_FALSE(ZnLib::ZNPackTool::GenerateToc(file, source, false, ZnLib::ZN_CODEC_ZIP));
  // Windows refuses to delete read-only files, so the attributes are cleared before the temporary
  // directory is removed.
  archive_test::MakeWritable(dir_.Path());
}

QV_NOT_UNDER_QEMU("ZNPackerTest.PayloadsMatchPythonZlibAndLzma",
                  archive_test::kQemuAddressSpace);
// Real peers: Python's zlib and lzma read what the codecs write, and our
// decoders read what they write.
TEST_F(ZNPackerTest, PayloadsMatchPythonZlibAndLzma) {
  if (qvtest::HostTool::UnixPath(dir_.Path()).empty()) {
    GTEST_SKIP() << "needs Wine's Unix paths to run the host's python3";
  }
  const std::string content = archive_test::Pattern(300000, 6);
  const std::wstring source = Folder(L"peer");
  qvtest::WriteFileBytes(source + L"\\x", content);
  // The archive's LZMA payload is five property bytes followed by the data. The .lzma format that
  // Python and xz use has an eight-byte length between the two, so decoding puts in eight FF
  // bytes, meaning length unknown, and encoding cuts bytes 5 to 12 out again. A mode not named in
  // the script falls to the last branch, which serves "lenc".
  const std::string script =
      "import sys,zlib,lzma,subprocess\n"
      "src,out,mode=sys.argv[1],sys.argv[2],sys.argv[3]\n"
      "d=open(src,'rb').read()\n"
      "def xz(args,data): return subprocess.run(['xz','--format=lzma']+args,input=data,"
      "stdout=subprocess.PIPE,check=True).stdout\n"
      "alone=d[:5]+b'\\xff'*8+d[5:]\n"
      "if mode=='zdec': r=zlib.decompress(d)\n"
      "elif mode=='zenc': r=zlib.compress(d,5)\n"
      "elif mode=='ldec': r=lzma.decompress(alone,format=lzma.FORMAT_ALONE)\n"
      "elif mode=='xdec': r=xz(['-dc'],alone)\n"
      "elif mode=='xenc': c=xz(['-5','-c'],d); r=c[:5]+c[13:]\n"
      "else:\n"
      "  "
      "c=lzma.compress(d,format=lzma.FORMAT_ALONE,filters=[{'id':lzma.FILTER_LZMA1,'preset':5}])\n"
      "  r=c[:5]+c[13:]\n"
      "open(out,'wb').write(r)\n";
  qvtest::WriteFileBytes(dir_.Join(L"peer.py"), script);
  const std::string py = qvtest::HostTool::UnixPath(dir_.Join(L"peer.py"));
  int marker = 0;
  // Takes a full path for the input but a bare name for the output, which lands in the temporary
  // directory. That name is narrowed character by character, so it must be ASCII. Each run gets a
  // marker file of its own: done0, done1 and so on.
  auto run = [&](const std::wstring& in, const std::wstring& out, const char* mode) {
    std::string why;
    const std::wstring done = dir_.Join(L"done" + std::to_wstring(marker++));
    const bool ok = qvtest::HostTool::Run(
        "python3 '" + py + "' '" + qvtest::HostTool::UnixPath(in) + "' '" +
            qvtest::HostTool::UnixPath(dir_.Path()) + "/" + std::string(out.begin(), out.end()) +
            "' " + mode,
        done, why);
    EXPECT_TRUE(ok) << why;
    return ok;
  };
  for (int codec : {1, 2, 3}) {
    SCOPED_TRACE(codec);
    ZNPacker packer(static_cast<ZnLib::ZNCompressCodeType>(codec), 5);
    ASSERT_TRUE(packer.LoadFolder(source, false));
    const std::wstring archive = dir_.Join(L"p.znz");
    ASSERT_TRUE(packer.Save(archive));
    // Read after the save, which fills in offset and length. With a single file in the folder this
    // node is also the last one, so for codec 3 its length covers the whole solid stream.
    const ZNTocNode& node = *packer.Toc().GetSubNodes()[0];
    const std::string bytes = qvtest::ReadFileBytes(archive);
    qvtest::WriteFileBytes(dir_.Join(L"payload"),
                           bytes.substr(static_cast<size_t>(node.dataOffset),
                                        static_cast<size_t>(node.compressLength)));
    // Python's lzma and xz read both the node's own stream and the solid one.
    for (const char* mode :
         codec == 1 ? std::vector<const char*>{"zdec"} : std::vector<const char*>{"ldec", "xdec"}) {
      SCOPED_TRACE(mode);
      if (!run(dir_.Join(L"payload"), L"decoded", mode)) continue;
      // Compared inside EXPECT_TRUE so that a mismatch does not print 300000 bytes twice.
      EXPECT_TRUE(content == qvtest::ReadFileBytes(dir_.Join(L"decoded")));
    }
  }
  // Their payloads, placed in an archive of ours, extract.
  for (const char* mode : {"zenc", "lenc", "xenc"}) {
    SCOPED_TRACE(mode);
    const int codec = mode[0] == 'z' ? 1 : 2;
    if (!run(source + L"\\x", L"theirs", mode)) continue;
    const std::string theirs = qvtest::ReadFileBytes(dir_.Join(L"theirs"));
    ZNTocNode root;
    auto node = std::make_shared<ZNTocNode>(&root, ZnLib::ZN_NODE_FILE);
    node->name = L"x";
    node->codec = static_cast<ZnLib::ZNCompressCodeType>(codec);
    node->rawLength = content.size();
    node->compressLength = theirs.size();
    root.GetSubNodes().push_back(node);
    // The size is asked before the offset is known, because the offset depends on it: a table of
    // 100 bytes puts the payload at 8 + 100 = 108. This relies on the offset's value not changing
    // the table's size.
    const unsigned length = static_cast<unsigned>(root.QuerySerialSize());
    node->dataOffset = 8 + length;
    ZnLib::ZNBuffer<unsigned char> table(length);
    unsigned at = 0;
    ASSERT_TRUE(root.Serial(table, at));
    std::string archive("ZNZ\x01", 4);
    archive.append(reinterpret_cast<const char*>(&length), 4);
    archive.append(reinterpret_cast<const char*>(table.data()), length);
    archive += theirs;
    qvtest::WriteFileBytes(dir_.Join(L"theirs.znz"), archive);
    // Every mode name has four characters, hence mode + 4 as the end. A folder per mode keeps an
    // earlier extraction from satisfying the check.
    const std::wstring target = dir_.Join(L"theirs-" + std::wstring(mode, mode + 4));
    ASSERT_TRUE(ZnLib::ZNPackTool::Extract(target, dir_.Join(L"theirs.znz")));
    EXPECT_TRUE(content == qvtest::ReadFileBytes(target + L"\\x"));
  }
}

}  // namespace
