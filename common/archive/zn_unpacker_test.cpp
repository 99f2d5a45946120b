#include "common/archive/zn_unpacker.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <cwctype>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/archive/zn_archive_test_util.h"
#include "common/archive/zn_compress_converter.h"
#include "common/archive/zn_pack_tool.h"
#include "common/archive/zn_packer.h"
#include "common/archive/zn_unpacker_handler.h"
#include "common/foundation/zn_file.h"
#include "testing/input_search.h"
#include "testing/scoped_temp_dir.h"
#include "testing/starts_threads.h"

namespace {

using archive_test::Recorder;
using ZnLib::ZNCompressProgress;
using ZnLib::ZNPacker;
using ZnLib::ZNTocNode;
using ZnLib::ZNUnpacker;

// Packs `folder`'s content with one codec for every file.
bool Pack(const std::wstring& folder, const std::wstring& archive, ZnLib::ZNCompressCodeType codec,
          ZNCompressProgress* progress = nullptr) {
  ZNPacker packer(codec, 5);
  packer.SetProgress(progress);
  return packer.LoadFolder(folder, false) && packer.Save(archive);
}

// A packer tree of one file per given size, all with codec.
std::wstring MakeFiles(const qvtest::ScopedTempDir& dir, const std::vector<size_t>& sizes) {
  const std::wstring source = dir.Join(L"src");
  CreateDirectoryW(source.c_str(), nullptr);
  for (size_t i = 0; i < sizes.size(); ++i) {
    qvtest::WriteFileBytes(source + L"\\f" + std::to_wstring(i), archive_test::Pattern(sizes[i], 10 + i));
  }
  return source;
}

class ZNUnpackerTest : public ::testing::Test {
 protected:
  ~ZNUnpackerTest() override { archive_test::MakeWritable(dir_.Path()); }
  qvtest::ScopedTempDir dir_;
};

QV_NOT_UNDER_QEMU("ZNUnpackerTest.EveryCodecRoundTripsATree",
                  archive_test::kQemuAddressSpace);
TEST_F(ZNUnpackerTest, EveryCodecRoundTripsATree) {
  const std::wstring source = dir_.Join(L"source");
  CreateDirectoryW(source.c_str(), nullptr);
  archive_test::MakeTree(source);
  for (int codec = 0; codec <= 3; ++codec) {
    SCOPED_TRACE(codec);
    const std::wstring archive = dir_.Join(L"tree" + std::to_wstring(codec) + L".znz");
    Recorder packing;
    ASSERT_TRUE(Pack(source, archive, static_cast<ZnLib::ZNCompressCodeType>(codec), &packing))
        << (packing.errors.empty() ? 0u : static_cast<unsigned>(packing.errors[0].type));
    EXPECT_EQ(1, packing.ends);
    EXPECT_FALSE(packing.badPercent);
    EXPECT_DOUBLE_EQ(100.0, packing.lastTotal);

    const std::wstring target = dir_.Join(L"out" + std::to_wstring(codec));
    Recorder unpacking;
    ZNUnpacker unpacker(archive);
    unpacker.SetProgress(&unpacking);
    ASSERT_TRUE(unpacker.Load(false));
    EXPECT_FALSE(unpacker.Load(false)) << "a second load";
    ASSERT_TRUE(unpacker.Extract(target));
    EXPECT_TRUE(unpacking.errors.empty());
    EXPECT_EQ(1, unpacking.ends);
    EXPECT_FALSE(unpacking.endCancelled);
    EXPECT_FALSE(unpacking.badPercent);
    EXPECT_TRUE(archive_test::SameTree(source, target));
    // Extracting again over the files already there.
    archive_test::MakeWritable(target);
    ASSERT_TRUE(unpacker.Extract(target));
    EXPECT_TRUE(archive_test::SameTree(source, target));
  }
}

TEST_F(ZNUnpackerTest, EmptyArchiveAndBoundaries) {
  const std::wstring empty = dir_.Join(L"empty");
  CreateDirectoryW(empty.c_str(), nullptr);
  const std::wstring archive = dir_.Join(L"empty.znz");
  ASSERT_TRUE(Pack(empty, archive, ZnLib::ZN_CODEC_ZIP));
  std::string bytes = qvtest::ReadFileBytes(archive);
  ASSERT_EQ(70u, bytes.size());
  EXPECT_EQ("ZNZ\x01", bytes.substr(0, 4));

  struct Case {
    const char* what;
    int at;
    std::string value;
    bool loads;
    unsigned long long detail;  // 0: no report
  } const cases[] = {
      {"version 0", 3, std::string(1, '\0'), true, 0},
      {"version 2", 3, "\x02", false, 3},
      {"L too large", 4, std::string("\x01\x00\x20\x03", 4), false, 4},
      {"L at the limit, past the file", 4, std::string("\x00\x00\x20\x03", 4), false, 8},
      {"L short of the records", 4, std::string("\x3d\0\0\0", 4), false, 8},
      {"bad magic", 0, "ZNY", false, 0},
      {"L of 0", 4, std::string(4, '\0'), false, 8},
      {"L of 1", 4, std::string("\x01\0\0\0", 4), false, 8},
      {"the largest L the field holds", 4, std::string(4, '\xFF'), false, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string changed = bytes;
    changed.replace(c.at, c.value.size(), c.value);
    const std::wstring path = dir_.Join(L"case.znz");
    ASSERT_TRUE(qvtest::WriteFileBytes(path, changed));
    Recorder progress;
    ZNUnpacker unpacker(path);
    unpacker.SetProgress(&progress);
    EXPECT_EQ(c.loads, unpacker.Load(false));
    if (c.detail == 0) {
      EXPECT_TRUE(progress.errors.empty());
    } else {
      ASSERT_EQ(1u, progress.errors.size());
      EXPECT_EQ(0x30000001u, progress.errors[0].type);
      EXPECT_EQ(c.detail, progress.errors[0].detail);
    }
  }
  // Trailing bytes behind the records inside L.
  std::string longer = bytes;
  longer[4] = 63;
  longer += '\0';
  ASSERT_TRUE(qvtest::WriteFileBytes(dir_.Join(L"long.znz"), longer));
  Recorder progress;
  ZNUnpacker unpacker(dir_.Join(L"long.znz"));
  unpacker.SetProgress(&progress);
  EXPECT_FALSE(unpacker.Load(false));
  EXPECT_TRUE(progress.HasError(0x30000001));
}

// An archive of `root`'s table followed by `data`.
std::string ArchiveOf(const ZNTocNode& root, const std::string& data) {
  const unsigned size = static_cast<unsigned>(root.QuerySerialSize());
  ZnLib::ZNBuffer<unsigned char> table(size);
  unsigned at = 0;
  if (!root.Serial(table, at)) return std::string();
  std::string bytes("ZNZ\x01", 4);
  bytes.append(reinterpret_cast<const char*>(&size), 4);
  bytes.append(reinterpret_cast<const char*>(table.data()), size);
  return bytes + data;
}

// Records whose sizes, counts and offsets sit at the edges of their fields:
// each ends in a numbered error, and nothing appears in the target.
TEST_F(ZNUnpackerTest, CraftedRecordsFailAndWriteNothing) {
  const unsigned long long kAll = ~0ull;
  // One file record behind the root: the data start is 8 + 62 + 62 + 2.
  const auto oneFile = [](ZnLib::ZNNodeType type, unsigned long long offset,
                          unsigned long long raw, unsigned long long packed) {
    ZNTocNode root;
    auto node = std::make_shared<ZNTocNode>(&root, type);
    node->name = L"f";
    node->codec = ZnLib::ZN_CODEC_STORE;
    node->dataOffset = offset;
    node->rawLength = raw;
    node->compressLength = packed;
    root.GetSubNodes().push_back(node);
    return ArchiveOf(root, "0123456789");
  };
  const unsigned long long kStart = 8 + 62 + 62 + 2;
  const unsigned long long kEnd = kStart + 10;
  // The same archive with 4 bytes at `at` replaced by `value` (little-endian).
  const auto patched = [](std::string bytes, size_t at, uint32_t value) {
    std::memcpy(&bytes[at], &value, 4);
    return bytes;
  };
  const std::string plain = oneFile(ZnLib::ZN_NODE_FILE, kStart, 10, 10);
  ZNTocNode inlineRoot;
  auto inlineNode = std::make_shared<ZNTocNode>(&inlineRoot, ZnLib::ZN_NODE_INLINE);
  inlineNode->name = L"i";
  inlineRoot.GetSubNodes().push_back(inlineNode);
  const std::string withInline = ArchiveOf(inlineRoot, "");
  const unsigned kRecord = 8 + 62;  // the child's record in the table
  struct Case {
    const char* what;
    std::string bytes;
    unsigned detail;       // Load refuses with this detail; 0: it loads
    unsigned extractError;  // then Extract fails with this error
  } const cases[] = {
      // Load: the table.
      {"the largest child count, no children", patched(plain, 8, 0xFFFFFF00), 8, 0},
      {"a name of 2^32 - 2 bytes", patched(plain, kRecord + 8, 0xFFFFFFFE), 8, 0},
      {"a name of 2^32 - 1 bytes", patched(plain, kRecord + 8, 0xFFFFFFFF), 8, 0},
      {"inline data of 2^32 - 1 bytes", patched(withInline, kRecord + 8 + 2, 0xFFFFFFFF), 8, 0},
      {"inline data of 4096 bytes past the table",
       patched(withInline, kRecord + 8 + 2, 4096), 8, 0},
      // Load: data that would be the archive's own header or table.
      {"data at offset 0", oneFile(ZnLib::ZN_NODE_FILE, 0, 10, 10), 8, 0},
      {"data at the node's own record", oneFile(ZnLib::ZN_NODE_FILE, kRecord, 10, 10), 8, 0},
      {"data one byte before the data area",
       oneFile(ZnLib::ZN_NODE_FILE, kStart - 1, 10, 10), 8, 0},
      // Extract: data the file does not hold.
      {"the largest length", oneFile(ZnLib::ZN_NODE_FILE, kStart, kAll, kAll), 0, 0x10000002},
      {"one byte more than the file", oneFile(ZnLib::ZN_NODE_FILE, kStart, 11, 11), 0, 0x10000002},
      {"data at the end", oneFile(ZnLib::ZN_NODE_FILE, kEnd, 1, 1), 0, 0x10000002},
      {"data at the largest offset", oneFile(ZnLib::ZN_NODE_FILE, kAll, 1, 1), 0, 0x10000002},
      // Offset plus length is 2^64 + 8: 8 in 64 bits, inside the file.
      {"an end that wraps at 2^64", oneFile(ZnLib::ZN_NODE_FILE, kAll - 7, 16, 16), 0, 0x10000002},
      // 2^32 + 1 bytes: 1 in 32 bits.
      {"a length that wraps at 2^32", oneFile(ZnLib::ZN_NODE_FILE, kStart, (1ull << 32) + 1,
                                                (1ull << 32) + 1), 0, 0x10000002},
      {"a data node of the largest size in memory",
       oneFile(ZnLib::ZN_NODE_DATA, kStart, ZNUnpacker::MAX_DATA_NODE, ZNUnpacker::MAX_DATA_NODE),
       0, 0x10000002},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(c.bytes.empty());
    const std::wstring path = dir_.Join(L"crafted.znz");
    ASSERT_TRUE(qvtest::WriteFileBytes(path, c.bytes));
    const std::wstring target = dir_.Join(L"crafted");
    archive_test::RemoveTree(target);
    Recorder progress;
    ZNUnpacker unpacker(path);
    unpacker.SetProgress(&progress);
    if (c.detail != 0) {
      EXPECT_FALSE(unpacker.Load(false));
      EXPECT_EQ(1u, progress.errors.size());
      if (progress.errors.size() != 1) continue;
      EXPECT_EQ(0x30000001u, progress.errors[0].type);
      EXPECT_EQ(c.detail, progress.errors[0].detail);
      continue;
    }
    EXPECT_TRUE(unpacker.Load(false));
    EXPECT_FALSE(unpacker.Extract(target));
    EXPECT_TRUE(progress.HasError(c.extractError));
    std::map<std::wstring, archive_test::Entry> written;
    archive_test::Snapshot(target, L"", written);
    EXPECT_TRUE(written.empty()) << written.begin()->first;
  }
  // The unchanged archive extracts: the rows fail by their field alone.
  ZNUnpacker unpacker(dir_.Join(L"plain.znz"));
  ASSERT_TRUE(qvtest::WriteFileBytes(dir_.Join(L"plain.znz"), plain));
  ASSERT_TRUE(unpacker.Load(false));
  ASSERT_TRUE(unpacker.Extract(dir_.Join(L"plain")));
  EXPECT_EQ("0123456789", qvtest::ReadFileBytes(dir_.Join(L"plain\\f")));
}

TEST_F(ZNUnpackerTest, LoadAndExtractRefusals) {
  const std::wstring source = MakeFiles(dir_, {10});
  const std::wstring archive = dir_.Join(L"a.znz");
  ASSERT_TRUE(Pack(source, archive, ZnLib::ZN_CODEC_ZIP));

  // Volume mode on a plain archive name loads nothing; Extract then fails
  // without End.
  Recorder progress;
  ZNUnpacker plain(archive);
  plain.SetProgress(&progress);
  EXPECT_TRUE(plain.Load(true));
  EXPECT_FALSE(plain.Extract(dir_.Join(L"x")));
  EXPECT_EQ(0, progress.ends);

  // A target that is a file.
  ZNUnpacker unpacker(archive);
  unpacker.SetProgress(&progress);
  ASSERT_TRUE(unpacker.Load(false));
  qvtest::WriteFileBytes(dir_.Join(L"file"), "x");
  EXPECT_FALSE(unpacker.Extract(dir_.Join(L"file")));
  ASSERT_FALSE(progress.errors.empty());
  EXPECT_EQ(0x10000003u, progress.errors.back().type);
  EXPECT_EQ(183u, progress.errors.back().systemError);

  // A missing archive.
  ZNUnpacker missing(dir_.Join(L"none.znz"));
  missing.SetProgress(&progress);
  EXPECT_FALSE(missing.Load(false));
  EXPECT_EQ(0x10000002u, progress.errors.back().type);
}

QV_NOT_UNDER_QEMU("ZNUnpackerTest.ArchiveBehindOtherBytesKeepsAbsoluteOffsets",
                  archive_test::kQemuAddressSpace);
// An archive written into a file behind other bytes (as an installer's
// package behind its program) counts its offsets from the file's start and
// is read from where it begins.
TEST_F(ZNUnpackerTest, ArchiveBehindOtherBytesKeepsAbsoluteOffsets) {
  const std::wstring source = MakeFiles(dir_, {3000, 70000});
  const std::string prefix = archive_test::Pattern(1000, 99);
  for (int codec : {0, 3}) {
    SCOPED_TRACE(codec);
    const std::wstring archive = dir_.Join(L"behind" + std::to_wstring(codec) + L".bin");
    {
      ZnLib::ZNFile out;
      ASSERT_TRUE(out.Create(archive, GENERIC_WRITE, 0, CREATE_ALWAYS, 0));
      DWORD wrote = 0;
      ASSERT_TRUE(out.Write(prefix.data(), static_cast<DWORD>(prefix.size()), wrote));
      ZNPacker packer(static_cast<ZnLib::ZNCompressCodeType>(codec), 5);
      ASSERT_TRUE(packer.LoadFolder(source, false));
      ASSERT_TRUE(packer.Save(out));
      const unsigned long long dataStart = prefix.size() + 8 + packer.Toc().QuerySerialSize();
      for (const auto& node : packer.Toc().GetSubNodes()) {
        if (node->compressLength != 0) {
          EXPECT_LE(dataStart, node->dataOffset);
        }
      }
    }
    ZnLib::ZNFile in;
    ASSERT_TRUE(in.Create(archive, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0));
    unsigned long long at = 0;
    ASSERT_TRUE(in.Seek(static_cast<long long>(prefix.size()), FILE_BEGIN, at));
    const std::wstring target = dir_.Join(L"bout" + std::to_wstring(codec));
    {
      ZNUnpacker unpacker(&in, false);
      ASSERT_TRUE(unpacker.Load(false));
      ASSERT_TRUE(unpacker.Extract(target));
    }
    EXPECT_TRUE(in.IsOpen()) << "a file handed over without ownership stays open";
    EXPECT_TRUE(archive_test::SameTree(source, target));
  }
}

// Cuts an archive into volumes at the given sizes (the rest goes last).
void CutVolumes(const std::string& bytes, const std::wstring& base, std::vector<size_t> cuts) {
  size_t at = 0;
  for (size_t i = 0; i <= cuts.size(); ++i) {
    const size_t size = i < cuts.size() ? cuts[i] : bytes.size() - at;
    ASSERT_TRUE(qvtest::WriteFileBytes(base + L".part" + std::to_wstring(i), bytes.substr(at, size)));
    at += size;
  }
}

// Stores the first file as it is, so that the data after it begins inside
// the volume that holds it.
class StoreFirstPolicy : public ZnLib::ZNPackerPolicy {
 public:
  explicit StoreFirstPolicy(ZnLib::ZNCompressCodeType codec) : ZnLib::ZNPackerPolicy(codec) {}
  void applyPolicy(ZNTocNode& node, bool& skip) override {
    skip = false;
    if (node.name == L"f0") node.codec = ZnLib::ZN_CODEC_STORE;
  }
};

QV_NOT_UNDER_QEMU("ZNUnpackerTest.VolumesReadAsOneSequence",
                  archive_test::kQemuAddressSpace);
TEST_F(ZNUnpackerTest, VolumesReadAsOneSequence) {
  const std::wstring source = MakeFiles(dir_, {3000, 0, 5000, 70000});
  for (int codec : {1, 3}) {
    SCOPED_TRACE(codec);
    const std::wstring archive = dir_.Join(L"v.znz");
    ZNPacker packer;
    packer.SetPolicy(
        std::make_shared<StoreFirstPolicy>(static_cast<ZnLib::ZNCompressCodeType>(codec)));
    ASSERT_TRUE(packer.LoadFolder(source, false));
    ASSERT_TRUE(packer.Save(archive));
    const std::string bytes = qvtest::ReadFileBytes(archive);
    // The header and table fill part0; part1 holds the stored f0 and the
    // start of the coded data (for codec 3 the solid stream, 3000 bytes
    // into the volume), which runs on into part2.
    const size_t tableEnd = 8 + static_cast<unsigned char>(bytes[4]) +
                            (static_cast<unsigned char>(bytes[5]) << 8);
    const ZNTocNode& carrier = *packer.Toc().GetSubNodes().back();
    if (codec == 3) {
      ASSERT_EQ(tableEnd + 3000, carrier.dataOffset);
    }
    CutVolumes(bytes, dir_.Join(L"set"), {tableEnd, 3100});
    {
      const std::wstring target = dir_.Join(L"vout" + std::to_wstring(codec));
      Recorder progress;
      ZNUnpacker volumes(dir_.Join(L"set.PART0"));
      volumes.SetProgress(&progress);
      ASSERT_TRUE(volumes.Load(true));
      EXPECT_TRUE(volumes.Extract(target))
          << (progress.errors.empty() ? 0u : static_cast<unsigned>(progress.errors[0].type));
      EXPECT_TRUE(archive_test::SameTree(source, target));
    }

    // A gap ends the set: without part1 the data runs out.
    ASSERT_TRUE(DeleteFileW(dir_.Join(L"set.part1").c_str()));
    Recorder gap;
    ZNUnpacker broken(dir_.Join(L"set.part0"));
    broken.SetProgress(&gap);
    ASSERT_TRUE(broken.Load(true));
    EXPECT_FALSE(broken.Extract(dir_.Join(L"gap")));
    ASSERT_FALSE(gap.errors.empty());
    EXPECT_EQ(0x10000002u, gap.errors.back().type);
    EXPECT_EQ(static_cast<DWORD>(ERROR_HANDLE_EOF), gap.errors.back().systemError)
        << "the end of the data, where the system names no error";
  }
}

QV_NOT_UNDER_QEMU("ZNUnpackerTest.SolidFilesOfTenTwentyThirtyAndAnEmptyOne",
                  archive_test::kQemuAddressSpace);
TEST_F(ZNUnpackerTest, SolidFilesOfTenTwentyThirtyAndAnEmptyOne) {
  const std::wstring source = MakeFiles(dir_, {10, 0, 20, 30});
  const std::wstring archive = dir_.Join(L"s.znz");
  ASSERT_TRUE(Pack(source, archive, ZnLib::ZN_CODEC_SOLID_LZMA));
  ZNUnpacker unpacker(archive);
  ASSERT_TRUE(unpacker.Load(false));
  const auto& nodes = unpacker.Toc().GetSubNodes();
  ASSERT_EQ(4u, nodes.size());
  for (size_t i = 0; i + 1 < nodes.size(); ++i) EXPECT_EQ(0u, nodes[i]->compressLength);
  EXPECT_EQ(60u, nodes[3]->rawLength);
  EXPECT_NE(0u, nodes[3]->compressLength);
  ASSERT_TRUE(unpacker.Extract(dir_.Join(L"sout")));
  EXPECT_TRUE(archive_test::SameTree(source, dir_.Join(L"sout")));
}

// An installer's hook maps and skips solid files as it does the others.
class RenamingUnpacker : public ZNUnpacker {
 public:
  using ZNUnpacker::ZNUnpacker;

 protected:
  bool BeforeNodeExtract(ZNTocNode& node, std::wstring& folder, std::wstring& name,
                         bool& skip) override {
    ZNUnpacker::BeforeNodeExtract(node, folder, name, skip);
    skip = node.name == L"f1";
    if (node.name == L"f2") name = L"renamed";
    return true;
  }
};

QV_NOT_UNDER_QEMU("ZNUnpackerTest.SolidPassAsksTheHookAndLoadChecksTheLayout",
                  archive_test::kQemuAddressSpace);
TEST_F(ZNUnpackerTest, SolidPassAsksTheHookAndLoadChecksTheLayout) {
  const std::wstring source = MakeFiles(dir_, {10, 20, 30});
  const std::wstring archive = dir_.Join(L"h.znz");
  ASSERT_TRUE(Pack(source, archive, ZnLib::ZN_CODEC_SOLID_LZMA));
  {
    RenamingUnpacker unpacker(archive);
    ASSERT_TRUE(unpacker.Load(false));
    ASSERT_TRUE(unpacker.Extract(dir_.Join(L"hout")));
    EXPECT_EQ(archive_test::Pattern(10, 10), qvtest::ReadFileBytes(dir_.Join(L"hout\\f0")));
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(dir_.Join(L"hout\\f1").c_str()));
    EXPECT_EQ(archive_test::Pattern(30, 12), qvtest::ReadFileBytes(dir_.Join(L"hout\\renamed")));
  }
  // Tables that break the solid layout or ask for too much memory.
  const std::string bytes = qvtest::ReadFileBytes(archive);
  const unsigned length = static_cast<unsigned char>(bytes[4]) | (static_cast<unsigned char>(bytes[5]) << 8);
  struct Case {
    const char* what;
    std::function<void(ZNTocNode::NodeList&)> change;
  } const cases[] = {
      {"a second stream", [](ZNTocNode::NodeList& n) { n[0]->compressLength = 3; }},
      {"carrier shorter than the others", [](ZNTocNode::NodeList& n) { n[2]->rawLength = 29; }},
      {"no stream at all", [](ZNTocNode::NodeList& n) { n[2]->compressLength = 0; }},
      {"stored lengths disagree",
       [](ZNTocNode::NodeList& n) { n[0]->codec = ZnLib::ZN_CODEC_STORE; n[0]->compressLength = 9; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ZnLib::ZNBuffer<unsigned char> table(length);
    std::copy(bytes.begin() + 8, bytes.begin() + 8 + length, table.data());
    table.SetDataLength(length);
    ZNTocNode root;
    unsigned at = 0;
    ASSERT_TRUE(root.Deserial(table, at));
    c.change(root.GetSubNodes());
    at = 0;
    ASSERT_TRUE(root.Serial(table, at));
    std::string changed = bytes;
    std::copy(table.data(), table.data() + length, changed.begin() + 8);
    ASSERT_TRUE(qvtest::WriteFileBytes(dir_.Join(L"layout.znz"), changed));
    Recorder progress;
    ZNUnpacker unpacker(dir_.Join(L"layout.znz"));
    unpacker.SetProgress(&progress);
    EXPECT_FALSE(unpacker.Load(false));
    ASSERT_EQ(1u, progress.errors.size());
    EXPECT_EQ(0x30000001u, progress.errors[0].type);
    EXPECT_EQ(8u, progress.errors[0].detail);
  }
  // A data node above 64 MiB is refused before anything is allocated.
  ZNTocNode root;
  auto data = std::make_shared<ZNTocNode>(&root, ZnLib::ZN_NODE_DATA);
  data->name = L"huge";
  data->codec = ZnLib::ZN_CODEC_ZIP;
  data->rawLength = ZNUnpacker::MAX_DATA_NODE + 1;
  data->compressLength = 10;
  root.GetSubNodes().push_back(data);
  const unsigned size = static_cast<unsigned>(root.QuerySerialSize());
  ZnLib::ZNBuffer<unsigned char> table(size);
  unsigned at = 0;
  ASSERT_TRUE(root.Serial(table, at));
  std::string huge("ZNZ\x01", 4);
  huge.append(reinterpret_cast<const char*>(&size), 4);
  huge.append(reinterpret_cast<const char*>(table.data()), size);
  huge += std::string(10, '\0');
  ASSERT_TRUE(qvtest::WriteFileBytes(dir_.Join(L"huge.znz"), huge));
  Recorder progress;
  ZNUnpacker unpacker(dir_.Join(L"huge.znz"));
  unpacker.SetProgress(&progress);
  EXPECT_FALSE(unpacker.Load(false));
  ASSERT_EQ(1u, progress.errors.size());
  EXPECT_EQ(8u, progress.errors[0].detail);
}

// Passes over the folder "z", by the hook or by a folder it cannot make.
class PassingOverUnpacker : public ZNUnpacker {
 public:
  PassingOverUnpacker(const std::wstring& path, bool byHook) : ZNUnpacker(path), byHook_(byHook) {}

 protected:
  bool BeforeNodeExtract(ZNTocNode& node, std::wstring& folder, std::wstring& name,
                         bool& skip) override {
    ZNUnpacker::BeforeNodeExtract(node, folder, name, skip);
    skip = byHook_ && node.name == L"z";
    return true;
  }
  bool MakeDir(const std::wstring& path) override {
    if (!byHook_ && path.size() >= 2 && path.compare(path.size() - 2, 2, L"\\z") == 0) {
      SetLastError(ERROR_ACCESS_DENIED);
      return false;
    }
    return ZNUnpacker::MakeDir(path);
  }

 private:
  bool byHook_;
};

QV_NOT_UNDER_QEMU("ZNUnpackerTest.SolidFilesArriveWhenTheCarrierIsPassedOver",
                  archive_test::kQemuAddressSpace);
// The walk starts the solid pass when it meets the stream's carrier; when
// the carrier lies in a folder passed over, the pass still runs for the
// solid files elsewhere.
TEST_F(ZNUnpackerTest, SolidFilesArriveWhenTheCarrierIsPassedOver) {
  const std::wstring source = dir_.Join(L"src");
  CreateDirectoryW(source.c_str(), nullptr);
  CreateDirectoryW((source + L"\\a").c_str(), nullptr);
  CreateDirectoryW((source + L"\\z").c_str(), nullptr);
  qvtest::WriteFileBytes(source + L"\\a\\x", archive_test::Pattern(10, 1));
  qvtest::WriteFileBytes(source + L"\\z\\y", archive_test::Pattern(20, 2));
  const std::wstring archive = dir_.Join(L"carrier.znz");
  ASSERT_TRUE(Pack(source, archive, ZnLib::ZN_CODEC_SOLID_LZMA));
  for (bool byHook : {true, false}) {
    SCOPED_TRACE(byHook ? "skipped by the hook" : "folder not made, error ignored");
    const std::wstring target = dir_.Join(byHook ? L"hooked" : L"ignored");
    Recorder progress;
    PassingOverUnpacker unpacker(archive, byHook);
    unpacker.SetProgress(&progress);
    unpacker.SetIgnoreFileError(true);
    ASSERT_TRUE(unpacker.Load(false));
    const auto& top = unpacker.Toc().GetSubNodes();
    ASSERT_EQ(2u, top.size());
    ASSERT_EQ(L"z", top[1]->name) << "the carrier's folder comes last";
    EXPECT_TRUE(unpacker.Extract(target));
    EXPECT_TRUE(progress.errors.empty());
    EXPECT_EQ(archive_test::Pattern(10, 1), qvtest::ReadFileBytes(target + L"\\a\\x"));
    EXPECT_FALSE(archive_test::Exists(target + L"\\z\\y"));
  }
}

// The decisive property of the reader: damaged archives end in a numbered
// error or extract what the table says, never crash, and never write
// outside the target.
// One case per codec: each walks every truncation and 600 seeded flips of
// its archive, so a case stays a fraction of the time limit on a busy machine.
class ZNUnpackerDamageTest : public ZNUnpackerTest, public testing::WithParamInterface<int> {};

QV_NOT_UNDER_QEMU("ZNUnpackerDamageTest.DamagedArchivesFailWithNumberedErrors/*",
                  archive_test::kQemuAddressSpace);
TEST_P(ZNUnpackerDamageTest, DamagedArchivesFailWithNumberedErrors) {
  const std::wstring source = MakeFiles(dir_, {300, 0, 2000});
  CreateDirectoryW((source + L"\\sub").c_str(), nullptr);
  qvtest::WriteFileBytes(source + L"\\sub\\x", archive_test::Pattern(700, 5));
  const std::wstring work = dir_.Join(L"work");
  CreateDirectoryW(work.c_str(), nullptr);
  const std::wstring target = work + L"\\t";
  int flipsDone = 0;
  {
    const int codec = GetParam();
    const std::wstring archive = dir_.Join(L"d.znz");
    ASSERT_TRUE(Pack(source, archive, static_cast<ZnLib::ZNCompressCodeType>(codec)));
    const std::string bytes = qvtest::ReadFileBytes(archive);
    auto attempt = [&](const std::string& damaged, const std::string& what) {
      const std::wstring path = dir_.Join(L"damaged.znz");
      ASSERT_TRUE(qvtest::WriteFileBytes(path, damaged));
      Recorder progress;
      ZNUnpacker unpacker(path);
      unpacker.SetProgress(&progress);
      bool ok = unpacker.Load(false);
      if (ok) ok = unpacker.Extract(target);
      if (!ok && damaged.size() >= 8 && damaged.compare(0, 3, "ZNZ") == 0) {
        EXPECT_FALSE(progress.errors.empty()) << what << ": failed without a report";
      }
      for (const auto& error : progress.errors) {
        const unsigned kind = error.type & 0xF0000000u;
        EXPECT_TRUE(kind == 0x10000000u || kind == 0x30000000u) << what << std::hex << error.type;
      }
      if (ok) {
        // What the table promised is there (names a flip made twice excepted).
        std::map<std::wstring, int> names;
        for (const auto& node : unpacker.Toc().GetSubNodes()) ++names[node->name];
        unsigned long long solidOthers = 0;
        for (const auto& node : unpacker.Toc().GetSubNodes()) {
          if (node->codec == 3 && node->compressLength == 0) solidOthers += node->rawLength;
        }
        for (const auto& node : unpacker.Toc().GetSubNodes()) {
          if (!node->IsFile() || names[node->name] != 1) continue;
          const unsigned long long expected =
              node->codec == 3 && node->compressLength != 0 ? node->rawLength - solidOthers
                                                            : node->rawLength;
          EXPECT_EQ(expected, qvtest::ReadFileBytes(node->fullPath).size()) << what;
        }
      }
      std::map<std::wstring, archive_test::Entry> outside;
      archive_test::Snapshot(work, L"", outside);
      for (const auto& entry : outside) {
        EXPECT_TRUE(entry.first == L"t" || entry.first.compare(0, 2, L"t\\") == 0)
            << what << " wrote outside the target";
      }
      archive_test::RemoveTree(target);
    };
    for (size_t cut = 0; cut < bytes.size(); ++cut) {
      attempt(bytes.substr(0, cut), "cut " + std::to_string(cut));
    }
    std::mt19937 random(1234 + codec);
    for (int i = 0; i < 600; ++i) {
      std::string flipped = bytes;
      const size_t at = random() % flipped.size();
      flipped[at] = static_cast<char>(flipped[at] ^ (1 + random() % 255));
      attempt(flipped, "flip at " + std::to_string(at));
      ++flipsDone;
    }
  }
  EXPECT_EQ(600, flipsDone);
}

INSTANTIATE_TEST_SUITE_P(Codecs, ZNUnpackerDamageTest, testing::Values(0, 1, 2, 3));

// The archive with its table changed by `change` (the table keeps its size).
std::string WithTable(const std::string& bytes, const std::function<void(ZNTocNode&)>& change) {
  const unsigned length = static_cast<unsigned char>(bytes[4]) |
                          (static_cast<unsigned char>(bytes[5]) << 8) |
                          (static_cast<unsigned char>(bytes[6]) << 16);
  ZnLib::ZNBuffer<unsigned char> table(length);
  std::copy(bytes.begin() + 8, bytes.begin() + 8 + length, table.data());
  table.SetDataLength(length);
  ZNTocNode root;
  unsigned at = 0;
  if (!root.Deserial(table, at)) return std::string();
  change(root);
  at = 0;
  if (!root.Serial(table, at) || at != length) return std::string();
  std::string changed = bytes;
  std::copy(table.data(), table.data() + length, changed.begin() + 8);
  return changed;
}

QV_NOT_UNDER_QEMU("ZNUnpackerTest.CorruptCodedDataIsADecodeError",
                  archive_test::kQemuAddressSpace);
TEST_F(ZNUnpackerTest, CorruptCodedDataIsADecodeError) {
  const std::wstring source = MakeFiles(dir_, {5000});
  for (int codec : {1, 2, 3}) {
    const std::wstring archive = dir_.Join(L"c.znz");
    ASSERT_TRUE(Pack(source, archive, static_cast<ZnLib::ZNCompressCodeType>(codec)));
    const std::string bytes = qvtest::ReadFileBytes(archive);
    auto node = [](ZNTocNode& root) -> ZNTocNode& { return *root.GetSubNodes()[0]; };
    struct Case {
      const char* what;
      std::string bytes;
      bool mayMatch;  // the damage may leave the decoded bytes intact
    } const cases[] = {
        {"last byte wrong",
         bytes.substr(0, bytes.size() - 1) + std::string(1, static_cast<char>(~bytes.back())),
         true},
        {"a byte behind the ended stream",
         WithTable(bytes, [&](ZNTocNode& root) { ++node(root).compressLength; }) + "\x5a", false},
        {"raw length one short", WithTable(bytes, [&](ZNTocNode& root) { --node(root).rawLength; }),
         false},
        {"raw length one long", WithTable(bytes, [&](ZNTocNode& root) { ++node(root).rawLength; }),
         false},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(codec) + ": " + c.what);
      ASSERT_GT(c.bytes.size(), 8u);
      ASSERT_TRUE(qvtest::WriteFileBytes(archive, c.bytes));
      Recorder progress;
      ZNUnpacker unpacker(archive);
      unpacker.SetProgress(&progress);
      unpacker.SetIgnoreFileError(true);  // never passes over the archive's side
      ASSERT_TRUE(unpacker.Load(false));
      const std::wstring target = dir_.Join(L"cout");
      if (unpacker.Extract(target)) {
        EXPECT_TRUE(c.mayMatch) << "a damaged node extracted as success";
        EXPECT_EQ(archive_test::Pattern(5000, 10), qvtest::ReadFileBytes(target + L"\\f0"));
      } else {
        ASSERT_FALSE(progress.errors.empty());
        EXPECT_EQ(0x30000003u, progress.errors.back().type);
      }
      archive_test::RemoveTree(target);
    }
  }
}

// What an extraction writes is bounded by the archive's bytes: nodes that
// share data, or declare more raw bytes than their codec can make of their
// data, are refused by Load, before any file is made.
QV_NOT_UNDER_QEMU("ZNUnpackerTest.AnArchiveWritesNoMoreThanItsBytesHold",
                  archive_test::kQemuAddressSpace);
TEST_F(ZNUnpackerTest, AnArchiveWritesNoMoreThanItsBytesHold) {
  const std::wstring source = dir_.Join(L"zeros");
  CreateDirectoryW(source.c_str(), nullptr);
  ASSERT_TRUE(qvtest::WriteFileBytes(source + L"\\z", std::string(1 << 16, '\0')));
  // root's children with their offsets counted from the data behind the table.
  const auto behindTable = [](ZNTocNode& root, const std::string& data) {
    const unsigned long long start = 8 + root.QuerySerialSize();
    for (auto& child : root.GetSubNodes()) {
      if (child->compressLength != 0) child->dataOffset += start;
    }
    return ArchiveOf(root, data);
  };
  // Copies of `node` named z0, z1, ... all at `offset` in `data`.
  const auto sharing = [&](const ZNTocNode& node, unsigned long long offset, int count,
                           const std::string& data) {
    ZNTocNode root;
    for (int i = 0; i < count; ++i) {
      auto copy = std::make_shared<ZNTocNode>(node);
      copy->SetParent(&root);
      copy->name = L"z" + std::to_wstring(i);
      copy->dataOffset = offset;
      root.GetSubNodes().push_back(copy);
    }
    return behindTable(root, data);
  };
  ZNTocNode stored(nullptr, ZnLib::ZN_NODE_FILE);
  stored.codec = ZnLib::ZN_CODEC_STORE;
  stored.rawLength = stored.compressLength = 5;
  // Two stored nodes of five bytes, the second at `second`.
  const auto pair = [&](unsigned long long second) {
    ZNTocNode root;
    for (unsigned long long offset : {0ull, second}) {
      auto node = std::make_shared<ZNTocNode>(stored);
      node->SetParent(&root);
      node->name = L"s" + std::to_wstring(offset);
      node->dataOffset = offset;
      root.GetSubNodes().push_back(node);
    }
    return behindTable(root, "0123456789");
  };

  struct Case {
    std::string what;
    std::string bytes;
  };
  std::vector<Case> cases = {
      {"two stored nodes overlapping by a byte", pair(4)},
      {"one stored node at the other's offset", pair(0)},
      {"twenty stored nodes naming the same bytes", sharing(stored, 0, 20, "01234")},
  };
  std::map<int, std::string> packed;
  for (int codec : {ZnLib::ZN_CODEC_ZIP, ZnLib::ZN_CODEC_LZMA, ZnLib::ZN_CODEC_SOLID_LZMA}) {
    const std::wstring archive = dir_.Join(L"z" + std::to_wstring(codec) + L".znz");
    ASSERT_TRUE(Pack(source, archive, static_cast<ZnLib::ZNCompressCodeType>(codec)));
    const std::string bytes = qvtest::ReadFileBytes(archive);
    packed[codec] = bytes;
    ZNUnpacker reader(archive);
    ASSERT_TRUE(reader.Load(false));
    const ZNTocNode node = *reader.Toc().GetSubNodes()[0];
    ASSERT_EQ(1u << 16, node.rawLength);
    const unsigned long long ratio =
        codec == ZnLib::ZN_CODEC_ZIP ? ZNUnpacker::MAX_ZIP_RATIO : ZNUnpacker::MAX_CODED_RATIO;
    const std::string name = std::to_string(codec) + ": ";
    const auto declaring = [&](unsigned long long raw) {
      return WithTable(bytes, [&](ZNTocNode& root) { root.GetSubNodes()[0]->rawLength = raw; });
    };
    if (codec != ZnLib::ZN_CODEC_SOLID_LZMA) {
      cases.push_back({name + "twenty nodes naming one stream",
                       sharing(node, 0, 20, bytes.substr(static_cast<size_t>(node.dataOffset)))});
    }
    cases.push_back({name + "a raw length one past the codec's ratio",
                     declaring(node.compressLength * ratio + 1)});
    cases.push_back({name + "a raw length of 2^40", declaring(1ull << 40)});
    cases.push_back({name + "a raw length of 2^64 - 1", declaring(~0ull)});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_GT(c.bytes.size(), 8u);
    const std::wstring path = dir_.Join(L"crafted.znz");
    ASSERT_TRUE(qvtest::WriteFileBytes(path, c.bytes));
    const std::wstring target = dir_.Join(L"crafted");
    archive_test::RemoveTree(target);
    Recorder progress;
    ZNUnpacker unpacker(path);
    unpacker.SetProgress(&progress);
    const bool loaded = unpacker.Load(false);
    EXPECT_FALSE(loaded);
    if (!loaded) {
      ASSERT_EQ(1u, progress.errors.size());
      EXPECT_EQ(0x30000001u, progress.errors[0].type);
      EXPECT_EQ(8u, progress.errors[0].detail);
    }
    unpacker.Extract(target);
    std::map<std::wstring, archive_test::Entry> written;
    archive_test::Snapshot(target, L"", written);
    EXPECT_TRUE(written.empty()) << written.size() << " files, the first " << written.begin()->first;
  }

  // Data that only touch, and the packer's own archives, extract.
  const auto extracts = [&](const std::string& bytes, const std::wstring& name,
                            const std::string& content) {
    SCOPED_TRACE(std::string(name.begin(), name.end()));
    const std::wstring path = dir_.Join(L"good.znz");
    ASSERT_TRUE(qvtest::WriteFileBytes(path, bytes));
    const std::wstring target = dir_.Join(L"good");
    archive_test::RemoveTree(target);
    ZNUnpacker unpacker(path);
    ASSERT_TRUE(unpacker.Load(false));
    ASSERT_TRUE(unpacker.Extract(target));
    EXPECT_EQ(content, qvtest::ReadFileBytes(target + L"\\" + name));
  };
  extracts(pair(5), L"s5", "56789");
  for (const auto& archive : packed) extracts(archive.second, L"z", std::string(1 << 16, '\0'));
}

// An archive's table as its bytes say, read here rather than by the
// product's reader: each record's path below the root, its type, the raw
// size it declares, and where its name and size fields lie. The walk stops
// at the first record that does not fit in the table.
struct TableRecord {
  unsigned type = 0;
  std::wstring path;
  unsigned long long raw = 0;  // an inline record's data length
  unsigned long long dataOffset = 0, coded = 0;
  unsigned codec = 0;
  size_t nameAt = 0, nameBytes = 0, nameLengthAt = 0, rawAt = 0, offsetAt = 0;
};
struct TableModel {
  size_t dataStart = 0;  // behind the header and the table it declares
  std::vector<TableRecord> records;
};

TableModel ReadTable(const std::string& bytes) {
  TableModel model;
  if (bytes.size() < 8 || bytes.compare(0, 3, "ZNZ") != 0) return model;
  const auto number = [&](size_t at, size_t width) {
    unsigned long long value = 0;
    for (size_t i = 0; i < width; ++i) {
      value |= static_cast<unsigned long long>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
    }
    return value;
  };
  const unsigned long long declared = number(4, 4);
  model.dataStart = static_cast<size_t>(std::min<unsigned long long>(8 + declared, bytes.size()));
  const size_t end = model.dataStart;
  // Records of a folder follow it depth first; a walk deeper than the seeds
  // go is cut short.
  std::function<bool(size_t&, const std::wstring&, unsigned)> walk =
      [&](size_t& at, const std::wstring& parent, unsigned depth) {
        if (depth > 32 || end - at < 4) return false;
        TableRecord record;
        record.type = static_cast<unsigned char>(bytes[at]);
        const unsigned count = (static_cast<unsigned char>(bytes[at + 1]) << 16) |
                               (static_cast<unsigned char>(bytes[at + 2]) << 8) |
                               static_cast<unsigned char>(bytes[at + 3]);
        if (record.type > 3) return false;
        const bool inline_ = record.type == 3;
        at += 4;
        if (end - at < (inline_ ? 4u : 8u)) return false;
        if (!inline_) at += 4;  // attributes
        record.nameLengthAt = at;
        record.nameBytes = static_cast<size_t>(number(at, 4));
        at += 4;
        if (record.nameBytes > end - at) return false;
        record.nameAt = at;
        std::wstring name;
        for (size_t i = 0; i + 1 < record.nameBytes; i += 2) {
          name += static_cast<wchar_t>(number(at + i, 2));
        }
        at += record.nameBytes;
        record.path = depth == 0 ? std::wstring() : parent.empty() ? name : parent + L"\\" + name;
        if (inline_) {
          if (end - at < 4) return false;
          record.raw = number(at, 4);
          at += 4;
          if (record.raw > end - at) return false;
          at += static_cast<size_t>(record.raw);
          model.records.push_back(record);
          return true;
        }
        if (end - at < 50) return false;  // three times, raw, codec, offset, coded
        record.rawAt = at + 24;
        record.raw = number(at + 24, 8);
        record.codec = static_cast<unsigned>(number(at + 32, 2));
        record.offsetAt = at + 34;
        record.dataOffset = number(at + 34, 8);
        record.coded = number(at + 42, 8);
        at += 50;
        model.records.push_back(record);
        if (record.type != 0) return true;
        for (unsigned i = 0; i < count; ++i) {
          if (!walk(at, record.path, depth + 1)) return false;
        }
        return true;
      };
  size_t at = 8;
  walk(at, L"", 0);
  return model;
}

// The length each file record of a table makes: its raw size, but for the
// last file of the solid stream, which takes what the stream's total (the
// raw size of the record that carries the stream's bytes) leaves after the
// files before it. ~0 where that cannot be told (no single carrier, or a
// total short of the other files): such a table must not extract.
std::vector<unsigned long long> FileLengths(const TableModel& model) {
  std::vector<unsigned long long> lengths;
  size_t carriers = 0, carrier = 0, last = model.records.size();
  unsigned long long others = 0;
  for (size_t i = 0; i < model.records.size(); ++i) {
    const TableRecord& record = model.records[i];
    lengths.push_back(record.raw);
    if (record.type != 1 || record.codec != ZnLib::ZN_CODEC_SOLID_LZMA) continue;
    if (record.coded != 0) {
      ++carriers;
      carrier = i;
    }
    if (last != model.records.size()) {
      const unsigned long long raw = model.records[last].raw;
      others = raw > ~0ull - others ? ~0ull : others + raw;
    }
    last = i;
  }
  if (last != model.records.size()) {
    const unsigned long long total = carriers == 1 ? model.records[carrier].raw : 0;
    lengths[last] = carriers == 1 && total >= others ? total - others : ~0ull;
  }
  return lengths;
}

// What a file record of `input` must hold where that can be known without
// the reader under test: a stored record's own bytes; a coded record whose
// codec, raw size and coded bytes are a seed's, that seed's source file; and
// each file of a solid stream whose table and data are a seed's but for the
// names, its source file. Keyed by the record's index in ReadTable's walk.
struct KnownContents {
  std::map<std::string, std::string> coded;  // codec, raw size and coded bytes -> raw
  struct Solid {
    std::string signature;
    std::vector<std::string> files;  // by record index; "" for none
  };
  std::vector<Solid> solids;

  static std::string Key(const std::string& input, const TableRecord& record) {
    if (record.dataOffset > input.size() || record.coded > input.size() - record.dataOffset) {
      return std::string();
    }
    return std::to_string(record.codec) + "/" + std::to_string(record.raw) + "/" +
           input.substr(static_cast<size_t>(record.dataOffset), static_cast<size_t>(record.coded));
  }
  // Everything of the table and the data but the names.
  static std::string Signature(const std::string& input, const TableModel& model) {
    std::string signature = input.substr(model.dataStart);
    for (const TableRecord& record : model.records) {
      const unsigned long long offset =
          record.coded != 0 && record.dataOffset >= model.dataStart ? record.dataOffset - model.dataStart
                                                                   : record.dataOffset;
      signature += "|" + std::to_string(record.type) + "," + std::to_string(record.codec) + "," +
                   std::to_string(record.raw) + "," + std::to_string(offset) + "," +
                   std::to_string(record.coded);
    }
    return signature;
  }

  void AddSeed(const std::string& seed, const std::wstring& source) {
    const TableModel model = ReadTable(seed);
    Solid solid{Signature(seed, model), {}};
    bool isSolid = false;
    for (const TableRecord& record : model.records) {
      std::string content;
      if (record.type == 1) content = qvtest::ReadFileBytes(source + L"\\" + record.path);
      if (record.type == 1 && record.codec == ZnLib::ZN_CODEC_SOLID_LZMA) isSolid = true;
      if (record.type == 1 && record.coded != 0 && record.codec != ZnLib::ZN_CODEC_STORE &&
          record.codec != ZnLib::ZN_CODEC_SOLID_LZMA) {
        coded[Key(seed, record)] = content;
      }
      solid.files.push_back(content);
    }
    if (isSolid) solids.push_back(solid);
  }

  // The content of record `index` of `input`, when known.
  bool Find(const std::string& input, const TableModel& model, size_t index,
            std::string& content) const {
    const TableRecord& record = model.records[index];
    if (record.codec == ZnLib::ZN_CODEC_STORE) {
      if (record.coded != record.raw || record.dataOffset > input.size() ||
          record.raw > input.size() - record.dataOffset) {
        return false;
      }
      content = input.substr(static_cast<size_t>(record.dataOffset), static_cast<size_t>(record.raw));
      return true;
    }
    if (record.codec == ZnLib::ZN_CODEC_SOLID_LZMA) {
      const std::string signature = Signature(input, model);
      for (const Solid& solid : solids) {
        if (solid.signature != signature) continue;
        content = solid.files[index];
        return true;
      }
      return false;
    }
    const auto found = coded.find(Key(input, record));
    if (record.coded == 0 || found == coded.end()) return false;
    content = found->second;
    return true;
  }
};

// Changed archives of every codec: each Load and Extract returns in time
// and memory, writes only inside its target, makes files only where the
// table names them, none longer than the raw size it declares, and writes
// to disk no more than the file records declare in all. An Extract that
// reports success has made every file record at exactly the raw size the
// table declares, holding the bytes it must where the test can know them
// (KnownContents).
QV_NOT_UNDER_QEMU("ZNUnpackerTest.ChangedArchivesStayInsideTheirTargetAndBound",
                  archive_test::kQemuAddressSpace);
TEST_F(ZNUnpackerTest, ChangedArchivesStayInsideTheirTargetAndBound) {
  const std::wstring source = MakeFiles(dir_, {300, 0, 40});
  CreateDirectoryW((source + L"\\sub").c_str(), nullptr);
  ASSERT_TRUE(qvtest::WriteFileBytes(source + L"\\sub\\z", std::string(2000, '\0')));
  std::vector<std::string> seeds;
  for (int codec : {0, 1, 2, 3}) {
    const std::wstring archive = dir_.Join(L"seed.znz");
    ASSERT_TRUE(Pack(source, archive, static_cast<ZnLib::ZNCompressCodeType>(codec)));
    seeds.push_back(qvtest::ReadFileBytes(archive));
  }
  KnownContents known;
  for (const std::string& seed : seeds) known.AddSeed(seed, source);
  const std::wstring outside = dir_.Join(L"outside");
  CreateDirectoryW(outside.c_str(), nullptr);
  ASSERT_TRUE(qvtest::WriteFileBytes(outside + L"\\kept", "kept"));
  std::map<std::wstring, archive_test::Entry> before;
  archive_test::Snapshot(dir_.Path(), L"", before);
  const std::wstring path = dir_.Join(L"case.znz");
  const std::wstring target = dir_.Join(L"target");
  qvtest::InputSearch search("ZNZ archives", 500, "znz-archives", 21261220);
  search.AddTokens(qvtest::search_tokens::Path());
  // Path pieces go into the names (UTF-16LE) with the name's length, the
  // table's length and the data offsets behind it moved to match, so that
  // the edited name is what the reader checks; raw and coded sizes are set
  // near their own values.
  search.SetTextFields([](const std::string& input) {
    const TableModel model = ReadTable(input);
    std::vector<qvtest::InputSearch::Field> moved{{4, 4, false}};
    for (const TableRecord& record : model.records) {
      if (record.offsetAt != 0 && record.coded != 0 && record.dataOffset >= model.dataStart) {
        moved.push_back({record.offsetAt, 8, false});
      }
    }
    std::vector<qvtest::InputSearch::TextField> names;
    for (size_t i = 1; i < model.records.size(); ++i) {
      const TableRecord& record = model.records[i];
      std::vector<qvtest::InputSearch::Field> frame = moved;
      frame.push_back({record.nameLengthAt, 4, false});
      names.push_back({record.nameAt, record.nameBytes, 2, frame, 0});
    }
    return names;
  });
  search.SetSizeFields([](const std::string& input) {
    std::vector<qvtest::InputSearch::Field> sizes;
    // Those of the records that hold data: nothing is sized by a folder's.
    for (const TableRecord& record : ReadTable(input).records) {
      if (record.rawAt == 0 || record.type == 0) continue;
      sizes.push_back({record.rawAt, 8, false});
      sizes.push_back({record.rawAt + 18, 8, false});  // the coded length
    }
    return sizes;
  });
  // The solid stream's raw total (on the record that carries it) and the
  // lengths of the files cut from it, moved apart or together: a stream that
  // ends before or after the total, or cut elsewhere between the files.
  search.SetTotals([](const std::string& input) {
    std::vector<qvtest::InputSearch::Total> totals;
    const TableModel model = ReadTable(input);
    const TableRecord* carrier = nullptr;
    std::vector<qvtest::InputSearch::Field> parts;
    for (const TableRecord& record : model.records) {
      if (record.type != 1 || record.codec != ZnLib::ZN_CODEC_SOLID_LZMA || record.rawAt == 0) {
        continue;
      }
      if (record.coded != 0 && carrier == nullptr) {
        carrier = &record;
      } else {
        parts.push_back({record.rawAt, 8, false});
      }
    }
    if (carrier != nullptr) totals.push_back({{carrier->rawAt, 8, false}, parts});
    return totals;
  });
  // The archive the case writes, and the raw sizes its file records declare.
  search.SetDiskBound([](const std::string& input) {
    unsigned long long bound = input.size();
    for (const TableRecord& record : ReadTable(input).records) {
      if (record.type == 1) bound = record.raw > ~0ull - bound ? ~0ull : bound + record.raw;
    }
    return static_cast<uint64_t>(bound);
  });
  // Two 1 MiB buffers per codec and an LZMA window that grows with what the
  // stream puts out.
  search.SetMemoryBound(uint64_t{16} << 20, 64);
  // Reads and writes through ZNFile fail part-way now and then (a full disk,
  // a write short of its bytes reported as done): a failed extraction still
  // writes nothing outside its target, and none is taken for a success.
  search.InjectFileFailures(true);
  search.Run(seeds, [&](const std::string& input, std::string& why) {
    if (!qvtest::WriteFileBytes(path, input)) {
      why = "the archive could not be written";
      return false;
    }
    bool extracted = false;
    {
      ZNUnpacker unpacker(path);
      if (unpacker.Load(false)) extracted = unpacker.Extract(target);
    }
    std::map<std::wstring, archive_test::Entry> written;
    archive_test::Snapshot(target, L"", written);
    // Paths the table names, in any case, with the most a file there may
    // hold; and the folders on the way to them.
    const auto lower = [](std::wstring text) {
      for (auto& c : text) c = static_cast<wchar_t>(std::towlower(c));
      return text;
    };
    const TableModel model = ReadTable(input);
    std::map<std::wstring, unsigned long long> files;
    std::set<std::wstring> folders;
    for (const TableRecord& record : model.records) {
      const std::wstring at = lower(record.path);
      if (record.type == 1) files[at] = std::max(files[at], record.raw);
      for (size_t slash = at.find(L'\\'); slash != std::wstring::npos;
           slash = at.find(L'\\', slash + 1)) {
        folders.insert(at.substr(0, slash));
      }
      if (record.type == 0) folders.insert(at);
    }
    std::string unnamed;
    for (const auto& entry : written) {
      const std::wstring at = lower(entry.first);
      const auto file = files.find(at);
      if (entry.second.folder ? folders.count(at) != 0
                              : file != files.end() && entry.second.bytes.size() <= file->second) {
        continue;
      }
      unnamed = std::string(entry.first.begin(), entry.first.end()) + " (" +
                std::to_string(entry.second.bytes.size()) + " bytes)";
      break;
    }
    // A success: each file record's file, by the last record naming it (a
    // later one replaces an earlier), at its length (FileLengths) and known
    // bytes.
    std::string wrong;
    if (extracted) {
      const std::vector<unsigned long long> lengths = FileLengths(model);
      std::map<std::wstring, const archive_test::Entry*> byName;
      for (const auto& entry : written) byName[lower(entry.first)] = &entry.second;
      std::map<std::wstring, size_t> last;
      for (size_t i = 0; i < model.records.size(); ++i) {
        if (model.records[i].type == 1 && !model.records[i].path.empty()) {
          last[lower(model.records[i].path)] = i;
        }
      }
      for (const auto& named : last) {
        const TableRecord& record = model.records[named.second];
        const std::string name(record.path.begin(), record.path.end());
        const auto found = byName.find(named.first);
        std::string content;
        if (found == byName.end() || found->second->folder) {
          wrong = name + " is missing";
        } else if (found->second->bytes.size() != lengths[named.second]) {
          wrong = name + " holds " + std::to_string(found->second->bytes.size()) +
                  " bytes where its record declares " + std::to_string(lengths[named.second]);
        } else if (known.Find(input, model, named.second, content) &&
                   content != found->second->bytes) {
          wrong = name + " holds other bytes than its record's data";
        }
        if (!wrong.empty()) break;
      }
    }
    archive_test::MakeWritable(target);
    archive_test::RemoveTree(target);
    std::map<std::wstring, archive_test::Entry> after;
    archive_test::Snapshot(dir_.Path(), L"", after);
    after.erase(L"case.znz");
    std::map<std::wstring, archive_test::Entry> expected = before;
    expected.erase(L"case.znz");
    if (after.size() != expected.size() ||
        !std::equal(after.begin(), after.end(), expected.begin(),
                    [](const std::pair<const std::wstring, archive_test::Entry>& a,
                       const std::pair<const std::wstring, archive_test::Entry>& b) {
                      return a.first == b.first && a.second.bytes == b.second.bytes;
                    })) {
      why = "something outside the target changed";
      return false;
    }
    if (!unnamed.empty()) {
      why = "the target holds " + unnamed +
            ", where the table names no such entry or a file of fewer bytes";
      return false;
    }
    if (!wrong.empty()) {
      why = "Extract reported success, but " + wrong;
      return false;
    }
    return true;
  });
}

QV_STARTS_THREADS("ZNUnpackerTest.CancelPauseAndRate", "calls from a second thread");
TEST_F(ZNUnpackerTest, CancelPauseAndRate) {
  const std::wstring source = MakeFiles(dir_, {1 << 20, 1 << 20, 1 << 20});
  for (int codec : {1, 3}) {
    SCOPED_TRACE(codec);
    const std::wstring archive = dir_.Join(L"p.znz");
    ASSERT_TRUE(Pack(source, archive, static_cast<ZnLib::ZNCompressCodeType>(codec)));
    {
      Recorder progress;
      ZNUnpacker unpacker(archive);
      unpacker.SetProgress(&progress);
      progress.onNodeBegin = [&](const ZNTocNode&) { unpacker.Cancel(); };
      ASSERT_TRUE(unpacker.Load(false));
      EXPECT_FALSE(unpacker.Extract(dir_.Join(L"cancel")));
      EXPECT_EQ(1, progress.ends);
      EXPECT_TRUE(progress.endCancelled);
    }
    {
      // Paused before it starts: nothing moves until resumed.
      Recorder progress;
      progress.Pause(true);
      ZNUnpacker unpacker(archive);
      unpacker.SetProgress(&progress);
      ASSERT_TRUE(unpacker.Load(false));
      std::atomic<bool> done(false);
      bool result = false;
      std::thread worker([&] {
        result = unpacker.Extract(dir_.Join(L"pause" + std::to_wstring(codec)));
        done = true;
      });
      Sleep(300);
      EXPECT_FALSE(done.load());
      progress.Pause(false);
      worker.join();
      EXPECT_TRUE(result);
    }
    {
      // 50 ms before every push into the decoder: at least 3 MiB / 512 KiB
      // blocks' worth of sleeps for zlib; a few for the solid stream.
      Recorder progress;
      progress.SetRate(50);
      ZNUnpacker unpacker(archive);
      unpacker.SetProgress(&progress);
      ASSERT_TRUE(unpacker.Load(false));
      const DWORD start = GetTickCount();
      ASSERT_TRUE(unpacker.Extract(dir_.Join(L"rate" + std::to_wstring(codec))));
      EXPECT_GE(GetTickCount() - start, 150u);
    }
  }
}

TEST_F(ZNUnpackerTest, FileErrorsAskBeforePassingOver) {
  const std::wstring source = MakeFiles(dir_, {100, 200});
  const std::wstring archive = dir_.Join(L"e.znz");
  ASSERT_TRUE(Pack(source, archive, ZnLib::ZN_CODEC_ZIP));
  struct Case {
    bool ignoreFlag;
    bool onError;
    bool extracts;
  } const cases[] = {{false, false, false}, {true, false, true}, {false, true, true}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(n);
    // f0's place is taken by a folder holding a file.
    const std::wstring target = dir_.Join(L"blocked" + std::to_wstring(n++));
    CreateDirectoryW(target.c_str(), nullptr);
    CreateDirectoryW((target + L"\\f0").c_str(), nullptr);
    qvtest::WriteFileBytes(target + L"\\f0\\keep", "k");
    Recorder progress;
    progress.onErrorResult = c.onError;
    ZNUnpacker unpacker(archive);
    unpacker.SetProgress(&progress);
    unpacker.SetIgnoreFileError(c.ignoreFlag);
    ASSERT_TRUE(unpacker.Load(false));
    EXPECT_EQ(c.extracts, unpacker.Extract(target));
    EXPECT_EQ(c.extracts, qvtest::ReadFileBytes(target + L"\\f1") == archive_test::Pattern(200, 11));
    EXPECT_EQ("k", qvtest::ReadFileBytes(target + L"\\f0\\keep"));
    if (!c.ignoreFlag) {
      EXPECT_TRUE(progress.HasError(0x10000004));
    }
  }
}

QV_NOT_UNDER_QEMU("ZNUnpackerTest.DataAndInlineNodesStayInMemory",
                  archive_test::kQemuAddressSpace);
TEST_F(ZNUnpackerTest, DataAndInlineNodesStayInMemory) {
  ZNTocNode root;
  const std::string blob = archive_test::Pattern(100000, 8);
  int codecs[] = {0, 1, 2, 3};
  for (int codec : codecs) {
    auto node = std::make_shared<ZNTocNode>(&root, ZnLib::ZN_NODE_DATA);
    node->name = L"data" + std::to_wstring(codec);
    node->codec = static_cast<ZnLib::ZNCompressCodeType>(codec);
    node->buffer.SetCapacity(static_cast<unsigned>(blob.size()));
    std::copy(blob.begin(), blob.end(), node->buffer.data());
    node->buffer.SetDataLength(static_cast<unsigned>(blob.size()));
    root.GetSubNodes().push_back(node);
  }
  auto empty = std::make_shared<ZNTocNode>(&root, ZnLib::ZN_NODE_DATA);
  empty->name = L"emptydata";
  empty->codec = ZnLib::ZN_CODEC_LZMA;
  root.GetSubNodes().push_back(empty);
  auto inlineNode = std::make_shared<ZNTocNode>(&root, ZnLib::ZN_NODE_INLINE);
  inlineNode->name = L"znmeta";
  inlineNode->buffer.SetCapacity(3);
  inlineNode->buffer.data()[0] = 'a';
  inlineNode->buffer.SetDataLength(1);
  root.GetSubNodes().push_back(inlineNode);

  ZNPacker packer(root);
  const std::wstring archive = dir_.Join(L"data.znz");
  ASSERT_TRUE(packer.Save(archive));
  EXPECT_EQ(2, packer.Toc().GetSubNodes()[3]->codec) << "solid data is written as LZMA";

  const std::wstring target = dir_.Join(L"dout");
  CreateDirectoryW(target.c_str(), nullptr);
  qvtest::WriteFileBytes(target + L"\\znmeta", "mine");
  qvtest::WriteFileBytes(target + L"\\data1", "mine too");
  ZNUnpacker unpacker(archive);
  ASSERT_TRUE(unpacker.Load(false));
  ASSERT_TRUE(unpacker.Extract(target));
  const auto& nodes = unpacker.Toc().GetSubNodes();
  for (size_t i = 0; i < 4; ++i) {
    const auto& buffer = nodes[i]->buffer;
    EXPECT_EQ(blob, std::string(reinterpret_cast<const char*>(buffer.data()), buffer.GetDataLength()))
        << i;
  }
  EXPECT_EQ(0u, nodes[4]->buffer.GetDataLength());
  EXPECT_EQ('a', nodes[5]->buffer[0]);
  EXPECT_EQ("mine", qvtest::ReadFileBytes(target + L"\\znmeta"));
  EXPECT_EQ("mine too", qvtest::ReadFileBytes(target + L"\\data1"));
}

TEST_F(ZNUnpackerTest, StoredFlagBitsNeverReachTheOutput) {
  ZNTocNode root;
  auto node = std::make_shared<ZNTocNode>(&root, ZnLib::ZN_NODE_FILE);
  node->name = L"kept.txt";
  node->fullPath = dir_.Join(L"kept-source.txt");
  qvtest::WriteFileBytes(node->fullPath, "still here");
  node->codec = ZnLib::ZN_CODEC_STORE;
  // FILE_FLAG_DELETE_ON_CLOSE and friends in the stored attributes.
  node->attributes = FILE_ATTRIBUTE_HIDDEN | 0xFC000000u;
  root.GetSubNodes().push_back(node);
  ZNPacker packer(root);
  const std::wstring archive = dir_.Join(L"flags.znz");
  ASSERT_TRUE(packer.Save(archive));
  ASSERT_TRUE(ZnLib::ZNPackTool::Extract(dir_.Join(L"fout"), archive));
  EXPECT_EQ("still here", qvtest::ReadFileBytes(dir_.Join(L"fout\\kept.txt")));
  EXPECT_TRUE(GetFileAttributesW(dir_.Join(L"fout\\kept.txt").c_str()) & FILE_ATTRIBUTE_HIDDEN);
}

// An unpacker whose extraction ends in an exception.
class ThrowingUnpacker : public ZNUnpacker {
 public:
  using ZNUnpacker::ZNUnpacker;
  bool Extract(const std::wstring&) override { throw std::runtime_error("no room"); }
};

QV_STARTS_THREADS("ZNUnpackerTest.HandlerRunsOnAWorkerAndJoinsOnDestruction",
                  "the handler runs the extraction on a worker thread");
TEST_F(ZNUnpackerTest, HandlerRunsOnAWorkerAndJoinsOnDestruction) {
  const std::wstring source = MakeFiles(dir_, {1 << 20, 1 << 20});
  const std::wstring archive = dir_.Join(L"h.znz");
  ASSERT_TRUE(Pack(source, archive, ZnLib::ZN_CODEC_ZIP));
  {
    ZnLib::ZNUnpackerHandler handler(new ZNUnpacker(archive), dir_.Join(L"hout"), false);
    ASSERT_TRUE(handler.Start());
    EXPECT_NE(nullptr, handler.Handle());
    handler.Wait();
    EXPECT_FALSE(handler.IsRunning());
    EXPECT_TRUE(handler.Result());
    EXPECT_TRUE(archive_test::SameTree(source, dir_.Join(L"hout")));
  }
  {
    ZnLib::ZNUnpackerHandler failing(new ZNUnpacker(dir_.Join(L"missing.znz")), dir_.Join(L"m"), false);
    ASSERT_TRUE(failing.Start());
    failing.Wait();
    EXPECT_FALSE(failing.Result());
  }
  {
    // The exception ends the run, not the program.
    ZnLib::ZNUnpackerHandler throwing(new ThrowingUnpacker(archive), dir_.Join(L"t"), false);
    ASSERT_TRUE(throwing.Start());
    throwing.Wait();
    EXPECT_FALSE(throwing.Result());
  }
  // Destroyed while it may still run: cancelled and joined, no crash.
  Recorder slow;
  slow.SetRate(100);
  auto* unpacker = new ZNUnpacker(archive);
  unpacker->SetProgress(&slow);
  {
    ZnLib::ZNUnpackerHandler handler(unpacker, dir_.Join(L"hslow"), false);
    ASSERT_TRUE(handler.Start());
    Sleep(150);
  }
  EXPECT_EQ(1, slow.ends);
}

}  // namespace

namespace {

// Run once by hand (--gtest_also_run_disabled_tests): it writes over 8 GiB.
TEST(ZNUnpackerLargeTest, DISABLED_StoredFileAboveFourGiB) {
  qvtest::ScopedTempDir dir;
  const std::wstring source = dir.Join(L"src");
  CreateDirectoryW(source.c_str(), nullptr);
  const unsigned long long size = (4ull << 30) + 12345;
  {
    ZnLib::ZNFile file;
    ASSERT_TRUE(file.Create(source + L"\\big", GENERIC_WRITE, 0, CREATE_ALWAYS, 0));
    ASSERT_TRUE(file.SetLength(size));
    unsigned long long at = 0;
    ASSERT_TRUE(file.Seek(static_cast<long long>(size - 8), FILE_BEGIN, at));
    DWORD wrote = 0;
    ASSERT_TRUE(file.Write("tail-end", 8, wrote));
  }
  ZnLib::ZNPacker packer(ZnLib::ZN_CODEC_STORE, 0);
  ASSERT_TRUE(packer.LoadFolder(source, false));
  ASSERT_TRUE(packer.Save(dir.Join(L"big.znz")));
  DeleteFileW((source + L"\\big").c_str());
  ZnLib::ZNUnpacker unpacker(dir.Join(L"big.znz"));
  ASSERT_TRUE(unpacker.Load(false));
  EXPECT_EQ(size, unpacker.Toc().GetSubNodes()[0]->rawLength);
  ASSERT_TRUE(unpacker.Extract(dir.Join(L"out")));
  ZnLib::ZNFile out;
  ASSERT_TRUE(out.Create(dir.Join(L"out\\big"), GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0));
  unsigned long long got = 0;
  ASSERT_TRUE(out.GetSize(got));
  EXPECT_EQ(size, got);
  ASSERT_TRUE(out.Seek(static_cast<long long>(size - 8), FILE_BEGIN, got));
  char tail[8] = {};
  DWORD read = 0;
  ASSERT_TRUE(out.Read(tail, 8, read));
  EXPECT_EQ(std::string("tail-end"), std::string(tail, 8));
}

}  // namespace
