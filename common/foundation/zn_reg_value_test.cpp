/*
 * Checks that a typed registry value keeps its meaning when it goes to registry bytes or to a .reg
 * literal and comes back. One shared table pairs a value of each tested type with the exact bytes
 * and literal it must yield, and two tests walk it, rebuild each value and compare it with the
 * original through a common helper. The other tests cover what the table leaves out: data of the
 * wrong size, lists with odd endings, further literal spellings, refused literals, quoting and
 * environment references.
 */
#include "common/foundation/zn_reg_value.h"

#include <windows.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using ZnLib::ZNBuffer;
using ZnLib::ZNRegValue;

std::vector<unsigned char> Bytes(const ZNBuffer<unsigned char>& buffer) {
  return std::vector<unsigned char>(buffer.data(), buffer.data() + buffer.GetDataLength());
}

// Starts from a new buffer, so the result holds just what ValueSerial wrote; the check inside
// holds it to its promise of returning true.
std::vector<unsigned char> Serial(const ZNRegValue& value) {
  ZNBuffer<unsigned char> out;
  EXPECT_TRUE(value.ValueSerial(out));
  return Bytes(out);
}

// Splits each unit low byte first, the order registry text has on Windows: L'a' becomes 61 00. No
// terminator is added, so a caller puts in exactly the NULs it wants to test.
std::vector<unsigned char> Utf16(const std::wstring& text) {
  std::vector<unsigned char> bytes;
  for (wchar_t ch : text) {
    bytes.push_back(static_cast<unsigned char>(ch & 0xFF));
    bytes.push_back(static_cast<unsigned char>(ch >> 8));
  }
  return bytes;
}

// Fills the raw field in place and leaves the type alone. The capacity is one above the size, so
// even an empty list asks for room; the copy is skipped then because the data() of an empty vector
// may be null.
void SetRaw(ZNRegValue& value, const std::vector<unsigned char>& bytes) {
  value.GetBinary().SetCapacity(static_cast<unsigned>(bytes.size()) + 1);
  if (!bytes.empty()) std::memcpy(value.GetBinary().data(), bytes.data(), bytes.size());
  value.GetBinary().SetDataLength(static_cast<unsigned>(bytes.size()));
}

// One value of every type, with the registry bytes and the .reg literal it
// must produce.
struct TypedCase {
  const char* label;
  ZNRegValue value;
  std::vector<unsigned char> bytes;
  std::wstring literal;
};

std::vector<TypedCase> AllTypes() {
  std::vector<TypedCase> cases;
  ZNRegValue sz;
  // Holds a quote and a backslash, the two characters a quoted literal has to escape. The registry
  // bytes carry them plain, followed by one NUL.
  sz.SetString(L"a\"b\\c", false);
  cases.push_back({"REG_SZ", sz, Utf16(std::wstring(L"a\"b\\c") + L'\0'), L"\"a\\\"b\\\\c\""});
  ZNRegValue expand;
  expand.SetString(L"%Q%", true);
  cases.push_back({"REG_EXPAND_SZ", expand, Utf16(std::wstring(L"%Q%") + L'\0'),
                   L"hex(2):25,00,51,00,25,00,00,00"});
  ZNRegValue binary(REG_BINARY);
  SetRaw(binary, {0x00, 0xAB, 0xFF});
  cases.push_back({"REG_BINARY", binary, {0x00, 0xAB, 0xFF}, L"hex:00,AB,FF"});
  ZNRegValue dword;
  // Four different bytes make the order visible: the registry form is low byte first, FF A0 02 01,
  // while the literal prints the number high digit first, padded to eight digits.
  dword.SetDoubleWord(0x0102A0FF);
  cases.push_back({"REG_DWORD", dword, {0xFF, 0xA0, 0x02, 0x01}, L"dword:0102A0FF"});
  ZNRegValue bigEndian(REG_DWORD_BIG_ENDIAN);
  const unsigned char beBytes[] = {0x00, 0x00, 0x01, 0x02};
  // Loaded from bytes because SetDoubleWord would change the type to REG_DWORD.
  EXPECT_TRUE(bigEndian.ParseValue(beBytes, 4));
  cases.push_back({"REG_DWORD_BIG_ENDIAN", bigEndian, {0x00, 0x00, 0x01, 0x02}, L"hex(5):00,00,01,02"});
  ZNRegValue multi(REG_MULTI_SZ);
  multi.SetMutiString({L"x", L"yz"});
  // Each string ends in a NUL and one more closes the list: x, 0, y, z, 0, 0 makes six units. The
  // explicit length is needed, since a wstring built from the bare literal would stop at the first
  // NUL.
  cases.push_back({"REG_MULTI_SZ", multi, Utf16(std::wstring(L"x\0yz\0\0", 6)),
                   L"hex(7):78,00,00,00,79,00,7A,00,00,00,00,00"});
  ZNRegValue qword;
  qword.SetQuardWord(0x0807060504030201ull);
  cases.push_back({"REG_QWORD", qword, {1, 2, 3, 4, 5, 6, 7, 8}, L"hex(b):01,02,03,04,05,06,07,08"});
  ZNRegValue none(REG_NONE);
  SetRaw(none, {0x7F});
  cases.push_back({"REG_NONE", none, {0x7F}, L"hex(0):7F"});
  // A type without a field of its own travels as raw bytes. The number in its literal is
  // hexadecimal, so 10 is written as a.
  ZNRegValue resource(10 /* REG_RESOURCE_REQUIREMENTS_LIST */);
  SetRaw(resource, {0x01, 0x02});
  cases.push_back({"type 10", resource, {0x01, 0x02}, L"hex(a):01,02"});
  return cases;
}

// Compares the type, the registry bytes and then only the field that belongs to the type, because
// the other fields may hold leftovers. The name is not compared; a test that cares about it has to
// check it itself.
void ExpectSameData(const ZNRegValue& expected, const ZNRegValue& actual, const char* label) {
  SCOPED_TRACE(label);
  EXPECT_EQ(expected.GetType(), actual.GetType());
  EXPECT_EQ(Serial(expected), Serial(actual));
  switch (expected.GetType()) {
    case REG_SZ:
    case REG_EXPAND_SZ:
      EXPECT_EQ(expected.GetString(), actual.GetString());
      break;
    case REG_DWORD:
    case REG_DWORD_BIG_ENDIAN:
      EXPECT_EQ(expected.GetDoubleWord(), actual.GetDoubleWord());
      break;
    case REG_MULTI_SZ:
      EXPECT_EQ(expected.GetMutiString(), actual.GetMutiString());
      break;
    case REG_QWORD:
      EXPECT_EQ(expected.GetQuardWord(), actual.GetQuardWord());
      break;
    default:
      EXPECT_EQ(Bytes(expected.GetBinary()), Bytes(actual.GetBinary()));
  }
}

TEST(ZNRegValueTest, EveryTypeToRegistryBytesAndBack) {
  for (const TypedCase& c : AllTypes()) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.bytes, Serial(c.value));
    ZNRegValue back(c.value.GetType());
    // Types 0 to 7 and 11 are known to the parser. In this table only type 10 is not, so its parse
    // must return false, yet its bytes must still match afterwards.
    const bool known = c.value.GetType() <= REG_MULTI_SZ || c.value.GetType() == REG_QWORD;
    EXPECT_EQ(known, back.ParseValue(c.bytes.data(), static_cast<unsigned>(c.bytes.size())));
    ExpectSameData(c.value, back, c.label);
  }
}

TEST(ZNRegValueTest, EveryTypeToLiteralAndBack) {
  for (const TypedCase& c : AllTypes()) {
    SCOPED_TRACE(c.label);
    // The text already in the output proves that the literal is appended rather than assigned.
    std::wstring literal = L"kept|";
    ASSERT_TRUE(c.value.SaveValueToLiteral(literal));
    EXPECT_EQ(L"kept|" + c.literal, literal);
    // Begins as a named REG_SZ, so the type must come from the literal while the name must survive
    // the parse.
    ZNRegValue back(REG_SZ, L"name");
    EXPECT_TRUE(back.ParseValue(c.literal));
    EXPECT_EQ(L"name", back.GetName());
    ExpectSameData(c.value, back, c.label);
  }
}

TEST(ZNRegValueTest, ParsesRawBytesByType) {
  ZNRegValue text(REG_SZ);
  const std::vector<unsigned char> first = Utf16(std::wstring(L"first\0\0", 7));
  ASSERT_TRUE(text.ParseValue(first.data(), static_cast<unsigned>(first.size())));
  // A second read replaces the text; data without its NUL loses nothing.
  const std::vector<unsigned char> second = Utf16(L"ab");
  ASSERT_TRUE(text.ParseValue(second.data(), static_cast<unsigned>(second.size())));
  EXPECT_EQ(L"ab", text.GetString());
  // A null pointer outweighs the stated size of 10: the call succeeds and the text stays.
  EXPECT_TRUE(text.ParseValue(nullptr, 10));
  EXPECT_EQ(L"ab", text.GetString());

  ZNRegValue bigEndian(REG_DWORD_BIG_ENDIAN);
  const unsigned char be[] = {0x00, 0x00, 0x01, 0x02};
  ASSERT_TRUE(bigEndian.ParseValue(be, 4));
  // High byte first, 00 00 01 02 is 1 * 256 + 2 = 258; the little-endian reading would be
  // 0x02010000.
  EXPECT_EQ(258u, bigEndian.GetDoubleWord());
  EXPECT_FALSE(bigEndian.ParseValue(be, 3));
  ZNRegValue dword(REG_DWORD);
  EXPECT_FALSE(dword.ParseValue(be, 5));

  ZNRegValue qword(REG_QWORD);
  // All bits are set beforehand so that leftover high bytes would show: 34 12 must read as 0x1234,
  // not as 0xFFFFFFFFFFFF1234.
  qword.SetQuardWord(~0ull);
  const unsigned char shortQword[] = {0x34, 0x12};
  ASSERT_TRUE(qword.ParseValue(shortQword, 2));
  EXPECT_EQ(0x1234ull, qword.GetQuardWord());

  ZNRegValue removed(ZNRegValue::kRemovedType);
  EXPECT_TRUE(removed.ParseValue(be, 4));
  EXPECT_TRUE(removed.GetRemoveFlag());

  ZNRegValue unknown(9);
  EXPECT_FALSE(unknown.ParseValue(be, 4));
  EXPECT_EQ(std::vector<unsigned char>(be, be + 4), Bytes(unknown.GetBinary()));
}

// Pins down where a list ends. One NUL alone is an empty list, but two are an empty string
// followed by the closing NUL. An empty string between others is kept, and a missing closing NUL,
// or none after the last string, loses no entry.
TEST(ZNRegValueTest, MultiStringEnds) {
  struct Case {
    std::wstring units;
    std::vector<std::wstring> list;
  } cases[] = {
      {std::wstring(L"\0", 1), {}},
      {std::wstring(L"\0\0", 2), {L""}},
      {std::wstring(L"a\0\0b\0\0", 6), {L"a", L"", L"b"}},
      {std::wstring(L"a\0b\0", 4), {L"a", L"b"}},
      {std::wstring(L"a\0b", 3), {L"a", L"b"}},
      {std::wstring(), {}},
  };
  for (const Case& c : cases) {
    ZNRegValue value(REG_MULTI_SZ);
    value.SetMutiString({L"stale"});
    const std::vector<unsigned char> bytes = Utf16(c.units);
    // An empty vector may return a null data(), which ParseValue takes as "change nothing".
    // Pointing at a dummy byte with size 0 makes it a real empty value, which must clear the stale
    // entry.
    const unsigned char empty = 0;
    ASSERT_TRUE(value.ParseValue(bytes.empty() ? &empty : bytes.data(), static_cast<unsigned>(bytes.size())));
    EXPECT_EQ(c.list, value.GetMutiString()) << c.units.size() << " units";
  }
}

// Each case fills only the column its type uses, number or text; the other is a filler that is not
// compared. The first three spell the same number, 2 * 16 + 10 = 42, with different case and
// padding.
TEST(ZNRegValueTest, ReadsLiteralVariants) {
  struct Case {
    std::wstring literal;
    unsigned type;
    unsigned number;
    std::wstring text;
  } cases[] = {
      {L"dword:2a", REG_DWORD, 42, L""},
      {L"dword:2A", REG_DWORD, 42, L""},
      {L"dword:0000002a", REG_DWORD, 42, L""},
      {L"\"C:\\\\dir\\\\\"", REG_SZ, 0, L"C:\\dir\\"},
      {L"\"x\\\\\\\"y\"", REG_SZ, 0, L"x\\\"y"},
      {L"\"\"", REG_SZ, 0, L""},
      {L"hex(2):25,00,41,00,00,00", REG_EXPAND_SZ, 0, L"%A"},
      // Continued lists as regedit writes them, lower case and indented.
      {L"hex(2):41,00,\\\r\n  42,00,00,00", REG_EXPAND_SZ, 0, L"AB"},
      {L"hex(5):00,00,01,02", REG_DWORD_BIG_ENDIAN, 258, L""},
      {L"hex(4):2a,00,00,00", REG_DWORD, 42, L""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.literal.begin(), c.literal.end()));
    ZNRegValue value;
    ASSERT_TRUE(value.ParseValue(c.literal));
    EXPECT_EQ(c.type, value.GetType());
    if (c.type == REG_DWORD || c.type == REG_DWORD_BIG_ENDIAN) {
      EXPECT_EQ(c.number, value.GetDoubleWord());
    } else {
      EXPECT_EQ(c.text, value.GetString());
    }
  }

  ZNRegValue binary;
  // A list may be continued after CR LF as well as after LF alone, and the indentation of the next
  // line is skipped.
  ASSERT_TRUE(binary.ParseValue(L"hex:00,11,\\\r\n  aa,bb,\\\n  cc"));
  EXPECT_EQ((std::vector<unsigned char>{0x00, 0x11, 0xAA, 0xBB, 0xCC}), Bytes(binary.GetBinary()));

  // regedit drops empty strings of a list; so does the literal.
  ZNRegValue multi;
  // The units are a, 0, 0, b, 0, 0. Read as registry bytes, this shape keeps the empty middle
  // string (see MultiStringEnds); read as a literal, it loses it.
  ASSERT_TRUE(multi.ParseValue(L"hex(7):61,00,00,00,00,00,62,00,00,00,00,00"));
  EXPECT_EQ((std::vector<std::wstring>{L"a", L"b"}), multi.GetMutiString());

  // hex(N) counts in hexadecimal, as regedit does.
  ZNRegValue sixteen;
  ASSERT_TRUE(sixteen.ParseValue(L"hex(10):03"));
  EXPECT_EQ(16u, sixteen.GetType());
}

// The "-" literal sets only the flag, so the number 7 survives, and from then on the flag decides
// what is written, not the type. A refused literal must leave type and number untouched.
TEST(ZNRegValueTest, RemoveMarkAndUnknownLiterals) {
  ZNRegValue value(REG_DWORD, L"v");
  value.SetDoubleWord(7);
  ASSERT_TRUE(value.ParseValue(L"-"));
  EXPECT_TRUE(value.GetRemoveFlag());
  EXPECT_EQ(7u, value.GetDoubleWord());
  std::wstring literal;
  ASSERT_TRUE(value.SaveValueToLiteral(literal));
  EXPECT_EQ(L"-", literal);

  // In turn: nothing at all, a misspelt prefix, a type that is not hexadecimal, a parenthesis left
  // open, and text that begins with no known form.
  for (const wchar_t* bad : {L"", L"dwrd:1", L"hex(zz):01", L"hex(7", L"=\"x\""}) {
    ZNRegValue untouched(REG_DWORD);
    untouched.SetDoubleWord(5);
    EXPECT_FALSE(untouched.ParseValue(std::wstring(bad))) << bad;
    EXPECT_EQ(static_cast<unsigned>(REG_DWORD), untouched.GetType());
    EXPECT_EQ(5u, untouched.GetDoubleWord());
  }
}

// Puts the two escaped characters in awkward places, above all a backslash at the end, which must
// not swallow the closing quote.
TEST(ZNRegValueTest, QuotedTextSurvivesBothDirections) {
  for (const wchar_t* text : {L"plain", L"\"", L"\\", L"\\\"", L"a\\\\\"\"b\\", L"end\\", L"\"\\\"\\"}) {
    ZNRegValue value;
    value.SetString(text, false);
    std::wstring literal;
    ASSERT_TRUE(value.SaveValueToLiteral(literal));
    ZNRegValue back;
    ASSERT_TRUE(back.ParseValue(literal));
    EXPECT_EQ(std::wstring(text), back.GetString()) << std::string(literal.begin(), literal.end());
  }
}

// CR and LF do not go into a quoted literal, so the text falls back to hex(1): five units with the
// NUL, ten bytes. Reading it must restore a REG_SZ text, not raw data.
TEST(ZNRegValueTest, TextWithLineEndsGoesAsBytes) {
  ZNRegValue value;
  value.SetString(L"a\r\nb", false);
  std::wstring literal;
  ASSERT_TRUE(value.SaveValueToLiteral(literal));
  EXPECT_EQ(L"hex(1):61,00,0D,00,0A,00,62,00,00,00", literal);
  ZNRegValue back;
  ASSERT_TRUE(back.ParseValue(literal));
  EXPECT_EQ(static_cast<unsigned>(REG_SZ), back.GetType());
  EXPECT_EQ(L"a\r\nb", back.GetString());
}

// Relies on one variable being set and the other being absent from the process environment; the
// absent one must keep its percent signs.
TEST(ZNRegValueTest, ExpandStringUsesProcessEnvironment) {
  ASSERT_TRUE(SetEnvironmentVariableW(L"QV_REG_VALUE_TEST", L"C:\\base"));
  ZNRegValue value;
  value.SetString(L"%QV_REG_VALUE_TEST%\\bin;%QV_REG_VALUE_MISSING%", true);
  EXPECT_EQ(static_cast<unsigned>(REG_EXPAND_SZ), value.GetType());
  EXPECT_EQ(L"C:\\base\\bin;%QV_REG_VALUE_MISSING%", value.GetExpandString(true));
  EXPECT_EQ(L"%QV_REG_VALUE_TEST%\\bin;%QV_REG_VALUE_MISSING%", value.GetExpandString(false));
  // A null value deletes the variable, so later tests in the same process do not see it.
  SetEnvironmentVariableW(L"QV_REG_VALUE_TEST", nullptr);
}

}  // namespace
