/*
 * Checks the JSON handle together with its reader and writers, mostly by parsing a short text,
 * acting on the tree and comparing values or written text. A table of literals drives the
 * conversion checks; the other tests build or parse a small tree and then index, assign, append or
 * clear. Several expectations depend on earlier lines of the same test, because indexing with a
 * missing name or index creates a null node. Handles from indexing or copying point into the
 * owner's tree, so the order of changes matters there too.
 */
#include "common/foundation/zn_json_value.h"

#include <climits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/foundation/zn_json_reader.h"
#include "common/foundation/zn_json_styled_writer.h"
#include "common/foundation/zn_json_writer.h"

namespace {

using ZnLib::ZNJsonReader;
using ZnLib::ZNJsonStyledWriter;
using ZnLib::ZNJsonValue;
using ZnLib::ZNJsonWriter;

// The table keeps kinds as plain numbers; the cast lets the comparison with Type() be made between
// two values of the same enum.
ZNJsonValue::ZNJsonValueType Kind(int n) { return static_cast<ZNJsonValue::ZNJsonValueType>(n); }

// One parsed document and what the lenient layer makes of it.
struct KindCase {
  const char* json;
  // Numbered as Type() numbers the kinds; the container and null checks in the loop are derived
  // from it.
  int type;
  bool isInt;
  int asInt;
  unsigned int asUInt;
  bool asBool;
  const char* asString;
};

// Integers wrap between signed and unsigned: 4294967289 - 4294967296 = -7. Reals cut the fraction
// first, so -2.7 gives -2 and, as unsigned, 4294967294. As unsigned, 4294967296 wraps to 0, while
// the far larger 23-digit literal saturates. A numeric string too large for a signed int stops at
// INT_MAX in both conversions.
const KindCase kKinds[] = {
    {"null", 0, false, 0, 0, false, ""},
    {"0", 1, true, 0, 0, false, ""},
    {"-0", 1, true, 0, 0, false, ""},
    {"2147483647", 1, true, INT_MAX, 2147483647u, true, ""},
    // Above the signed range: uint, its 32 bits read as signed.
    {"2147483648", 2, false, INT_MIN, 2147483648u, true, ""},
    {"4294967289", 2, false, -7, 4294967289u, true, ""},
    // From 4294967290 on the literal is a real, even inside the uint range.
    {"4294967290", 3, false, INT_MAX, 4294967290u, true, ""},
    {"4294967295", 3, false, INT_MAX, 4294967295u, true, ""},
    {"4294967296", 3, false, INT_MAX, 0u, true, ""},
    {"-2147483639", 1, true, -2147483639, 2147483657u, true, ""},
    // From -2147483640 down the literal is a real, even inside the int range.
    {"-2147483640", 3, false, -2147483640, 2147483656u, true, ""},
    {"-2147483648", 3, false, INT_MIN, 2147483648u, true, ""},
    {"12345678901234567890123", 3, false, INT_MAX, UINT_MAX, true, ""},
    {"2.0", 3, false, 2, 2u, true, ""},
    {"1e2", 3, false, 100, 100u, true, ""},
    {"-2.7", 3, false, -2, 4294967294u, true, ""},
    {"0.0", 3, false, 0, 0u, false, ""},
    // Out-of-range reals saturate.
    {"1e300", 3, false, INT_MAX, UINT_MAX, true, ""},
    {"-1e300", 3, false, INT_MIN, 0u, true, ""},
    {"\"12abc\"", 4, false, 12, 12u, true, "12abc"},
    {"\"abc\"", 4, false, 0, 0u, true, "abc"},
    {"\"0\"", 4, false, 0, 0u, true, "0"},
    {"\"-5\"", 4, false, -5, 4294967291u, true, "-5"},
    {"\"99999999999\"", 4, false, INT_MAX, 2147483647u, true, "99999999999"},
    {"\"\"", 4, false, 0, 0u, false, ""},
    {"\"a\\u0000b\"", 4, false, 0, 0u, true, "a"},
    {"\"\\u0000b\"", 4, false, 0, 0u, false, ""},
    {"true", 5, false, 1, 1u, true, "true"},
    {"false", 5, false, 0, 0u, false, "false"},
    {"[]", 6, false, 0, 0u, false, ""},
    {"[0]", 6, false, 0, 0u, true, ""},
    {"{}", 7, false, 0, 0u, false, ""},
    {"{\"a\":0}", 7, false, 0, 0u, true, ""},
};

TEST(ZNJsonValueTest, KindsAndConversionsOfParsedValues) {
  ZNJsonReader reader;
  for (const KindCase& c : kKinds) {
    ZNJsonValue value;
    // A text that does not parse ends the whole test here, since the checks below would say
    // nothing about it. The streamed text names the failing row.
    ASSERT_TRUE(reader.Parse(c.json, value, true)) << c.json;
    EXPECT_EQ(Kind(c.type), value.Type()) << c.json;
    EXPECT_EQ(c.isInt, value.IsInt()) << c.json;
    EXPECT_EQ(c.asInt, value.AsInt()) << c.json;
    EXPECT_EQ(c.asUInt, value.AsUInt()) << c.json;
    EXPECT_EQ(c.asBool, value.AsBool()) << c.json;
    EXPECT_EQ(c.asString, value.AsString()) << c.json;
    EXPECT_EQ(c.type == 0, value.IsNull()) << c.json;
    EXPECT_EQ(c.type == 4, value.IsString()) << c.json;
    EXPECT_EQ(c.type == 4, value.IsUIString()) << c.json;
    EXPECT_EQ(c.type == 5, value.IsBool()) << c.json;
    // Null passes for both containers.
    EXPECT_EQ(c.type == 6 || c.type == 0, value.IsArray()) << c.json;
    EXPECT_EQ(c.type == 7 || c.type == 0, value.IsObject()) << c.json;
    // Size is derived from asBool, which works because the non-empty containers in the table hold
    // exactly one entry. A row such as [1,2] would need its own size column.
    EXPECT_EQ(c.type == 6 || c.type == 7 ? (value.AsBool() ? 1u : 0u) : 0u, value.Size()) << c.json;
    // Scalars are not empty even when they are 0, false or "", so asBool counts for containers
    // alone.
    EXPECT_EQ(c.type == 0 || ((c.type == 6 || c.type == 7) && !c.asBool), value.Empty()) << c.json;
  }
}

TEST(ZNJsonValueTest, ConstructedValuesHaveTheirKinds) {
  EXPECT_EQ(ZNJsonValue::kNull, ZNJsonValue().Type());
  EXPECT_EQ(ZNJsonValue::kInt, ZNJsonValue(-5).Type());
  EXPECT_EQ(ZNJsonValue::kUInt, ZNJsonValue(5u).Type());
  // The kind decides, not the magnitude: 5 would fit a signed int, yet an unsigned value is not
  // IsInt.
  EXPECT_FALSE(ZNJsonValue(5u).IsInt());
  EXPECT_EQ(ZNJsonValue::kReal, ZNJsonValue(2.0).Type());
  EXPECT_FALSE(ZNJsonValue(2.0).IsInt());
  EXPECT_EQ(ZNJsonValue::kBool, ZNJsonValue(true).Type());
  EXPECT_EQ(ZNJsonValue::kString, ZNJsonValue("text").Type());
  // Numbers are not turned into text; bool is the one non-string kind that gives any.
  EXPECT_EQ("", ZNJsonValue(5).AsString());

  // A null text is an empty string, not a crash.
  const ZNJsonValue none(static_cast<const char*>(nullptr));
  EXPECT_TRUE(none.IsString());
  EXPECT_EQ("", none.AsString());

  // Wide text goes through the ANSI code page and back.
  const ZNJsonValue wide(std::wstring(L"plain text"));
  EXPECT_EQ("plain text", wide.AsString());
  EXPECT_EQ(L"plain text", wide.AsUIString());
  EXPECT_TRUE(ZNJsonValue(std::wstring()).IsString());
  EXPECT_EQ("wide literal", ZNJsonValue(L"wide literal").AsString());

  // A null passes as both containers, so IsArray() or IsObject() alone can't tell it from a real
  // one; Type() or IsNull() can.
  ZNJsonValue empty;
  EXPECT_TRUE(empty.IsArray());
  EXPECT_TRUE(empty.IsObject());
  EXPECT_TRUE(empty.Empty());
  EXPECT_EQ(0u, empty.Size());
  EXPECT_TRUE(empty.GetMemberNames().empty());
}

TEST(ZNJsonValueTest, IndexingCreatesMembersAndElements) {
  ZNJsonValue object;
  EXPECT_FALSE(object.IsMember("code"));
  // This read is what creates the member: the null node becomes an object and gains "code" as
  // null. The IsMember check above therefore has to come first.
  EXPECT_TRUE(object["code"].IsNull());
  EXPECT_TRUE(object.IsMember("code"));
  EXPECT_TRUE(object.IsMember(std::wstring(L"code")));
  EXPECT_EQ(1u, object.Size());
  EXPECT_EQ(ZNJsonValue::kObject, object.Type());

  ZNJsonValue array;
  // The temporary handle points at the new element, so assigning to it writes into array's tree.
  // Index 3 on a null node gives size 3 + 1 = 4.
  array[3u] = ZNJsonValue(7);
  EXPECT_EQ(ZNJsonValue::kArray, array.Type());
  EXPECT_EQ(4u, array.Size());
  // The u suffix is needed: a plain 0 converts equally well to an index and to a null name, and
  // the call would be ambiguous.
  EXPECT_TRUE(array[0u].IsNull());
  EXPECT_EQ(7, array[3u].AsInt());

  // Indexing the wrong kind leaves the tree alone.
  EXPECT_TRUE(array["name"].IsNull());
  EXPECT_TRUE(object[0u].IsNull());
  ZNJsonValue scalar(5);
  EXPECT_TRUE(scalar["x"].IsNull());
  EXPECT_TRUE(scalar.Append(ZNJsonValue(1)).IsNull());
  EXPECT_EQ(5, scalar.AsInt());
  // Still 4 and still no "name": the failed lookup returned a detached null and added nothing.
  EXPECT_EQ(4u, array.Size());
  EXPECT_FALSE(array.IsMember("name"));
  EXPECT_FALSE(scalar.IsMember("x"));
  EXPECT_FALSE(object.IsMember(static_cast<const char*>(nullptr)));

  // Names are bytes as given: a UTF-8 name is found whatever the code page.
  const char kName[] = "\xE5\xA7\x93\xE5\x90\x8D";
  object[kName] = ZNJsonValue("teacher");
  EXPECT_TRUE(object.IsMember(kName));
  EXPECT_EQ("teacher", object[kName].AsString());
  // "code" starts with 0x63 and the other name with 0xE5, so byte order puts "code" first. The
  // outer parentheses keep the macro from splitting its arguments at the comma inside the braces.
  EXPECT_EQ((std::vector<std::string>{"code", kName}), object.GetMemberNames());
}

TEST(ZNJsonValueTest, CopiedHandlesShareTheNode) {
  ZNJsonValue root;
  ZNJsonReader reader;
  ASSERT_TRUE(reader.Parse("{\"user\":{\"name\":\"ann\"},\"list\":[1,2]}", root, true));

  // Initialising from a handle makes another handle on the same node. Both user and alias
  // therefore see writes made through root, and root sees those made through alias.
  ZNJsonValue user = root["user"];
  ZNJsonValue alias(user);
  root["user"]["name"] = ZNJsonValue("bob");
  EXPECT_EQ("bob", alias["name"].AsString());
  alias["age"] = ZNJsonValue(9);
  EXPECT_EQ(9, root["user"]["age"].AsInt());

  // Assignment copies the value: later changes to the source don't follow.
  ZNJsonValue copy;
  // Needs a value constructed beforehand: writing the initialisation on one line would call the
  // copy constructor and share the node instead of copying it.
  copy = root["list"];
  root["list"][0u] = ZNJsonValue(100);
  EXPECT_EQ(1, copy[0u].AsInt());

  // Append stores a copy and hands back the new element.
  ZNJsonValue added = root["list"].Append(root["user"]);
  EXPECT_EQ(3u, root["list"].Size());
  // added points at element 2 of the list, a separate copy of the user, so "cid" shows up there
  // while the user keeps "bob".
  added["name"] = ZNJsonValue("cid");
  EXPECT_EQ("bob", root["user"]["name"].AsString());
  EXPECT_EQ("cid", root["list"][2u]["name"].AsString());

  // Removes the node added points at, so that handle must not be used from here on; user and alias
  // stay valid.
  root["list"].Clear();
  EXPECT_TRUE(root["list"].IsArray());
  EXPECT_EQ(0u, root["list"].Size());
}

TEST(ZNJsonValueTest, AssigningATreeIntoItselfCopiesFirst) {
  ZNJsonValue a;
  ZNJsonReader reader;
  ASSERT_TRUE(reader.Parse("{\"k\":[1,{\"m\":2}]}", a, true));
  // Indexing puts "x" into the tree as null before the copy is taken, which is why the inner "x"
  // is null and the nesting stops there.
  a["x"] = a;
  EXPECT_EQ("{\"k\":[1,{\"m\":2}],\"x\":{\"k\":[1,{\"m\":2}],\"x\":null}}\n",
            ZNJsonWriter().Write(a));

  // And a descendant into its ancestor.
  a = a["k"][1u];
  // The source node lies inside the tree being replaced, so its copy must be complete before the
  // old tree goes away.
  EXPECT_EQ("{\"m\":2}\n", ZNJsonWriter().Write(a));
  a.Append(a);  // an object: nothing appended
  // "self" is created as null, then a is copied, and after that "self" becomes an array; hence the
  // null inside the copied element.
  a["self"].Append(a);
  EXPECT_EQ("{\"m\":2,\"self\":[{\"m\":2,\"self\":null}]}\n", ZNJsonWriter().Write(a));
}

TEST(ZNJsonReaderTest, ReportsSyntaxErrorsAndKeepsComments) {
  ZNJsonReader reader;
  ZNJsonValue value;
  for (const char* bad : {"{\"a\":", "[1,,2]", "{\"a\" 1}", "nul", ""}) {
    EXPECT_FALSE(reader.Parse(bad, value, true)) << bad;
  }
  // Nesting beyond the parser's limit fails instead of overflowing the stack.
  EXPECT_FALSE(reader.Parse(std::string(5000, '[') + std::string(5000, ']'), value, true));

  // The interface overloads take no ZNJsonValue and do nothing.
  ZnLib::IJonParseReader& generic = reader;
  // Overloads are chosen by static type, so these references are needed to reach the interface
  // version even though the objects are the concrete ones.
  ZnLib::IJonParseValue& target = value;
  EXPECT_FALSE(generic.Parse("1", target, true));

  const std::string text = "// greeting\n{\"a\": 1 /* one */, \"b\": [true]}";
  ASSERT_TRUE(reader.Parse(text.data(), text.data() + text.size(), value, true));
  EXPECT_EQ(1, value["a"].AsInt());
  // The leading comment gets its own line after a newline; the one behind 1 stays on its line but
  // moves past the comma.
  EXPECT_EQ("\n// greeting\n{\n   \"a\" : 1, /* one */\n   \"b\" : [ true ]\n}\n",
            ZNJsonStyledWriter().Write(value));
}

TEST(ZNJsonWriterTest, CompactAndStyledTexts) {
  ZNJsonValue value;
  ASSERT_TRUE(ZNJsonReader().Parse(
      "{\"b\":[1,2.5],\"a\":{\"x\":\"y\"},\"c\":[],\"d\":null,\"e\":4294967290,\"f\":false}", value,
      true));
  // Members come out sorted, not in input order. 4294967290 was parsed as a real, so it is written
  // with ".0".
  EXPECT_EQ(
      "{\"a\":{\"x\":\"y\"},\"b\":[1,2.5],\"c\":[],\"d\":null,\"e\":4294967290.0,\"f\":false}\n",
      ZNJsonWriter().Write(value));
  EXPECT_EQ(
      "{\n"
      "   \"a\" : {\n"
      "      \"x\" : \"y\"\n"
      "   },\n"
      "   \"b\" : [ 1, 2.5 ],\n"
      "   \"c\" : [],\n"
      "   \"d\" : null,\n"
      "   \"e\" : 4294967290.0,\n"
      "   \"f\" : false\n"
      "}\n",
      ZNJsonStyledWriter().Write(value));
  EXPECT_EQ("null\n", ZNJsonWriter().Write(ZNJsonValue()));

  ZNJsonWriter writer;
  ZnLib::IJsonParseWriter& generic = writer;
  ZnLib::IJonParseValue& target = value;
  EXPECT_EQ("", generic.Write(target));
}

TEST(ZNJsonWriterTest, NonAsciiBytesComeOutUnchanged) {
  const std::string utf8 = "\xE5\xAD\xA6\xE7\x94\x9F";  // UTF-8 text
  const std::string ansi = "\xD1\xA7\xC9\xFA";          // the same in GBK: no valid UTF-8
  ZNJsonValue value;
  value[utf8.c_str()] = ZNJsonValue(utf8.c_str());
  value["ansi"] = ZNJsonValue(ansi.c_str());
  value["escapes"] = ZNJsonValue("q\" b\\ t\t c\x01 /");

  const std::string compact = ZNJsonWriter().Write(value);
  EXPECT_EQ("{\"ansi\":\"" + ansi + "\",\"escapes\":\"q\\\" b\\\\ t\\t c\\u0001 /\",\"" + utf8 +
                "\":\"" + utf8 + "\"}\n",
            compact);
  EXPECT_NE(std::string::npos, ZNJsonStyledWriter().Write(value).find("\"" + ansi + "\""));

  // What is written reads back to the same bytes.
  ZNJsonValue back;
  ASSERT_TRUE(ZNJsonReader().Parse(compact, back, true));
  EXPECT_EQ(ansi, back["ansi"].AsString());
  EXPECT_EQ(utf8, back[utf8.c_str()].AsString());
  // Comparing the written texts covers the whole tree, including "escapes", which has no check of
  // its own.
  EXPECT_EQ(ZNJsonWriter().Write(value), ZNJsonWriter().Write(back));
}

}  // namespace
