/*
 * Feeds .reg text to ZNRegParser and checks the resulting key list, then checks the line scanner
 * beneath it on its own. Helpers turn a string into the bytes of a file, as UTF-16LE behind its
 * mark or as plain bytes, and Load takes those bytes or a path to a file in a temporary directory.
 * The expected results cover decoded names and data, the order of keys, the exception texts and
 * the keys left after an error. The scanner test replaces the key list with an observer that
 * records the raw events, so escapes and continuation lines can be seen before anything decodes
 * them.
 */
#include "common/foundation/zn_reg_parser.h"

#include <windows.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/foundation/zn_reg_file_parser.h"
#include "testing/scoped_temp_dir.h"

namespace {

using ZnLib::ZNBuffer;
using ZnLib::ZNRegKey;
using ZnLib::ZNRegParser;
using ZnLib::ZNRegValue;

// Two bytes of mark plus two per character, so three characters give 8 bytes. No terminator is
// added: the data ends with the last character, and Load has to cope with that. The header line is
// the caller's job.
ZNBuffer<unsigned char> Utf16File(const std::wstring& text) {
  ZNBuffer<unsigned char> buffer(static_cast<unsigned>(text.size() * 2 + 2));
  buffer.data()[0] = 0xFF;
  buffer.data()[1] = 0xFE;
  std::memcpy(buffer.data() + 2, text.data(), text.size() * 2);
  buffer.SetDataLength(buffer.GetCapacity());
  return buffer;
}

// Adds neither mark nor header, so a test can also pass bytes that must be refused.
ZNBuffer<unsigned char> AnsiFile(const std::string& text) {
  ZNBuffer<unsigned char> buffer(static_cast<unsigned>(text.size()));
  std::memcpy(buffer.data(), text.data(), text.size());
  buffer.SetDataLength(buffer.GetCapacity());
  return buffer;
}

// Expects bare LF only; a CR already in the text would be doubled, since each LF gets one of its
// own.
std::wstring Crlf(std::wstring text) {
  std::wstring out;
  for (wchar_t ch : text) {
    if (ch == L'\n') out += L'\r';
    out += ch;
  }
  return out;
}

// The default value is found under the empty name. Null means that no value has exactly this name.
const ZNRegValue* Find(const ZNRegKey& key, const std::wstring& name) {
  for (const ZNRegValue& value : key.GetValues()) {
    if (value.GetName() == name) return &value;
  }
  return nullptr;
}

// Reads the binary field only, so it suits hex: values; texts and numbers are held in other fields
// of ZNRegValue.
std::vector<unsigned char> Raw(const ZNRegValue& value) {
  return std::vector<unsigned char>(value.GetBinary().data(),
                                    value.GetBinary().data() + value.GetBinary().GetDataLength());
}

// Kept with bare LF so that one sample serves both line ends. The comment line holds text shaped
// like a value, which must not be counted, and "bin" is the same list as "one line" but split by a
// continuation.
const wchar_t kSample[] =
    L"Windows Registry Editor Version 5.00\n"
    L"\n"
    L"; a comment with \"x\"=\"y\" in it\n"
    L"[HKEY_CURRENT_USER\\Software\\Q]\n"
    L"@=\"default\"\n"
    L"\"@\"=\"named at\"\n"
    L"\"a\\\"b\\\\c\"=\"x\\\"y\\\\\"\n"
    L"\"path\"=\"C:\\\\hexdir\\\\\"\n"
    L"\"num\"=dword:0000002a\n"
    L"\"bin\"=hex:00,11,22,\\\n"
    L"  33,44\n"
    L"\"one line\"=hex:00,11,22,33,44\n"
    L"\"exp\"=hex(2):25,00,41,00,00,00\n"
    L"\"multi\"=hex(7):61,00,00,00,62,00,00,00,00,00\n"
    L"\"q\"=hex(b):01,00,00,00,00,00,00,00\n"
    L"\"gone\"=-\n"
    L"\"eq=in name\"=\"v\"\n"
    L"\n"
    L"[-HKEY_LOCAL_MACHINE\\SOFTWARE\\Old]\n"
    L"\n"
    L"[HKEY_USERS\\.DEFAULT\\K]\n"
    L"\"x\"=\"1\"\n";

// Shared by both line end runs, so a difference between them shows up as a failure in one. Keys
// are checked by position because the list keeps text order.
void ExpectSample(const std::deque<ZNRegKey>& keys) {
  ASSERT_EQ(3u, keys.size());
  const ZNRegKey& q = keys[0];
  EXPECT_EQ(HKEY_CURRENT_USER, q.GetRoot());
  EXPECT_EQ(L"Software\\Q", q.GetSubPath());
  ASSERT_EQ(12u, q.GetValues().size());
  // A bare @ stands for the default value and gives an empty name, while a quoted "@" is an
  // ordinary name of one character. The two must stay apart.
  EXPECT_EQ(L"default", Find(q, L"")->GetString());
  EXPECT_EQ(L"named at", Find(q, L"@")->GetString());
  ASSERT_NE(nullptr, Find(q, L"a\"b\\c"));
  EXPECT_EQ(L"x\"y\\", Find(q, L"a\"b\\c")->GetString());
  EXPECT_EQ(L"C:\\hexdir\\", Find(q, L"path")->GetString());
  // 2a in hexadecimal is 2 * 16 + 10 = 42.
  EXPECT_EQ(42u, Find(q, L"num")->GetDoubleWord());
  EXPECT_EQ((std::vector<unsigned char>{0x00, 0x11, 0x22, 0x33, 0x44}), Raw(*Find(q, L"bin")));
  EXPECT_EQ(Raw(*Find(q, L"one line")), Raw(*Find(q, L"bin")));
  EXPECT_EQ(static_cast<unsigned>(REG_EXPAND_SZ), Find(q, L"exp")->GetType());
  // 25,00 is the percent sign, 41,00 is A, and the closing 00,00 is the terminator, which is not
  // part of the text.
  EXPECT_EQ(L"%A", Find(q, L"exp")->GetString());
  EXPECT_EQ((std::vector<std::wstring>{L"a", L"b"}), Find(q, L"multi")->GetMutiString());
  EXPECT_EQ(1ull, Find(q, L"q")->GetQuardWord());
  // A deletion is kept as a value with its flag set, which is why it counts among the 12.
  EXPECT_TRUE(Find(q, L"gone")->GetRemoveFlag());
  EXPECT_EQ(L"v", Find(q, L"eq=in name")->GetString());

  EXPECT_TRUE(keys[1].GetRemoveFlag());
  EXPECT_EQ(L"-HKEY_LOCAL_MACHINE\\SOFTWARE\\Old", keys[1].GetRegFullPath(true));
  EXPECT_TRUE(keys[1].GetValues().empty());
  EXPECT_EQ(HKEY_USERS, keys[2].GetRoot());
  ASSERT_EQ(1u, keys[2].GetValues().size());
}

TEST(ZNRegParserTest, ReadsEveryFormWithEitherLineEnd) {
  ZNRegParser crlf;
  crlf.Load(Utf16File(Crlf(kSample)));
  ExpectSample(crlf.GetRegList());

  ZNRegParser lf;
  lf.Load(Utf16File(kSample));
  ExpectSample(lf.GetRegList());
}

TEST(ZNRegParserTest, ReadsRegedit4FilesFromDisk) {
  qvtest::ScopedTempDir dir;
  const std::wstring path = dir.Join(L"old.reg");
  // The last line has no line end, so the value must also be taken when the text simply stops. Its
  // 00000010 is hexadecimal, hence 16 below.
  ASSERT_TRUE(qvtest::WriteFileBytes(path,
                                     "REGEDIT4\r\n\r\n[HKEY_CURRENT_USER\\Software\\Old]\r\n"
                                     "\"v\"=\"1\"\r\n\"d\"=dword:00000010"));
  ZNRegParser parser;
  parser.Load(path);
  ASSERT_EQ(1u, parser.GetRegList().size());
  EXPECT_EQ(L"1", Find(parser.GetRegList()[0], L"v")->GetString());
  EXPECT_EQ(16u, Find(parser.GetRegList()[0], L"d")->GetDoubleWord());

  // Each Load appends.
  parser.Load(AnsiFile("REGEDIT4\n[HKEY_USERS\\X]\n"));
  EXPECT_EQ(2u, parser.GetRegList().size());

  ZNBuffer<unsigned char> bytes;
  ASSERT_TRUE(ZNRegParser::ReadFile(path, bytes));
  // Three zero bytes are enough for an odd length too: one completes the cut UTF-16 unit and two
  // form the terminator.
  EXPECT_GE(bytes.GetCapacity(), bytes.GetDataLength() + 3);
  EXPECT_EQ(0, bytes.data()[bytes.GetDataLength()]);
  ASSERT_TRUE(qvtest::WriteFileBytes(dir.Join(L"empty.reg"), ""));
  EXPECT_FALSE(ZNRegParser::ReadFile(dir.Join(L"empty.reg"), bytes));
}

// Uses a fresh parser for each input, so no key from an earlier text can hide the "Keys list is
// empty" case.
void ExpectThrows(const ZNBuffer<unsigned char>& bytes, const char* message) {
  ZNRegParser parser;
  try {
    parser.Load(bytes);
    ADD_FAILURE() << "no exception, expected " << message;
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(message, e.what());
  }
}

TEST(ZNRegParserTest, RefusesWhatItCannotRead) {
  // Version 5 text is accepted only as UTF-16LE; behind a UTF-8 mark it matches neither header.
  // The next input has no header at all, and the third has a good header but a value before any
  // key.
  ExpectThrows(AnsiFile("\xEF\xBB\xBFWindows Registry Editor Version 5.00\r\n"), "Wrong file format");
  ExpectThrows(AnsiFile("[HKEY_CURRENT_USER\\X]\r\n\"a\"=\"b\"\r\n"), "Wrong file format");
  ExpectThrows(Utf16File(L"Windows Registry Editor Version 5.00\r\n\"a\"=\"b\"\r\n"), "Keys list is empty");

  ZNRegParser parser;
  try {
    parser.Load(std::wstring(L"Z:\\no\\such\\file.reg"));
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ("Load file failed", e.what());
  }

  // A value at the top of a second text never joins the first text's last
  // key; the keys read before the error stay.
  parser.Load(Utf16File(L"Windows Registry Editor Version 5.00\r\n[HKEY_USERS\\A]\r\n"));
  EXPECT_THROW(parser.Load(Utf16File(L"Windows Registry Editor Version 5.00\r\n\"a\"=\"b\"\r\n")),
               std::runtime_error);
  ASSERT_EQ(1u, parser.GetRegList().size());
  EXPECT_TRUE(parser.GetRegList()[0].GetValues().empty());
}

// Sections that cannot be placed are dropped with their values; no value
// ever lands in another key.
TEST(ZNRegParserTest, MalformedSectionsNeverMisplaceValues) {
  // Eight key lines, of which four can be placed: Good, Blank, Cut and After. HKEY_CURRENT_USER_X
  // starts with a known root name, so a root must match as a whole and not as a prefix.
  const wchar_t text[] =
      L"Windows Registry Editor Version 5.00\r\n"
      L"[HKEY_USERS\\Good]\r\n"
      L"\"g\"=\"1\"\r\n"
      L"[HKEY_CLASSES_ROOT\\.qv]\r\n"
      L"@=\"classes\"\r\n"
      L"[HKEY_USERS\\Broken\r\n"
      L"\"b\"=\"broken\"\r\n"
      L"[HKEY_CURRENT_USER_X\\Software]\r\n"
      L"\"x\"=\"prefix\"\r\n"
      L"[]\r\n"
      L"\"e\"=\"empty\"\r\n"
      L"[HKEY_USERS\\Blank] \r\n"
      L"\"t\"=\"trailing blank\"\r\n"
      L"[HKEY_USERS\\Cut]\r\n"
      L"\"c\"=hex:01,02,\\\r\n"
      L"[HKEY_USERS\\After]\r\n"
      L"\"a\"=dword:00000001\r\n";
  ZNRegParser parser;
  parser.Load(Utf16File(text));
  const std::deque<ZNRegKey>& keys = parser.GetRegList();
  ASSERT_EQ(4u, keys.size());
  EXPECT_EQ(L"Good", keys[0].GetSubPath());
  ASSERT_EQ(1u, keys[0].GetValues().size());
  EXPECT_EQ(L"g", keys[0].GetValues()[0].GetName());
  // regedit itself places a key line with blanks behind its bracket.
  EXPECT_EQ(L"Blank", keys[1].GetSubPath());
  ASSERT_EQ(1u, keys[1].GetValues().size());
  EXPECT_EQ(L"Cut", keys[2].GetSubPath());
  ASSERT_EQ(1u, keys[2].GetValues().size());
  // The list under Cut ends in a continuation backslash, but the next line is a key line. The list
  // must stop at 01,02 and After must still open its own section.
  EXPECT_EQ((std::vector<unsigned char>{1, 2}), Raw(keys[2].GetValues()[0]));
  EXPECT_EQ(L"After", keys[3].GetSubPath());
  ASSERT_EQ(1u, keys[3].GetValues().size());
  EXPECT_EQ(1u, keys[3].GetValues()[0].GetDoubleWord());
}

// Stores events as text, K: for keys and V:name|data for values. The ranges are copied inside the
// callback and left undecoded, so quotes and escapes stay visible.
class Recorder : public ZnLib::ZNRegFileObserver {
 public:
  void OnKeyFound(const wchar_t* begin, const wchar_t* end) override { events.push_back(L"K:" + std::wstring(begin, end)); }
  void OnValueFound(const wchar_t* nameBegin, const wchar_t* nameEnd, const wchar_t* dataBegin,
                    const wchar_t* dataEnd) override {
    events.push_back(L"V:" + std::wstring(nameBegin, nameEnd) + L"|" + std::wstring(dataBegin, dataEnd));
  }
  std::vector<std::wstring> events;
};

TEST(ZNRegFileParserTest, ScansLinesIntoKeysAndValues) {
  Recorder recorder;
  ZnLib::ZNRegFileParser parser(&recorder);
  // One text with the awkward cases: blanks around a line, a line without an equals sign, a list
  // over three lines, a quoted text that ends in hex and a backslash, a name ending in an escaped
  // backslash, a # comment with an equals sign, and a key at the very end without a line end.
  ASSERT_TRUE(parser.Parse(
      L"\r\n[K]\r\n  \"n\"=\"v\"  \r\nno equals here\r\n\"h\"=hex:01,\\\r\n  02,\\\r\n  03\r\n"
      L"\"s\"=\"ends with hex\\\\\"\r\n\"name\\\\\"=\"x\"\r\n# comment=1\r\n[K2]"));
  const std::vector<std::wstring> expected = {
      L"K:K",
      L"V:\"n\"|\"v\"",
      L"V:\"h\"|hex:01,\\\r\n  02,\\\r\n  03",
      L"V:\"s\"|\"ends with hex\\\\\"",
      L"V:\"name\\\\\"|\"x\"",
      L"K:K2",
  };
  EXPECT_EQ(expected, recorder.events);

  // Names and data must come in pairs.
  ZnLib::ZNRegFileParser pairs(&recorder);
  // An open name blocks both a key and a second name. The failed call does not close it, so the
  // next one throws as well.
  pairs.OnValueNameFound(nullptr, nullptr);
  EXPECT_THROW(pairs.OnKeyFound(nullptr, nullptr), std::runtime_error);
  EXPECT_THROW(pairs.OnValueNameFound(nullptr, nullptr), std::runtime_error);
  // Needs a new parser, because the one above still has an open name and would accept data.
  ZnLib::ZNRegFileParser noName(&recorder);
  EXPECT_THROW(noName.OnValueDataFound(nullptr, nullptr), std::runtime_error);
}

}  // namespace
