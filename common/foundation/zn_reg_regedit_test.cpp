// .reg text against Wine's own regedit and reg: what they export must parse
// into the registry's values, and what this library writes must import.

#include <windows.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/foundation/zn_reg_file.h"
#include "common/foundation/zn_reg_key.h"
#include "common/foundation/zn_reg_parser.h"
#include "common/foundation/zn_reg_value.h"
#include "common/foundation/zn_string_utils.h"
#include "testing/scoped_reg_key.h"
#include "testing/scoped_temp_dir.h"

namespace {

using ZnLib::ZNBuffer;
using ZnLib::ZNRegFile;
using ZnLib::ZNRegKey;
using ZnLib::ZNRegParser;
using ZnLib::ZNRegValue;

// The bytes as they would be stored in the registry, which makes values of different types
// comparable in one way.
std::vector<unsigned char> Serial(const ZNRegValue& value) {
  ZNBuffer<unsigned char> bytes;
  value.ValueSerial(bytes);
  return std::vector<unsigned char>(bytes.data(), bytes.data() + bytes.GetDataLength());
}

// Type and bytes exactly as the registry holds them.
bool QueryRaw(HKEY root, const std::wstring& subPath, const std::wstring& name, DWORD& type,
              std::vector<unsigned char>& bytes) {
  // Asks for type and size first, then reads into a buffer of that size. A value without data
  // skips the second read and succeeds with no bytes; a missing key or value gives false.
  HKEY key = nullptr;
  if (RegOpenKeyExW(root, subPath.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  DWORD size = 0;
  LONG result = RegQueryValueExW(key, name.c_str(), nullptr, &type, nullptr, &size);
  bytes.assign(size, 0);
  if (result == ERROR_SUCCESS && size != 0) {
    result = RegQueryValueExW(key, name.c_str(), nullptr, &type, bytes.data(), &size);
  }
  RegCloseKey(key);
  return result == ERROR_SUCCESS;
}

// Creates the key if needed and takes the size in bytes, so L"x" with its terminator is 4. A
// failed ASSERT leaves only this helper, not the test that called it.
void SetRaw(const std::wstring& subPath, const wchar_t* name, DWORD type, const void* data, DWORD size) {
  HKEY key = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_CURRENT_USER, subPath.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                           nullptr, &key, nullptr));
  ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(key, name, 0, type, static_cast<const BYTE*>(data), size));
  RegCloseKey(key);
}

// Fails with the tool's own output if the exit code is not 0.
void Reg(const std::wstring& arguments) {
  std::string output;
  ASSERT_EQ(0, qvtest::RunProcess(L"reg.exe " + arguments, &output)) << output;
}

TEST(ZNRegRegeditTest, ParsesWhatRegeditExports) {
  qvtest::ScopedRegKey key(L"regedit-export");
  // Opens a quote that is not closed here: each call below closes it, some right after the path
  // and one after adding \sub.
  const std::wstring hkcu = L"\"HKCU\\" + key.SubPath();
  Reg(L"add " + hkcu + L"\" /ve /d \"default text\" /f");
  // On the command line the name reads "q\"b\c" and the data "a\"b\c\\", which the usual argument
  // rules turn into q"b\c and a"b\c\. The data thus ends in a backslash, right before the closing
  // quote in the exported text.
  Reg(L"add " + hkcu + L"\" /v \"q\\\"b\\c\" /t REG_SZ /d \"a\\\"b\\c\\\\\" /f");
  Reg(L"add " + hkcu + L"\" /v path /t REG_SZ /d \"C:\\hex\\dword\\\\\" /f");
  Reg(L"add " + hkcu + L"\" /v expand /t REG_EXPAND_SZ /d \"%SystemRoot%\\x\" /f");
  Reg(L"add " + hkcu + L"\" /v dword /t REG_DWORD /d 42 /f");
  Reg(L"add " + hkcu + L"\" /v big /t REG_DWORD_BIG_ENDIAN /d 258 /f");
  // The tool splits at the two characters \0, so this stores three strings: x, yz and last.
  Reg(L"add " + hkcu + L"\" /v multi /t REG_MULTI_SZ /d \"x\\0yz\\0last\" /f");
  Reg(L"add " + hkcu + L"\\sub\" /v inner /t REG_SZ /d \"in sub\" /f");
  // Long enough for regedit to continue the list over several lines.
  std::wstring hex;
  // Each round adds two digits, giving 90 bytes: 00, 17, 2E and so on.
  for (int i = 0; i < 90; ++i) hex += L"0123456789ABCDEF"[i % 16], hex += L"0123456789ABCDEF"[(i * 7) % 16];
  Reg(L"add " + hkcu + L"\" /v binary /t REG_BINARY /d " + hex + L" /f");
  const unsigned long long qword = 0x1122334455667788ull;
  SetRaw(key.SubPath(), L"qword", REG_QWORD, &qword, 8);
  SetRaw(key.SubPath(), L"none", REG_NONE, "\x01\x02", 2);
  // ZNRegValue has no case for type 10, so this value takes its default branches and must still
  // keep type and bytes.
  SetRaw(key.SubPath(), L"type10", 10, "\x0A", 1);

  qvtest::ScopedTempDir dir;
  const std::wstring file = dir.Join(L"export.reg");
  std::string output;
  ASSERT_EQ(0, qvtest::RunProcess(L"regedit.exe /E \"" + file + L"\" \"" + key.FullPath() + L"\"", &output))
      << output;
  const std::string text = qvtest::ReadFileBytes(file);
  ASSERT_GE(text.size(), 2u);
  // Checked before the text is widened below, since that step skips two bytes and reads the rest
  // as UTF-16.
  ASSERT_EQ("\xFF\xFE", text.substr(0, 2)) << "regedit exports UTF-16 with its mark";
  // The list really was continued, the case the parser must join.
  std::wstring wide(reinterpret_cast<const wchar_t*>(text.data() + 2), (text.size() - 2) / 2);
  ASSERT_NE(std::wstring::npos, wide.find(L",\\\r\n  ")) << "no continuation line in the export";

  ZNRegParser parser;
  parser.Load(file);
  const std::deque<ZNRegKey>& keys = parser.GetRegList();
  ASSERT_EQ(2u, keys.size());
  EXPECT_EQ(key.SubPath(), keys[0].GetSubPath());
  EXPECT_EQ(key.SubPath() + L"\\sub", keys[1].GetSubPath());
  // One default value, seven more from reg add and three from SetRaw. The loop below looks up only
  // what was parsed, so this count is what notices a lost value.
  ASSERT_EQ(11u, keys[0].GetValues().size());
  for (const ZNRegKey& parsed : keys) {
    EXPECT_EQ(HKEY_CURRENT_USER, parsed.GetRoot());
    for (const ZNRegValue& value : parsed.GetValues()) {
      SCOPED_TRACE(std::string(value.GetName().begin(), value.GetName().end()));
      DWORD type = 0;
      std::vector<unsigned char> bytes;
      // The registry itself is the reference: each parsed name must exist there with the same type
      // and the same bytes.
      ASSERT_TRUE(QueryRaw(HKEY_CURRENT_USER, parsed.GetSubPath(), value.GetName(), type, bytes));
      EXPECT_EQ(type, value.GetType());
      EXPECT_EQ(bytes, Serial(value));
    }
  }
  // The loop above compares two readings of the same name; this one holds the decoded text against
  // a fixed string. The flag makes an absent name fail instead of passing unseen.
  bool sawQuote = false;
  for (const ZNRegValue& value : keys[0].GetValues()) {
    if (value.GetName() == L"q\"b\\c") {
      sawQuote = true;
      EXPECT_EQ(L"a\"b\\c\\", value.GetString());
    }
  }
  EXPECT_TRUE(sawQuote);
}

// Name escapes in regedit's form; value literals from the library.
std::wstring ValueLine(const ZNRegValue& value) {
  std::wstring name = value.GetName();
  std::wstring line;
  if (name.empty()) {
    line = L"@";
  } else {
    // Backslashes go first. In the other order the backslash put before a quote would be doubled,
    // and a"b would become a\\"b, which ends the name early.
    ZnLib::ZNStringUtils::Replace(name, L"\\", L"\\\\");
    ZnLib::ZNStringUtils::Replace(name, L"\"", L"\\\"");
    line = L"\"" + name + L"\"";
  }
  line += L"=";
  // The literal is appended, so name and equals sign must already be in the line.
  EXPECT_TRUE(value.SaveValueToLiteral(line));
  return line;
}

// Writes the text as UTF-16LE behind its mark and imports it without dialogs. The directory lives
// until the exit code is back, so the file is there while regedit reads it.
void ImportWithRegedit(const std::wstring& text) {
  qvtest::ScopedTempDir dir;
  const std::wstring file = dir.Join(L"import.reg");
  std::string bytes = "\xFF\xFE";
  bytes.append(reinterpret_cast<const char*>(text.data()), text.size() * 2);
  ASSERT_TRUE(qvtest::WriteFileBytes(file, bytes));
  std::string output;
  ASSERT_EQ(0, qvtest::RunProcess(L"regedit.exe /S \"" + file + L"\"", &output)) << output;
}

TEST(ZNRegRegeditTest, RegeditImportsWhatTheLibraryWrites) {
  qvtest::ScopedRegKey key(L"regedit-import");
  // Both exist before the import, so that the two deletions in the text have something to remove.
  SetRaw(key.SubPath(), L"old", REG_SZ, L"x", 4);
  SetRaw(key.SubPath() + L"\\gone", L"v", REG_SZ, L"x", 4);

  std::vector<ZNRegValue> values;
  ZNRegValue def(REG_SZ, L"");
  def.SetString(L"default", false);
  values.push_back(def);
  for (const wchar_t* text : {L"a\"b\\c", L"C:\\dir\\", L"\\\"", L"\"quoted\"", L"two\r\nlines"}) {
    // The text becomes part of the name too, so quotes and backslashes are tried on both sides of
    // the equals sign. A name with a line end would break the quoted name in two, so that one is
    // plainly called lines.
    const std::wstring name = std::wstring(text).find(L'\n') == std::wstring::npos ? L"sz " + std::wstring(text) : L"lines";
    ZNRegValue sz(REG_SZ, name);
    sz.SetString(text, false);
    values.push_back(sz);
  }
  ZNRegValue expand(REG_SZ, L"expand");
  expand.SetString(L"%SystemRoot%\\y", true);
  values.push_back(expand);
  ZNRegValue binary(REG_BINARY, L"binary");
  // Capacity comes first because the loop writes straight into the buffer, and the length is set
  // once the bytes are there. Values wrap at 256: index 86 gives 258, stored as 2.
  binary.GetBinary().SetCapacity(200);
  for (unsigned i = 0; i < 200; ++i) binary.GetBinary().data()[i] = static_cast<unsigned char>(i * 3);
  binary.GetBinary().SetDataLength(200);
  values.push_back(binary);
  ZNRegValue dword(REG_DWORD, L"dword");
  dword.SetDoubleWord(0xFEDCBA98);
  values.push_back(dword);
  ZNRegValue big(REG_DWORD_BIG_ENDIAN, L"big");
  const unsigned char be[] = {0, 0, 1, 2};
  // Goes through the byte form because SetDoubleWord would change the type to REG_DWORD. The bytes
  // 0, 0, 1, 2 make 258.
  ASSERT_TRUE(big.ParseValue(be, 4));
  values.push_back(big);
  ZNRegValue multi(REG_MULTI_SZ, L"multi");
  multi.SetMutiString({L"one", L"two \"2\""});
  values.push_back(multi);
  ZNRegValue qword(REG_QWORD, L"qword");
  qword.SetQuardWord(0x0102030405060708ull);
  values.push_back(qword);
  // Has no data, so its literal is the bare prefix hex(0): and the import must create an empty
  // value.
  ZNRegValue none(REG_NONE, L"none");
  values.push_back(none);
  ZNRegValue type10(10, L"type10");
  type10.GetBinary().SetCapacity(2);
  type10.GetBinary().data()[0] = 0xAB;
  type10.GetBinary().data()[1] = 0xCD;
  type10.GetBinary().SetDataLength(2);
  values.push_back(type10);
  // Kept out of the list, since the loops over it expect each entry to be in the registry
  // afterwards.
  ZNRegValue removed(REG_SZ, L"old");
  removed.SetRemoveFlag(true);

  std::wstring text = L"Windows Registry Editor Version 5.00\r\n\r\n[" + key.FullPath() + L"]\r\n";
  for (const ZNRegValue& value : values) text += ValueLine(value) + L"\r\n";
  // The deletion line must come before the next bracket, or it would apply to the other key.
  text += ValueLine(removed) + L"\r\n\r\n";
  text += L"[-" + key.FullPath() + L"\\gone]\r\n\r\n";
  ImportWithRegedit(text);

  ZNRegFile file;
  ASSERT_TRUE(file.OpenKey(HKEY_CURRENT_USER, key.SubPath().c_str(), KEY_READ, false));
  for (const ZNRegValue& value : values) {
    SCOPED_TRACE(std::string(value.GetName().begin(), value.GetName().end()));
    DWORD type = 0;
    std::vector<unsigned char> bytes;
    // Checks twice: first what regedit stored, read through the plain API, then what ZNRegFile
    // reads back.
    ASSERT_TRUE(QueryRaw(HKEY_CURRENT_USER, key.SubPath(), value.GetName(), type, bytes));
    EXPECT_EQ(value.GetType(), type);
    EXPECT_EQ(Serial(value), bytes);
    // A type without a form of its own reads as raw bytes and reports false.
    ZNRegValue back;
    EXPECT_EQ(value.GetType() != 10, file.GetValue(value.GetName().c_str(), &back));
    EXPECT_EQ(Serial(value), Serial(back));
  }
  ZNRegValue gone;
  EXPECT_FALSE(file.GetValue(L"old", &gone));
  // Starts as true so that a call which leaves it untouched cannot pass the check.
  bool exists = true;
  ASSERT_TRUE(ZNRegFile::IsExist(HKEY_CURRENT_USER, (key.SubPath() + L"\\gone").c_str(), exists));
  EXPECT_FALSE(exists);

  // reg query shows the texts as they were meant.
  std::string output;
  ASSERT_EQ(0, qvtest::RunProcess(L"reg.exe query \"HKCU\\" + key.SubPath() + L"\"", &output));
  // Name, type and data are separated by four spaces. The names repeat the texts, so one line
  // shows both unescaped.
  for (const char* line : {"sz a\"b\\c    REG_SZ    a\"b\\c", "sz C:\\dir\\    REG_SZ    C:\\dir\\",
                           "sz \\\"    REG_SZ    \\\"", "dword    REG_DWORD    0xfedcba98",
                           "expand    REG_EXPAND_SZ    %SystemRoot%\\y", "multi    REG_MULTI_SZ    one\\0two \"2\""}) {
    EXPECT_NE(std::string::npos, output.find(line)) << line << "\n" << output;
  }

  // And the library reads its own text the same way.
  ZNRegParser parser;
  ZNBuffer<unsigned char> bytes(static_cast<unsigned>(text.size() * 2 + 2));
  bytes.data()[0] = 0xFF;
  bytes.data()[1] = 0xFE;
  std::memcpy(bytes.data() + 2, text.data(), text.size() * 2);
  bytes.SetDataLength(bytes.GetCapacity());
  parser.Load(bytes);
  ASSERT_EQ(2u, parser.GetRegList().size());
  // One more than the list because the deletion is parsed as a value as well. It was written last,
  // so indexes below it still match.
  ASSERT_EQ(values.size() + 1, parser.GetRegList()[0].GetValues().size());
  for (size_t i = 0; i < values.size(); ++i) {
    EXPECT_EQ(values[i].GetName(), parser.GetRegList()[0].GetValues()[i].GetName());
    EXPECT_EQ(Serial(values[i]), Serial(parser.GetRegList()[0].GetValues()[i]));
  }
  EXPECT_TRUE(parser.GetRegList()[1].GetRemoveFlag());
}

}  // namespace
