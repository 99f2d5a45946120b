/*
 * Pins down the byte format of ZNTocNode tables from both sides. Some trees are built with Add,
 * written by SerialToBuffer and read back by Parse. Other records are put together byte by byte
 * with RootWith, FileRecord and InlineRecord, so a mistake that writer and reader share still
 * shows. The hand-made records also reach states the writer refuses to produce, such as forbidden
 * names and oversized inline data.
 */
#include "common/archive/zn_toc_node.h"

#include <map>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "common/archive/zn_meta_map.h"

namespace {

using ZnLib::ZNBuffer;
using ZnLib::ZNTocNode;

// The child is given a plain pointer to parent, so parent must stay where it is while the tree is
// in use. The returned pointer lets a test fill in fields after the node has joined the tree.
std::shared_ptr<ZNTocNode> Add(ZNTocNode& parent, ZnLib::ZNNodeType type, const std::wstring& name) {
  auto node = std::make_shared<ZNTocNode>(&parent, type);
  node->name = name;
  parent.GetSubNodes().push_back(node);
  return node;
}

bool SerialToBuffer(const ZNTocNode& node, ZNBuffer<unsigned char>& out) {
  // The capacity comes from the predicted size, so the prediction has to hold before a byte is
  // written; the last line then checks it against what was really written.
  out.SetCapacity(static_cast<unsigned>(node.QuerySerialSize()));
  unsigned position = 0;
  if (!node.Serial(out, position)) return false;
  out.SetDataLength(position);
  return position == node.QuerySerialSize();
}

bool Parse(const ZNBuffer<unsigned char>& in, ZNTocNode& root) {
  unsigned position = 0;
  // Bytes left over after the tree count as a failure too, which a bare Deserial would not report.
  return root.Deserial(in, position) && position == in.GetDataLength();
}

ZNBuffer<unsigned char> BytesOf(const std::string& text) {
  // One byte of spare capacity keeps the buffer from being zero-sized for an empty text; the data
  // length leaves it out.
  ZNBuffer<unsigned char> buffer(static_cast<unsigned>(text.size()) + 1);
  std::copy(text.begin(), text.end(), buffer.data());
  buffer.SetDataLength(static_cast<unsigned>(text.size()));
  return buffer;
}

TEST(ZNTocNodeTest, EmptyRootIsSixtyTwoBytes) {
  ZNTocNode root;
  ZNBuffer<unsigned char> out;
  ASSERT_TRUE(SerialToBuffer(root, out));
  // 4 bytes of type and child count, 4 of attributes, 4 of name length, no name, and 50 for the
  // remaining fields: 62.
  ASSERT_EQ(62u, out.GetDataLength());
  for (unsigned i = 0; i < 62; ++i) EXPECT_EQ(0, out[i]) << i;
}

TEST(ZNTocNodeTest, TreeRoundTripsWithEveryField) {
  ZNTocNode root;
  auto folder = Add(root, ZnLib::ZN_NODE_FOLDER, L"\u97f3\u4e50\u6d4b\u8bd5");
  folder->attributes = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_HIDDEN;
  folder->creationTime = {0x11223344, 0x01D00000};
  auto file = Add(*folder, ZnLib::ZN_NODE_FILE, L"\u4e50\u8c31.txt");
  file->attributes = FILE_ATTRIBUTE_READONLY;
  file->lastAccessTime = {1, 2};
  file->lastWriteTime = {3, 4};
  // The three 64-bit values do not fit in 32 bits, so a field cut short on the way would change
  // them.
  file->rawLength = 0x123456789ull;
  file->codec = ZnLib::ZN_CODEC_SOLID_LZMA;
  file->dataOffset = 0xFEDCBA9876ull;
  file->compressLength = 0x100000001ull;
  Add(root, ZnLib::ZN_NODE_DATA, L"blob")->rawLength = 9;
  auto meta = Add(root, ZnLib::ZN_NODE_INLINE, ZnLib::ZNMetaMap::NODE_NAME);
  ASSERT_TRUE(ZnLib::ZNMetaMap::Serial({{L"znexe", L"a.exe"}, {L"gmid", L"7"}}, meta->buffer));

  ZNBuffer<unsigned char> out;
  ASSERT_TRUE(SerialToBuffer(root, out));
  ZNTocNode parsed;
  ASSERT_TRUE(Parse(out, parsed));
  ASSERT_EQ(3u, parsed.GetSubNodes().size());
  const ZNTocNode& f = *parsed.GetSubNodes()[0];
  EXPECT_EQ(folder->name, f.name);
  EXPECT_EQ(folder->attributes, f.attributes);
  EXPECT_EQ(0x01D00000u, f.creationTime.dwHighDateTime);
  // Parsing has to link children to the node they were parsed into, not to a temporary.
  EXPECT_EQ(&parsed, f.GetParent());
  ASSERT_EQ(1u, f.GetSubNodes().size());
  const ZNTocNode& g = *f.GetSubNodes()[0];
  EXPECT_EQ(2u, g.GetLevel());
  EXPECT_EQ(file->name, g.name);
  // Six UTF-16 units, two characters and ".txt", at 2 bytes each.
  EXPECT_EQ(12u, g.GetFileNameBytesNum());
  EXPECT_EQ(file->rawLength, g.rawLength);
  EXPECT_EQ(file->codec, g.codec);
  EXPECT_EQ(file->dataOffset, g.dataOffset);
  EXPECT_EQ(file->compressLength, g.compressLength);
  EXPECT_EQ(3u, g.lastWriteTime.dwLowDateTime);
  EXPECT_TRUE(parsed.GetSubNodes()[1]->IsData());
  // The file and the data node add up; the folder and the inline node contribute nothing.
  EXPECT_EQ(0x123456789ull + 9, parsed.TotalRawLength());
  EXPECT_EQ(0x100000001ull, parsed.TotalCompressLength());
  std::map<std::wstring, std::wstring> pairs;
  ASSERT_TRUE(ZnLib::ZNMetaMap::Deserial(parsed.GetSubNodes()[2]->buffer, pairs));
  EXPECT_EQ(L"a.exe", pairs[L"znexe"]);
  // Inline bytes travel in buffer alone and leave rawLength at zero.
  EXPECT_EQ(0u, parsed.GetSubNodes()[2]->rawLength);

  // Every truncation of the table fails to parse.
  for (unsigned cut = 0; cut < out.GetDataLength(); ++cut) {
    ZNBuffer<unsigned char> shorter = out;
    shorter.SetDataLength(cut);
    ZNTocNode again;
    unsigned position = 0;
    EXPECT_FALSE(again.Deserial(shorter, position)) << cut;
  }
}

// 70000 is 0x011170, more than 16 bits hold, so the bytes after the type must read 01 11 70.
TEST(ZNTocNodeTest, ChildCountIsTwentyFourBitBigEndian) {
  ZNTocNode root;
  for (int i = 0; i < 70000; ++i) Add(root, ZnLib::ZN_NODE_INLINE, L"n" + std::to_wstring(i));
  ZNBuffer<unsigned char> out;
  ASSERT_TRUE(SerialToBuffer(root, out));
  EXPECT_EQ(0x01, out[1]);
  EXPECT_EQ(0x11, out[2]);
  EXPECT_EQ(0x70, out[3]);
  ZNTocNode parsed;
  ASSERT_TRUE(Parse(out, parsed));
  EXPECT_EQ(70000u, parsed.GetSubNodes().size());

  // A count the bytes cannot hold fails at once.
  std::string huge("\0\xff\xff\xff", 4);
  // The root claims 0xFFFFFF children, but after its 62 bytes just 24 more follow.
  huge += std::string(58, '\0') + std::string(24, '\x03');
  ZNTocNode bogus;
  EXPECT_FALSE(Parse(BytesOf(huge), bogus));
}

// A root with one child whose record is given as bytes.
std::string RootWith(const std::string& child) {
  // The explicit length 4 is needed: the literal starts with a zero byte and would otherwise make
  // an empty string.
  return std::string("\0\0\0\1", 4) + std::string(58, '\0') + child;
}

// Little-endian, unlike the child count, which has its high byte first.
std::string U32(unsigned value) {
  std::string bytes;
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>(value >> (8 * i)));
  return bytes;
}

std::string Utf16(const std::wstring& text) {
  std::string bytes;
  for (wchar_t c : text) {
    bytes.push_back(static_cast<char>(c & 0xFF));
    bytes.push_back(static_cast<char>(c >> 8));
  }
  return bytes;
}

// An inline record has no attributes, times or offsets: type, three reserved bytes, name length in
// bytes, name, data length, data.
std::string InlineRecord(const std::wstring& name, unsigned length, const std::string& reserved) {
  return "\x03" + reserved + U32(static_cast<unsigned>(name.size() * 2)) + Utf16(name) +
         U32(length) + std::string(length, 'x');
}

// The 50 zero bytes after the name leave the lengths and the codec at zero, so the record
// describes an empty file.
std::string FileRecord(const std::wstring& name, const std::string& reserved) {
  return "\x01" + reserved + U32(0x20) + U32(static_cast<unsigned>(name.size() * 2)) +
         Utf16(name) + std::string(50, '\0');
}

TEST(ZNTocNodeTest, InlineLimitAndReservedBytes) {
  ZNTocNode parsed;
  EXPECT_TRUE(Parse(BytesOf(RootWith(InlineRecord(L"m", 4096, std::string(3, '\0')))), parsed));
  EXPECT_EQ(4096u, parsed.GetSubNodes()[0]->buffer.GetDataLength());
  EXPECT_FALSE(Parse(BytesOf(RootWith(InlineRecord(L"m", 4097, std::string(3, '\0')))), parsed));
  EXPECT_TRUE(Parse(BytesOf(RootWith(InlineRecord(L"m", 3, "\xff\x12\x34"))), parsed));
  // In a folder these three bytes are the child count. Read that way here, they would ask for
  // 16777215 children.
  EXPECT_TRUE(Parse(BytesOf(RootWith(FileRecord(L"f", "\xff\xff\xff"))), parsed));
  // The same root has been parsed into several times, so one child shows that a parse replaces the
  // earlier children.
  EXPECT_EQ(1u, parsed.GetSubNodes().size());
  EXPECT_EQ(0u, parsed.GetSubNodes()[0]->GetSubNodes().size());

  ZNTocNode root;
  auto big = Add(root, ZnLib::ZN_NODE_INLINE, L"m");
  // The writer keeps the same 4096-byte limit as the reader, so it cannot make a table that will
  // not parse.
  big->buffer.SetCapacity(4097);
  big->buffer.SetDataLength(4097);
  ZNBuffer<unsigned char> out;
  EXPECT_FALSE(SerialToBuffer(root, out));
}

TEST(ZNTocNodeTest, NamesThatLeaveTheTargetAreRefused) {
  // Covers empty and dot names, separators, colons, control characters and device names, which
  // Windows reserves even with an extension or a superscript digit. Trailing dots and spaces are
  // refused because Windows drops them, so "a." would reach "a".
  const std::wstring bad[] = {L"", L".", L"..", L"a\\b", L"a/b", L"c:", L"x:y", L"a\x01",
                              L"CON", L"nul.txt", L"Com1", L"LPT9.log", L"aux ", L"PRN.a.b",
                              L"...", L".. ", L"a.", L"a ", L"a. .", L"COM\u00b9", L"lpt\u00b2.txt",
                              L"Com\u00b3 .log"};
  for (const std::wstring& name : bad) {
    SCOPED_TRACE(std::string(name.begin(), name.end()));
    ZNTocNode parsed;
    EXPECT_FALSE(Parse(BytesOf(RootWith(FileRecord(name, std::string(3, '\0')))), parsed));
    EXPECT_FALSE(Parse(BytesOf(RootWith(InlineRecord(name, 0, std::string(3, '\0')))), parsed));
    ZNTocNode root;
    Add(root, ZnLib::ZN_NODE_FILE, name);
    ZNBuffer<unsigned char> out;
    EXPECT_FALSE(SerialToBuffer(root, out));
  }
  // Near misses that must pass: leading dots before a letter, a name that merely starts like a
  // device, and an inner space.
  const std::wstring good[] = {L"a", L"...a", L"CONFIG", L"COM0", L"\u4e2d.txt", L"a b"};
  for (const std::wstring& name : good) {
    ZNTocNode parsed;
    EXPECT_TRUE(Parse(BytesOf(RootWith(FileRecord(name, std::string(3, '\0')))), parsed));
  }
  // An odd name length.
  std::string odd = FileRecord(L"ab", std::string(3, '\0'));
  // Byte 8 is the low byte of the name length, after type, reserved bytes and attributes; 4
  // becomes 3, half a UTF-16 unit.
  odd[8] = 3;
  ZNTocNode parsed;
  EXPECT_FALSE(Parse(BytesOf(RootWith(odd)), parsed));
}

TEST(ZNTocNodeTest, NestingIsBounded) {
  for (unsigned depth : {ZNTocNode::MAX_DEPTH, ZNTocNode::MAX_DEPTH + 1}) {
    // depth folders, each holding the next.
    std::string bytes = std::string("\0\0\0\1", 4) + std::string(58, '\0');
    // Adds depth - 1 folders. With the root at level 0, the file appended after the loop sits at
    // level depth, the value the limit is tested on.
    for (unsigned i = 1; i < depth; ++i) {
      bytes += std::string("\0\0\0\1", 4) + U32(0x10) + U32(2) + "d" + std::string(1, '\0') +
               std::string(50, '\0');
    }
    bytes += FileRecord(L"f", std::string(3, '\0'));
    ZNTocNode parsed;
    EXPECT_EQ(depth <= ZNTocNode::MAX_DEPTH, Parse(BytesOf(bytes), parsed)) << depth;
  }
}

TEST(ZNTocNodeTest, MetaMapKeepsOrderFirstKeyAndLimit) {
  ZNBuffer<unsigned char> out;
  // Byte 8 checked below is the first key's first unit, after the 4-byte pair count and the 4-byte
  // key length.
  ASSERT_TRUE(ZnLib::ZNMetaMap::Serial({{L"b", L"2"}, {L"a", L"1"}}, out));
  // "a" before "b".
  EXPECT_EQ(static_cast<unsigned char>('a'), out[8]);
  // Two pairs with the same key "k"; the first value has to win.
  const std::string twice = U32(2) + U32(1) + Utf16(L"k") + U32(1) + Utf16(L"1") + U32(1) +
                            Utf16(L"k") + U32(1) + Utf16(L"2");
  std::map<std::wstring, std::wstring> pairs;
  ASSERT_TRUE(ZnLib::ZNMetaMap::Deserial(BytesOf(twice), pairs));
  EXPECT_EQ(L"1", pairs[L"k"]);
  EXPECT_FALSE(ZnLib::ZNMetaMap::Deserial(BytesOf(twice.substr(0, twice.size() - 1)), pairs));
  // 3000 units are 6000 bytes, more than the 4096 an inline node may hold.
  EXPECT_FALSE(ZnLib::ZNMetaMap::Serial({{L"k", std::wstring(3000, L'v')}}, out));
}

}  // namespace
