/*
 * Checks the record behind an executable with files made on disk. Build lays out a small PE image
 * from an Image and Record makes the 28 bytes; the first three tests join these parts in a
 * temporary folder and open the result by path. The expected positions are worked out by hand in
 * the case table, so they don't lean on the code under test. The last test takes a real signed
 * image and has a Python script on the host confirm where its parts end.
 */
#include "common/archive/zn_offline_package.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "common/foundation/zn_file.h"
#include "testing/host_tool.h"
#include "testing/scoped_temp_dir.h"

namespace {

using ZnLib::ZNFile;
using ZnLib::ZNOfflinePackage;

// Writes the low size bytes of value, lowest byte first, and grows the string with zeros when the
// field ends beyond it. Put(bytes, 60, 0x80, 4) stores 80 00 00 00 at 60 to 63. size may be 8 at
// most, or the shift would reach the width of value.
void Put(std::string& bytes, size_t at, unsigned long long value, int size) {
  if (bytes.size() < at + size) bytes.resize(at + size, '\0');
  for (int i = 0; i < size; ++i) bytes[at + i] = static_cast<char>(value >> (8 * i));
}

// By default the last section's raw data ends at 0x400 + 0x123 = 0x523, which alignment 0x200
// rounds up to 0x600. The cases set members by position, so a new member belongs at the end.
struct Image {
  bool plus = false;
  unsigned sections = 2;
  unsigned alignment = 0x200;
  unsigned lastPointer = 0x400;
  unsigned lastSize = 0x123;
  unsigned certOffset = 0;
  unsigned certSize = 0;
};

// A minimal image: DOS header, PE headers of either layout, section table.
std::string Build(const Image& image) {
  std::string bytes(0x80, '\0');
  bytes[0] = 'M';
  bytes[1] = 'Z';
  const unsigned pe = 0x80;
  Put(bytes, 60, pe, 4);
  Put(bytes, pe, 0x00004550, 4);
  const unsigned optionalSize = image.plus ? 240 : 224;
  Put(bytes, pe + 6, image.sections, 2);
  Put(bytes, pe + 20, optionalSize, 2);
  const unsigned optional = pe + 24;
  Put(bytes, optional, image.plus ? 0x20B : 0x10B, 2);
  Put(bytes, optional + 36, image.alignment, 4);
  Put(bytes, optional + (image.plus ? 108 : 92), 16, 4);
  // Entry 4 of the data directory, at 8 bytes an entry, is the certificate table. Its first word
  // is a file offset, not a memory address, so it compares directly with the section ends.
  const unsigned security = optional + (image.plus ? 112 : 96) + 4 * 8;
  Put(bytes, security, image.certOffset, 4);
  Put(bytes, security + 4, image.certSize, 4);
  const unsigned table = optional + optionalSize;
  for (unsigned i = 0; i < image.sections; ++i) {
    // Only the last section takes its place and size from the Image; the ones before it end at
    // 0x200 + 0x100 = 0x300.
    const bool last = i + 1 == image.sections;
    Put(bytes, table + 40 * i + 16, last ? image.lastSize : 0x100, 4);
    Put(bytes, table + 40 * i + 20, last ? image.lastPointer : 0x200, 4);
  }
  return bytes;
}

// Magic, mark and end marker come from the struct's defaults, so only version and value vary. The
// raw copy works because the struct is packed to its size on disk.
std::string Record(unsigned char version, unsigned value) {
  ZNOfflinePackage::VersionOne record;
  record.version = version;
  record.value = value;
  return std::string(reinterpret_cast<const char*>(&record), sizeof(record));
}

TEST(ZNOfflinePackageTest, RecordIsFoundBehindTheImage) {
  struct Case {
    const char* what;
    Image image;
    unsigned end;  // where the record goes; 0: no image
    bool valid;
  } const cases[] = {
      {"PE32, end rounded up", {}, 0x600, true},
      {"PE32+", {true}, 0x600, true},
      {"already aligned", {false, 2, 0x200, 0x400, 0x200}, 0x600, true},
      {"alignment 0 rounds nothing", {false, 1, 0, 0x400, 0x123}, 0x523, true},
      {"certificate table further back", {false, 2, 0x200, 0x400, 0x123, 0x600, 0x88}, 0x688, true},
      {"certificate table before the end", {false, 2, 0x200, 0x400, 0x123, 0x300, 0x10}, 0x600, true},
      {"no sections", {false, 0}, 0, false},
  };
  qvtest::ScopedTempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string bytes = Build(c.image);
    // An image without sections has no end to look behind; its record goes to 0x600 to show that
    // it isn't found there.
    const unsigned end = c.end ? c.end : 0x600;
    // The headers end below 0x200 in both layouts, so this only adds bytes and cuts nothing off.
    bytes.resize(end, '\x90');
    bytes += Record(3, 7);
    const std::wstring path = dir.Join(L"image.exe");
    ASSERT_TRUE(qvtest::WriteFileBytes(path, bytes));
    ZNOfflinePackage package(path);
    EXPECT_EQ(c.valid, package.CheckVersion());
    if (c.valid) {
      EXPECT_EQ(3, package.GetVersion());
      EXPECT_EQ(end, package.GetVersionStartPos());
      ZNFile file;
      ASSERT_TRUE(file.Create(path, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0));
      ZNOfflinePackage::VersionOne record;
      unsigned long long position = 0;
      ASSERT_TRUE(ZNOfflinePackage::GetVersion1(&file, record, position));
      EXPECT_EQ(end, position);
      EXPECT_EQ(7u, record.value);
    }
  }
}

TEST(ZNOfflinePackageTest, InvalidRecordsAndFiles) {
  qvtest::ScopedTempDir dir;
  const std::wstring path = dir.Join(L"image.exe");
  std::string bytes = Build(Image{});
  bytes.resize(0x600, '\0');
  // Right magic and end marker, but the word at 12 is 0: kept as read.
  ASSERT_TRUE(qvtest::WriteFileBytes(path, bytes + Record(5, 0)));
  {
    ZNOfflinePackage zero(path);
    EXPECT_FALSE(zero.CheckVersion());
    EXPECT_EQ(5, zero.GetV1Info().version);
  }

  std::string badMark = Record(1, 1);
  badMark[2] = '\x00';
  ASSERT_TRUE(qvtest::WriteFileBytes(path, bytes + badMark));
  EXPECT_FALSE(ZNOfflinePackage(path).CheckVersion());
  ASSERT_TRUE(qvtest::WriteFileBytes(path, bytes + Record(1, 1).substr(0, 27)));
  EXPECT_FALSE(ZNOfflinePackage(path).CheckVersion()) << "a short record";
  ASSERT_TRUE(qvtest::WriteFileBytes(path, "not an image at all, not an image at all, not an image at all......"));
  EXPECT_FALSE(ZNOfflinePackage(path).CheckVersion());

  // The path constructor creates nothing.
  const std::wstring missing = dir.Join(L"missing.exe");
  EXPECT_FALSE(ZNOfflinePackage(missing).CheckVersion());
  EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(missing.c_str()));
}

TEST(ZNOfflinePackageTest, WriteFlagsWritesTheRecordWhereTheFileStands) {
  qvtest::ScopedTempDir dir;
  const std::wstring path = dir.Join(L"image.exe");
  std::string bytes = Build(Image{});
  bytes.resize(0x600, '\0');
  ASSERT_TRUE(qvtest::WriteFileBytes(path, bytes));
  {
    ZNFile file;
    // OPEN_EXISTING keeps the image, and the seek puts the record at 0x600, where the image ends.
    // The file shares nothing, so the block has to end before the package opens the same path.
    ASSERT_TRUE(file.Create(path, GENERIC_WRITE, 0, OPEN_EXISTING, 0));
    unsigned long long end = 0;
    ASSERT_TRUE(file.SeekEndOfFile(end));
    ZNOfflinePackage::VersionOne record;
    record.version = 9;
    record.value = 1;
    EXPECT_TRUE(ZNOfflinePackage::WriteFlags(&file, record));
  }
  EXPECT_FALSE(ZNOfflinePackage::WriteFlags(nullptr, ZNOfflinePackage::VersionOne()));
  ZNOfflinePackage package(path);
  ASSERT_TRUE(package.CheckVersion());
  EXPECT_EQ(9, package.GetVersion());
}

// A real image: the stripped installer stub signed by osslsigncode, whose
// certificate table pefile places behind the last section. The record is
// looked for right behind that table.
TEST(ZNOfflinePackageTest, SignedImageKeepsItsRecordBehindTheCertificateTable) {
  wchar_t self[MAX_PATH + 1] = {0};
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring tests = self;
  tests = tests.substr(0, tests.find_last_of(L'\\'));
  const std::string image = qvtest::ReadFileBytes(tests + L"\\zn_sfx_stub_signed.exe");
  ASSERT_FALSE(image.empty())
      << "zn_sfx_stub_signed.exe is missing: openssl and osslsigncode make it";
  qvtest::ScopedTempDir dir;
  const std::wstring path = dir.Join(L"signed.exe");
  ASSERT_TRUE(qvtest::WriteFileBytes(path, image + Record(2, 1)));
  {
    ZNOfflinePackage package(path);
    ASSERT_TRUE(package.CheckVersion());
    EXPECT_EQ(2, package.GetVersion());
    EXPECT_EQ(image.size(), package.GetVersionStartPos());
  }
  const std::string unixPath = qvtest::HostTool::UnixPath(path);
  // The checks above have already run by now; only the comparison with pefile is left out.
  if (unixPath.empty()) GTEST_SKIP() << "needs Wine's Unix paths to run the host's python3-pefile";
  // Debian's python, which has python3-pefile.
  const std::wstring report = dir.Join(L"pefile.txt");
  const std::string script =
      "import pefile,sys; p=pefile.PE(sys.argv[1]); d=p.OPTIONAL_HEADER.DATA_DIRECTORY[4]; "
      "s=p.sections[-1]; print(d.VirtualAddress+d.Size, s.PointerToRawData+s.SizeOfRawData)";
  ASSERT_TRUE(qvtest::WriteFileBytes(report, ""));
  std::string why;
  ASSERT_TRUE(qvtest::HostTool::Run("/usr/bin/python3 -c \"" + script + "\" '" + unixPath +
                                        "' > '" + qvtest::HostTool::UnixPath(report) + "'",
                                    dir.Join(L"pefile.done"), why))
      << why;
  const std::string ends = qvtest::ReadFileBytes(report);
  ASSERT_NE(std::string::npos, ends.find(' ')) << ends;
  // strtoull stops at the space after the first number; the second call starts on that space and
  // skips it.
  const unsigned long long certificateEnd = std::strtoull(ends.c_str(), nullptr, 10);
  const unsigned long long sectionEnd = std::strtoull(ends.c_str() + ends.find(' '), nullptr, 10);
  EXPECT_EQ(image.size(), certificateEnd) << ends;
  // If the last section ended later, the certificate table would not decide the place and the test
  // would show nothing about it.
  EXPECT_LT(sectionEnd, certificateEnd) << ends;
}

}  // namespace
