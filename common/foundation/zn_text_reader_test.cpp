/*
 * Checks which byte sequences the text reader accepts and what text they become, from files and
 * from memory buffers. The tables pair raw bytes with the expected outcome, while separate tests
 * cover the ANSI code page, a read error part-way and a missing file. The code page test changes a
 * default that the converter keeps outside the reader, so it has to put it back before other tests
 * run.
 */
#include "common/foundation/zn_text_reader.h"

#include <windows.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "common/foundation/zn_file.h"
#include "common/foundation/zn_string_convert.h"
#include "testing/failing_reads.h"
#include "testing/scoped_temp_dir.h"

namespace {

using ZnLib::ZNBuffer;
using ZnLib::ZNFile;
using ZnLib::ZNTextReader;

// The literal is split because "\xFEa" would be read as one hex escape. The explicit length of 6
// keeps the zero bytes, at the first of which a plain C string would end.
const std::string kUtf16Ab("\xFF\xFE" "a\0b\0", 6);

// Asks for one byte more than the content, so empty input still requests a non-empty buffer;
// SetDataLength then sets the true length.
ZNBuffer<unsigned char> MakeBuffer(const std::string& bytes) {
  ZNBuffer<unsigned char> buffer(static_cast<unsigned>(bytes.size() + 1));
  std::memcpy(buffer.data(), bytes.data(), bytes.size());
  buffer.SetDataLength(static_cast<unsigned>(bytes.size()));
  return buffer;
}

TEST(ZNTextReaderTest, LoadContentDetectsEncodingByMark) {
  struct Case {
    std::string bytes;
    bool utf8;
    bool ok;
    std::wstring text;
  };
  // The one-byte "x" is too short to be tested for a mark, and a file holding only FF FE fails
  // just as an empty one does.
  const Case cases[] = {
      {kUtf16Ab, false, true, L"ab"},
      {std::string("\xFE\xFF\0a", 4), false, false, L""},
      {"\xEF\xBB\xBFh\xC3\xA9", true, true, L"\xFEFFh\x00E9"},
      {"plain text\r\n", false, true, L"plain text\r\n"},
      {"x", true, true, L"x"},
      {"", false, false, L""},
      {"\xFF\xFE", false, false, L""},
      // An odd trailing byte of UTF-16 is dropped, not turned into a character.
      {std::string("\xFF\xFE" "a\0b", 5), false, true, L"a"},
  };
  qvtest::ScopedTempDir dir;
  int n = 0;
  for (const Case& c : cases) {
    const std::wstring path = dir.Join(L"t" + std::to_wstring(n++) + L".txt");
    ASSERT_TRUE(qvtest::WriteFileBytes(path, c.bytes));
    ZNTextReader reader(path);
    // `n` was already raised when the path was built, so a failure on t0.txt is reported as 1.
    EXPECT_EQ(c.ok, reader.LoadContent(c.utf8)) << n;
    if (c.ok) {
      EXPECT_EQ(c.text, reader.GetFileContent()) << n;
    }
  }
}

// "ANSI" here is the Chinese code page 936 the system runs under at schools;
// the default code page stands in for the machine's, so the GBK bytes are
// really read through it.
TEST(ZNTextReaderTest, LoadContentReadsAnsiThroughCodePage936) {
  ZnLib::ZNStringConvert::SetDefaultCodePage(936);
  // A destructor does the reset so that it also happens when an ASSERT leaves the test early.
  struct Reset {
    ~Reset() { ZnLib::ZNStringConvert::SetDefaultCodePage(0); }
  } reset;
  // Four two-byte characters, with BF BC becoming U+8003, then plain ASCII. The spaces also end
  // the hex escapes before them.
  const std::string gbk = "\xBF\xBC\xCA\xD4 \xD6\xD0\xCE\xC4 abc\r\n";
  qvtest::ScopedTempDir dir;
  const std::wstring path = dir.Join(L"ansi.txt");
  ASSERT_TRUE(qvtest::WriteFileBytes(path, gbk));
  ZNFile file;
  ASSERT_TRUE(file.Create(path, FILE_GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING,
                          FILE_ATTRIBUTE_NORMAL));
  ZNTextReader reader(file);
  ASSERT_TRUE(reader.LoadContent(false));
  EXPECT_EQ(L"\u8003\u8bd5 \u4e2d\u6587 abc\r\n", reader.GetFileContent());
  EXPECT_TRUE(file.IsOpen());  // borrowed, not closed by the reader
}

// A read that fails part-way must not pass the part read for the whole text;
// a file that simply ends early still loads.
TEST(ZNTextReaderTest, LoadContentFailsOnReadErrorPartWay) {
  qvtest::ScopedTempDir dir;
  const std::wstring path = dir.Join(L"cut.txt");
  ASSERT_TRUE(qvtest::WriteFileBytes(path, std::string(100000, 'a')));
  for (bool utf8 : {false, true}) {
    ZNTextReader reader(path);
    // Set up after the reader has opened the file, and undone at the end of each round.
    qvtest::ScopedReadFailureAt failing(70000);
    EXPECT_FALSE(reader.LoadContent(utf8)) << utf8;
    EXPECT_TRUE(reader.GetFileContent().empty());
  }
  // The same file loads in full without the injected failure, which shows that the failure alone
  // caused the refusals above.
  ZNTextReader reader(path);
  ASSERT_TRUE(reader.LoadContent(true));
  EXPECT_EQ(100000u, reader.GetFileContent().size());
}

TEST(ZNTextReaderTest, LoadContentFailsOnMissingFile) {
  qvtest::ScopedTempDir dir;
  // The constructor reports nothing; the failed open shows up in LoadContent.
  ZNTextReader reader(dir.Join(L"missing.txt"));
  EXPECT_FALSE(reader.LoadContent(true));
  EXPECT_TRUE(reader.GetFileContent().empty());
}

TEST(ZNTextReaderTest, LoadContentFromFileBufferAcceptsUtf16AndSevenBitAnsiOnly) {
  struct Case {
    std::string bytes;
    bool ok;
    std::wstring text;
  };
  const Case cases[] = {
      {kUtf16Ab, true, L"ab"},
      {"REGEDIT4\r\n", true, L"REGEDIT4\r\n"},
      {"\xEF\xBB\xBFx", false, L""},
      {std::string("\xFE\xFF\0a", 4), false, L""},
      {"\xE9t\xE9", false, L""},
      {"", true, L""},
  };
  for (const Case& c : cases) {
    // A known starting value shows whether a refused buffer left `out` untouched; an empty string
    // couldn't tell that from a cleared one.
    std::wstring out = L"keep";
    EXPECT_EQ(c.ok, ZNTextReader::LoadContentFromFileBuffer(MakeBuffer(c.bytes), out));
    EXPECT_EQ(c.ok ? c.text : L"keep", out);
  }
}

}  // namespace
