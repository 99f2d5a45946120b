/*
 * Checks key trees in memory against expected paths and against binary records built by hand, so
 * that a mistake shared by writer and reader cannot hide. One golden key and its 114 bytes serve
 * both directions: serializing must yield them, and reading them must restore the tree. Other
 * tests send values of several types through a round trip, cut or falsify records to see them
 * refused, and nest records below and above the depth limit.
 */
#include "common/foundation/zn_reg_key.h"

#include <windows.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using ZnLib::ZNBuffer;
using ZnLib::ZNRegKey;
using ZnLib::ZNRegValue;

// Little-endian record pieces, written independently of the serializer.
class Record {
 public:
  Record& U32(unsigned value) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<unsigned char>(value >> (8 * i)));
    return *this;
  }
  Record& U16(unsigned value) {
    bytes.push_back(static_cast<unsigned char>(value));
    bytes.push_back(static_cast<unsigned char>(value >> 8));
    return *this;
  }
  // The prefix counts UTF-16 units, not bytes: HKEY_USERS\S is written as 12 and then takes 24
  // bytes.
  Record& Text(const std::wstring& text) {
    U32(static_cast<unsigned>(text.size()));
    for (wchar_t ch : text) U16(ch);
    return *this;
  }
  Record& Raw(const std::vector<unsigned char>& raw) {
    bytes.insert(bytes.end(), raw.begin(), raw.end());
    return *this;
  }
  // Here the prefix is a byte count, unlike that of Text, as sub key records are taken by size.
  Record& Nested(const Record& record) {
    U32(static_cast<unsigned>(record.bytes.size()));
    return Raw(record.bytes);
  }
  std::vector<unsigned char> bytes;
};

std::vector<unsigned char> Bytes(const ZNBuffer<unsigned char>& buffer) {
  return std::vector<unsigned char>(buffer.data(), buffer.data() + buffer.GetDataLength());
}

// Each case parses a path and formats it again with the remove mark. The last three name no known
// root, through an absent name, a longer name and the wrong case, and must all end at the default
// root.
TEST(ZNRegKeyTest, FullPathsAndRootNames) {
  struct Case {
    std::wstring path;
    HKEY root;
    std::wstring subPath;
    bool remove;
    std::wstring marked;
  } cases[] = {
      {L"-HKEY_CURRENT_USER\\Software\\X", HKEY_CURRENT_USER, L"Software\\X", true, L"-HKEY_CURRENT_USER\\Software\\X"},
      {L"HKEY_LOCAL_MACHINE\\SOFTWARE", HKEY_LOCAL_MACHINE, L"SOFTWARE", false, L"HKEY_LOCAL_MACHINE\\SOFTWARE"},
      {L"HKEY_CURRENT_CONFIG\\a\\b", HKEY_CURRENT_CONFIG, L"a\\b", false, L"HKEY_CURRENT_CONFIG\\a\\b"},
      {L"HKEY_USERS", HKEY_USERS, L"", false, L"HKEY_USERS"},
      {L"HKEY_DYN_DATA\\d", HKEY_DYN_DATA, L"d", false, L"HKEY_DYN_DATA\\d"},
      {L"HKEY_PERFORMANCE_DATA\\p", HKEY_PERFORMANCE_DATA, L"p", false, L"HKEY_PERFORMANCE_DATA\\p"},
      // Roots this table does not name leave the default root and no path.
      {L"HKEY_CLASSES_ROOT\\.txt", HKEY_CURRENT_USER, L"", false, L"HKEY_CURRENT_USER"},
      {L"HKEY_CURRENT_USER_X\\Software", HKEY_CURRENT_USER, L"", false, L"HKEY_CURRENT_USER"},
      {L"hkey_current_user\\Software", HKEY_CURRENT_USER, L"", false, L"HKEY_CURRENT_USER"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path.begin(), c.path.end()));
    const ZNRegKey key(c.path);
    EXPECT_EQ(c.root, key.GetRoot());
    EXPECT_EQ(c.subPath, key.GetSubPath());
    EXPECT_EQ(c.remove, key.GetRemoveFlag());
    EXPECT_EQ(c.marked, key.GetRegFullPath(true));
  }
  ZNRegKey removed(L"-HKEY_USERS\\S");
  EXPECT_EQ(L"HKEY_USERS\\S", removed.GetRegFullPath(false));
  EXPECT_EQ(L"", ZNRegKey(HKEY_CLASSES_ROOT, L"x").GetRegFullPath(true));

  HKEY root = nullptr;
  ASSERT_TRUE(ZNRegKey::StringToHKEY(L"hkey_local_machine", root));
  EXPECT_EQ(HKEY_LOCAL_MACHINE, root);
  EXPECT_FALSE(ZNRegKey::StringToHKEY(L"HKEY_CLASSES_ROOT", root));
  EXPECT_EQ(HKEY_LOCAL_MACHINE, root);
  EXPECT_EQ(L"HKEY_CURRENT_CONFIG", ZNRegKey::HKEYToString(HKEY_CURRENT_CONFIG));
  EXPECT_EQ(L"", ZNRegKey::HKEYToString(HKEY_CLASSES_ROOT));

  EXPECT_EQ(L"a\\b", ZNRegKey::JoinPath(L"a", L"b"));
  EXPECT_EQ(L"a\\b", ZNRegKey::JoinPath(L"a\\", L"b"));
  EXPECT_EQ(L"\\b", ZNRegKey::JoinPath(L"", L"b"));
}

// HKEY_USERS\S with a DWORD, a value to be removed and one sub key to be
// removed, byte by byte.
ZNRegKey GoldenKey() {
  ZNRegKey key(HKEY_USERS, L"S");
  ZNRegValue dword(REG_DWORD, L"d");
  dword.SetDoubleWord(0x01020304);
  key.GetValues().push_back(dword);
  // Its own type is REG_SZ, so the 255 expected in the record can come only from the remove flag.
  ZNRegValue removed(REG_SZ, L"r");
  removed.SetString(L"x", false);
  removed.SetRemoveFlag(true);
  key.GetValues().push_back(removed);
  // Sub keys carry their full path below the root, not just the part below their parent.
  ZNRegKey sub(HKEY_USERS, L"S\\k");
  sub.SetRemoveFlag(true);
  key.GetSubKeys().push_back(sub);
  return key;
}

// The offsets matter to DamagedRecordsAreRefused: the path fills bytes 4 to 27, the sub key count
// starts at 28, its record length at 32, and the record itself runs from 36 to 77.
std::vector<unsigned char> GoldenBytes() {
  return {
      12, 0, 0, 0,                                                              // path length
      'H', 0, 'K', 0, 'E', 0, 'Y', 0, '_', 0, 'U', 0, 'S', 0, 'E', 0, 'R', 0, 'S', 0, '\\', 0, 'S', 0,
      1, 0, 0, 0,                                                               // one sub key
      42, 0, 0, 0,                                                              // its record length
      15, 0, 0, 0,                                                              // "-HKEY_USERS\S\k"
      '-', 0, 'H', 0, 'K', 0, 'E', 0, 'Y', 0, '_', 0, 'U', 0, 'S', 0, 'E', 0, 'R', 0, 'S', 0, '\\', 0,
      'S', 0, '\\', 0, 'k', 0,
      0, 0, 0, 0,                                                               // no sub keys
      0, 0, 0, 0,                                                               // no values
      2, 0, 0, 0,                                                               // two values
      1, 0, 0, 0, 'd', 0, 4, 0, 4, 0, 0, 0, 0x04, 0x03, 0x02, 0x01,             // d: REG_DWORD
      1, 0, 0, 0, 'r', 0, 255, 0, 4, 0, 0, 0, 'x', 0, 0, 0,                     // r: removed
  };
}

TEST(ZNRegKeyTest, BinaryFormMatchesGoldenBytes) {
  const ZNRegKey key = GoldenKey();
  // The outer key takes 12 + 2 * 12 = 36 bytes, the sub key 4 + 42 = 46, and the two values 10 + 2
  // + 4 = 16 each, 114 in all.
  EXPECT_EQ(114u, key.SerialSize());
  const ZNBuffer<unsigned char> buffer = key.Serial();
  EXPECT_EQ(114u, buffer.GetCapacity());
  EXPECT_EQ(GoldenBytes(), Bytes(buffer));

  ZNRegKey back(HKEY_LOCAL_MACHINE, L"old");
  const std::vector<unsigned char> golden = GoldenBytes();
  ASSERT_TRUE(back.Deserial(golden.data(), static_cast<unsigned>(golden.size())));
  EXPECT_EQ(HKEY_USERS, back.GetRoot());
  EXPECT_EQ(L"S", back.GetSubPath());
  EXPECT_FALSE(back.GetRemoveFlag());
  ASSERT_EQ(1u, back.GetSubKeys().size());
  EXPECT_TRUE(back.GetSubKeys()[0].GetRemoveFlag());
  EXPECT_EQ(L"S\\k", back.GetSubKeys()[0].GetSubPath());
  ASSERT_EQ(2u, back.GetValues().size());
  EXPECT_EQ(0x01020304u, back.GetValues()[0].GetDoubleWord());
  // A removed value keeps only the mark: it reads back as type 255.
  EXPECT_EQ(255u, back.GetValues()[1].GetType());
  EXPECT_TRUE(back.GetValues()[1].GetRemoveFlag());

  // An empty key is three 4-byte fields plus the 17 characters of HKEY_CURRENT_USER, 46 bytes.
  EXPECT_EQ(12u + 2 * 17, ZNRegKey(HKEY_CURRENT_USER).SerialSize());
  EXPECT_EQ(12u + 2 * 17, ZNRegKey(HKEY_CURRENT_USER).Serial().GetDataLength());
}

TEST(ZNRegKeyTest, EveryValueTypeSurvivesTheBinaryForm) {
  ZNRegKey key(L"-HKEY_LOCAL_MACHINE\\SOFTWARE\\Q");
  std::vector<ZNRegValue>& values = key.GetValues();
  ZNRegValue sz(REG_SZ, L"");
  sz.SetString(L"default text", false);
  values.push_back(sz);
  ZNRegValue expand(REG_SZ, L"expand");
  expand.SetString(L"%TEMP%\\x", true);
  values.push_back(expand);
  ZNRegValue binary(REG_BINARY, L"binary");
  binary.GetBinary().SetCapacity(3);
  binary.GetBinary().data()[0] = 0;
  binary.GetBinary().data()[1] = 0xFF;
  binary.GetBinary().data()[2] = 0x10;
  binary.GetBinary().SetDataLength(3);
  values.push_back(binary);
  ZNRegValue dword(REG_DWORD, L"dword");
  dword.SetDoubleWord(42);
  values.push_back(dword);
  ZNRegValue bigEndian(REG_DWORD_BIG_ENDIAN, L"big");
  // Most significant byte first, this is 1 * 256 + 2 = 258, the number GetDoubleWord must still
  // give after the round trip.
  const unsigned char be[] = {0, 0, 1, 2};
  ASSERT_TRUE(bigEndian.ParseValue(be, 4));
  values.push_back(bigEndian);
  ZNRegValue multi(REG_MULTI_SZ, L"multi");
  // The empty string in the middle checks that it does not end the list early.
  multi.SetMutiString({L"a", L"", L"bc"});
  values.push_back(multi);
  ZNRegValue qword(REG_QWORD, L"qword");
  // The highest and lowest bits are set, so losing either 32-bit half would change the value.
  qword.SetQuardWord(0x8000000000000001ull);
  values.push_back(qword);
  ZNRegKey sub(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Q\\sub");
  sub.GetSubKeys().push_back(ZNRegKey(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Q\\sub\\leaf"));
  key.GetSubKeys().push_back(sub);

  const ZNBuffer<unsigned char> buffer = key.Serial();
  ASSERT_EQ(key.SerialSize(), buffer.GetDataLength());
  ZNRegKey back;
  ASSERT_TRUE(back.Deserial(buffer.data(), buffer.GetDataLength()));
  EXPECT_EQ(HKEY_LOCAL_MACHINE, back.GetRoot());
  EXPECT_EQ(L"SOFTWARE\\Q", back.GetSubPath());
  EXPECT_TRUE(back.GetRemoveFlag());
  ASSERT_EQ(1u, back.GetSubKeys().size());
  ASSERT_EQ(1u, back.GetSubKeys()[0].GetSubKeys().size());
  EXPECT_EQ(L"SOFTWARE\\Q\\sub\\leaf", back.GetSubKeys()[0].GetSubKeys()[0].GetSubPath());
  ASSERT_EQ(values.size(), back.GetValues().size());
  for (size_t i = 0; i < values.size(); ++i) {
    const ZNRegValue& a = values[i];
    const ZNRegValue& b = back.GetValues()[i];
    SCOPED_TRACE(std::string(a.GetName().begin(), a.GetName().end()));
    EXPECT_EQ(a.GetName(), b.GetName());
    EXPECT_EQ(a.GetType(), b.GetType());
    ZNBuffer<unsigned char> x, y;
    a.ValueSerial(x);
    b.ValueSerial(y);
    EXPECT_EQ(Bytes(x), Bytes(y));
  }
  EXPECT_EQ(L"%TEMP%\\x", back.GetValues()[1].GetString());
  EXPECT_EQ(258u, back.GetValues()[4].GetDoubleWord());
  EXPECT_EQ((std::vector<std::wstring>{L"a", L"", L"bc"}), back.GetValues()[5].GetMutiString());
}

// Refusal has two parts: false from Deserial, and a target that keeps its sub path and gains no
// values.
void ExpectRefused(const std::vector<unsigned char>& record, const char* what) {
  ZNRegKey key(HKEY_LOCAL_MACHINE, L"unchanged");
  EXPECT_FALSE(key.Deserial(record.data(), static_cast<unsigned>(record.size()))) << what;
  EXPECT_EQ(L"unchanged", key.GetSubPath()) << what;
  EXPECT_TRUE(key.GetValues().empty()) << what;
}

TEST(ZNRegKeyTest, DamagedRecordsAreRefused) {
  const std::vector<unsigned char> golden = GoldenBytes();
  // Every proper prefix of the golden record is tried, so each field is cut short at some point.
  // At cut 0 the vector's data may be null, which must be refused as well.
  for (size_t cut = 0; cut < golden.size(); ++cut) {
    // Copied into a buffer of exactly the cut length, so that a read past it
    // shows under a memory checker.
    std::vector<unsigned char> shorter(golden.begin(), golden.begin() + cut);
    ZNRegKey key;
    EXPECT_FALSE(key.Deserial(shorter.data(), static_cast<unsigned>(shorter.size()))) << "cut at " << cut;
  }
  ZNRegKey key;
  EXPECT_FALSE(key.Deserial(nullptr, 10));

  std::vector<unsigned char> hugeSubKey = golden;
  hugeSubKey[32] = hugeSubKey[33] = hugeSubKey[34] = hugeSubKey[35] = 0xFF;  // sub key record length
  ExpectRefused(hugeSubKey, "sub key length past the end");
  std::vector<unsigned char> hugePath = golden;
  // The length becomes 0x8000000C; doubled in 32 bits that is 24, the true size of the path, so a
  // check that multiplied would let it through.
  hugePath[3] = 0x80;
  ExpectRefused(hugePath, "path length past the end");

  ExpectRefused(Record().Text(L"HKEY_CLASSES_ROOT\\.txt").U32(0).U32(0).bytes, "unknown root");
  ExpectRefused(Record().Text(L"").U32(0).U32(0).bytes, "empty path");
  // The record is complete in itself; the refusal has to come from ParseValue, as REG_DWORD needs
  // 4 bytes.
  ExpectRefused(Record().Text(L"HKEY_USERS\\S").U32(0).U32(1).Text(L"d").U16(REG_DWORD).U32(3).Raw({1, 2, 3}).bytes,
                "3-byte REG_DWORD");
  ExpectRefused(Record().Text(L"HKEY_USERS\\S").U32(0).U32(1).Text(L"u").U16(9).U32(1).Raw({1}).bytes,
                "type without a form");
  ExpectRefused(Record().Text(L"HKEY_USERS\\S").U32(0xFFFFFFFF).bytes, "sub key count without records");
  // The data would start at byte 48, and 48 + 0xFFFFFFF0 wraps to 32, inside the record; comparing
  // the length with the bytes left avoids that sum.
  ExpectRefused(Record().Text(L"HKEY_USERS\\S").U32(0).U32(1).Text(L"d").U16(REG_DWORD).U32(0xFFFFFFF0).bytes,
                "value data past the end");
}

// Builds from the innermost key outwards: the loop adds depth - 1 wrappers, so Nest(1) is a single
// key. Every level repeats the same path, which Deserial accepts because it does not compare a sub
// key's path with its parent's.
Record Nest(int depth) {
  Record record;
  record.Text(L"HKEY_USERS\\S").U32(0).U32(0);
  for (int i = 1; i < depth; ++i) {
    Record outer;
    outer.Text(L"HKEY_USERS\\S").U32(1).Nested(record).U32(0);
    record = outer;
  }
  return record;
}

TEST(ZNRegKeyTest, NestingIsLimitedToTheRegistrysDepth) {
  const Record fine = Nest(300);
  ZNRegKey key;
  ASSERT_TRUE(key.Deserial(fine.bytes.data(), static_cast<unsigned>(fine.bytes.size())));
  int depth = 1;
  for (const ZNRegKey* k = &key; !k->GetSubKeys().empty(); k = &k->GetSubKeys()[0]) ++depth;
  EXPECT_EQ(300, depth);

  // The innermost key would be at depth 999, well over the limit of 512.
  ExpectRefused(Nest(1000).bytes, "1000 levels");
}

}  // namespace
