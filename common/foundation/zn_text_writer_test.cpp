/*
 * Checks the bytes the writer produces in both encodings, for a buffer and for a file, and that
 * ZNTextReader gets the same text back. The buffer tests compare raw bytes after each step, while
 * the file tests write, close and reopen by path. The last test uses a read-only handle to see
 * that failed writes surface as exceptions.
 */
#include "common/foundation/zn_text_writer.h"

#include <windows.h>

#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "common/foundation/zn_file.h"
#include "common/foundation/zn_string_convert.h"
#include "common/foundation/zn_text_reader.h"
#include "testing/scoped_temp_dir.h"

namespace {

using ZnLib::ZNBuffer;
using ZnLib::ZNFile;
using ZnLib::ZNTextReader;
using ZnLib::ZNTextWriter;

std::string Bytes(const ZNBuffer<unsigned char>& buffer) {
  return std::string(reinterpret_cast<const char*>(buffer.data()), buffer.GetDataLength());
}

TEST(ZNTextWriterTest, WideBufferWriterResetsToMarkAndAppendsLittleEndianText) {
  ZNBuffer<unsigned char> buffer(16);
  buffer.SetDataLength(5);
  ZNTextWriter writer(buffer, true, L"\r\n");
  EXPECT_EQ(std::string("\xFF\xFE"), Bytes(buffer));
  // The constructor asks for just enough room for the mark, even though the buffer began with 16.
  EXPECT_EQ(2u, buffer.GetCapacity());
  writer.WriteString(L"ab", true);
  // The length is given because the zero bytes would end a plain literal: 2 for the mark and 2 for
  // each of 4 characters. The mark is a literal of its own, or the 'a' would be read as another
  // hex digit of \xFE.
  EXPECT_EQ(std::string("\xFF\xFE" "a\0b\0\r\0\n\0", 10), Bytes(buffer));
  writer.WriteString(L"\x4E2D", false);
  writer.WriteLineEnd();
  EXPECT_EQ(std::string("\xFF\xFE" "a\0b\0\r\0\n\0\x2D\x4E\r\0\n\0", 16), Bytes(buffer));
  std::wstring back;
  ASSERT_TRUE(ZNTextReader::LoadContentFromFileBuffer(buffer, back));
  EXPECT_EQ(L"ab\r\n\x4E2D\r\n", back);
}

TEST(ZNTextWriterTest, AnsiBufferWriterContinuesBehindExistingData) {
  ZNBuffer<unsigned char> buffer(4);
  buffer.data()[0] = 'X';
  buffer.SetDataLength(1);
  ZNTextWriter writer(buffer, false, L"\n");
  writer.WriteString(L"hello world", true);
  EXPECT_EQ("Xhello world\n", Bytes(buffer));
  // "hello world" behind the X needs 12 bytes, more than the 4 there are, so 18 are requested; the
  // line end makes 13 and fits.
  EXPECT_GT(buffer.GetCapacity(), buffer.GetDataLength());
}

TEST(ZNTextWriterTest, FileRoundTripsInBothEncodings) {
  qvtest::ScopedTempDir dir;
  const std::wstring text = L"line one \x00E9";
  for (bool wide : {true, false}) {
    const std::wstring path = dir.Join(wide ? L"wide.txt" : L"ansi.txt");
    {
      // The block ends the ZNFile before the path is read back: share mode 0 keeps other opens out
      // while the handle is held.
      ZNFile file;
      ASSERT_TRUE(file.Create(path, GENERIC_WRITE, 0, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL));
      ZNTextWriter writer(file, wide, L"\r\n");
      writer.WriteString(text, true);
      writer.WriteString(L"two", false);
    }
    const std::string bytes = qvtest::ReadFileBytes(path);
    ASSERT_GE(bytes.size(), 2u);
    EXPECT_EQ(wide, bytes.compare(0, 2, "\xFF\xFE") == 0);
    ZNTextReader reader(path);
    ASSERT_TRUE(reader.LoadContent(false));
    // The ANSI case expects what survives the code page, since U+00E9 need not exist in the one
    // this machine uses.
    const std::wstring expected =
        wide ? text + L"\r\ntwo"
             : ZnLib::ZNStringConvert::MultiByteToUnicodeString(
                   ZnLib::ZNStringConvert::UnicodeStringToMultiByte(text + L"\r\ntwo", CP_ACP),
                   CP_ACP);
    EXPECT_EQ(expected, reader.GetFileContent());
  }
}

// Under code page 936 (the default code page stands in for the machine's),
// an ANSI file holds GBK bytes and reads back as the same Chinese text.
TEST(ZNTextWriterTest, AnsiFileUnderCodePage936HoldsGbk) {
  ZnLib::ZNStringConvert::SetDefaultCodePage(936);
  // A destructor resets the code page even when an ASSERT leaves the test early, so later tests
  // don't inherit 936.
  struct Reset {
    ~Reset() { ZnLib::ZNStringConvert::SetDefaultCodePage(0); }
  } reset;
  qvtest::ScopedTempDir dir;
  const std::wstring path = dir.Join(L"gbk.txt");
  {
    ZNFile file;
    ASSERT_TRUE(file.Create(path, GENERIC_WRITE, 0, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL));
    ZNTextWriter writer(file, false, L"\r\n");
    writer.WriteString(L"\u8003\u8bd5 \u4e2d\u6587", true);
  }
  EXPECT_EQ("\xBF\xBC\xCA\xD4 \xD6\xD0\xCE\xC4\r\n", qvtest::ReadFileBytes(path));
  ZNTextReader reader(path);
  ASSERT_TRUE(reader.LoadContent(false));
  EXPECT_EQ(L"\u8003\u8bd5 \u4e2d\u6587\r\n", reader.GetFileContent());
}

TEST(ZNTextWriterTest, FailedFileWriteThrows) {
  qvtest::ScopedTempDir dir;
  const std::wstring path = dir.Join(L"ro.txt");
  ASSERT_TRUE(qvtest::WriteFileBytes(path, "x"));
  ZNFile file;
  ASSERT_TRUE(file.Create(path, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING,
                          FILE_ATTRIBUTE_NORMAL));
  EXPECT_THROW(ZNTextWriter(file, true, L"\n"), std::runtime_error);
  // Without a mark the constructor writes nothing and succeeds on the same handle; the first real
  // write is what throws.
  ZNTextWriter writer(file, false, L"\n");
  EXPECT_THROW(writer.WriteString(L"abc", false), std::runtime_error);
}

}  // namespace
