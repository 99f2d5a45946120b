/*
 * Exercises the registry of version finder builders and the builders it hands out. The first two
 * tests look at the map itself: which types are known, and that a taken type cannot be replaced.
 * The other two go through Build, which looks a builder up, parses a small XML description and
 * lets the builder read it; one checks which descriptions are accepted, the other runs the finders
 * against real files. Registrations made here outlast their test, because the map is shared by the
 * whole process.
 */
#include "common/foundation/zn_version_finder_registry.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>
#include "common/foundation/zn_version_finder.h"
#include "common/foundation/zn_version_finder_binary.h"
#include "common/foundation/zn_version_finder_function.h"
#include "common/foundation/zn_version_finder_ini.h"
#include "common/foundation/zn_version_finder_main_exe.h"
#include "common/foundation/zn_version_finder_md5.h"
#include "common/foundation/zn_version_finder_txt.h"
#include "common/foundation/zn_version_finder_xml.h"
#include "common/foundation/zn_xml_parse.h"
#include "testing/scoped_temp_dir.h"
#include "testing/test_env.h"

namespace ZnLib {
namespace {

// Serves only as a recognisable address that differs from the built-in builders; the tests compare
// it and never call it.
IVersionFinder* OtherBuilder(IXmlParse*&, void*) { return nullptr; }

// Builds a finder of `type` from the description "<D>children</D>".
std::unique_ptr<IVersionFinder> Build(int type, const std::string& children) {
  ZNVersionBuilder builder = nullptr;
  if (!ZNGetVersionBuilder(type, builder)) return nullptr;
  ZNXmlParse document;
  const std::string text = "<D>" + children + "</D>";
  if (!document.ParseXmlBuff(text.c_str())) {
    ADD_FAILURE() << "does not parse: " << text;
    return nullptr;
  }
  // The builder takes a reference to an IXmlParse pointer, which the address of the derived
  // document cannot bind to directly, so a variable of that exact type is needed.
  IXmlParse* reader = &document;
  // The finder outlives the document, which is destroyed on return; this works because builders
  // keep nothing of the reader.
  return std::unique_ptr<IVersionFinder>(builder(reader, document.GetElement(L"D")));
}

TEST(ZNVersionFinderRegistryTest, BuiltInBuildersAreThereFromTheStart) {
  struct Case {
    int type;
    ZNVersionBuilder builder;
  };
  const Case cases[] = {
      {1, &ZNVersionFinderIni::BuildFinder},      {2, &ZNVersionFinderXml::BuildFinder},
      {3, &ZNVersionFinderTxt::BuildFinder},      {4, &ZNVersionFinderMainExe::BuildFinder},
      {5, &ZNVersionFinderMD5::BuildFinder},      {6, &ZNVersionFinderBinary::BuildFinder},
      {8, &ZNVersionFinderFunction::BuildFinder},
  };
  for (const Case& c : cases) {
    ZNVersionBuilder builder = nullptr;
    EXPECT_TRUE(ZNGetVersionBuilder(c.type, builder)) << c.type;
    EXPECT_EQ(c.builder, builder) << c.type;
  }
  for (int unknown : {0, -1, 9}) {
    // Starts from a non-null value, so a failed lookup that wrote to its output would show up.
    ZNVersionBuilder builder = &OtherBuilder;
    EXPECT_FALSE(ZNGetVersionBuilder(unknown, builder)) << unknown;
    EXPECT_EQ(&OtherBuilder, builder);
  }
}

TEST(ZNVersionFinderRegistryTest, RegistersEachTypeOnce) {
  // Type 5 is built in, so the attempt must fail and the lookup below must still give the original
  // builder.
  EXPECT_FALSE(ZNRegisterVersionFinder(5, &OtherBuilder));
  ZNVersionBuilder builder = nullptr;
  ASSERT_TRUE(ZNGetVersionBuilder(5, builder));
  EXPECT_EQ(&ZNVersionFinderMD5::BuildFinder, builder);

  // Type 7 is free for callers; the registry is process-wide, so this test
  // owns type 7 and may only run once per process.
  EXPECT_TRUE(ZNRegisterVersionFinder(7, &OtherBuilder));
  EXPECT_FALSE(ZNRegisterVersionFinder(7, &ZNVersionFinderIni::BuildFinder));
  ASSERT_TRUE(ZNGetVersionBuilder(7, builder));
  EXPECT_EQ(&OtherBuilder, builder);

  // The refused null must also leave type 1000 unknown, which the lookup after it confirms.
  EXPECT_FALSE(ZNRegisterVersionFinder(1000, nullptr));
  EXPECT_FALSE(ZNGetVersionBuilder(1000, builder));
}

TEST(ZNVersionFinderRegistryTest, BuildersNeedTheirRequiredParameters) {
  struct Case {
    int type;
    const char* children;
    const wchar_t* type_name;  // null: no finder
  };
  // Some type 3 rows turn on the order of LN and OS: an LN of 1 followed by an empty OS ends
  // without a readable position and is refused, while the same two the other way round are
  // accepted.
  const Case cases[] = {
      {1, "<FP>a.ini</FP><IS>Setup</IS><IK>Version</IK>", L"ini"},
      {1, "<FP>a.ini</FP><IS>Setup</IS>", nullptr},
      {1, "<FP>a.ini</FP><IS>Setup</IS><IK></IK>", nullptr},
      {1, "<fp>a.ini</fp><IS>Setup</IS><IK>Version</IK>", nullptr},  // names keep their case
      {2, "<FP>a.xml</FP><XP>/Root/Ver</XP>", L"XML"},
      {2, "<FP>a.xml</FP>", nullptr},
      {3, "<FP>a.txt</FP>", nullptr},
      {3, "<FP>a.txt</FP><OS>0</OS>", L"Text"},
      {3, "<FP>a.txt</FP><LN>2</LN><FMT>x</FMT>", L"Text"},
      {3, "<FP>a.txt</FP><LN/>", nullptr},            // no text to read
      {3, "<FP>a.txt</FP><LN>1</LN><OS/>", nullptr},  // the last one decides
      {3, "<FP>a.txt</FP><OS/><LN>1</LN>", L"Text"},
      {3, "<LN>1</LN>", nullptr},
      {4, "<FP>a.exe</FP>", L"MainExe"},
      {4, "<FP></FP>", nullptr},
      {4, "<Other>a.exe</Other>", nullptr},
      {5, "<FP>a.exe</FP><MD5>00:1</MD5>", L"MD5"},
      {5, "<FP>a.exe</FP>", nullptr},
      {6, "<FP>a.bin</FP><FMT>[1]</FMT>", L"Binay"},
      {6, "<FP>a.bin</FP><OS>4</OS><ED>1</ED>", nullptr},
      {8, "<FP>a.dll</FP><FN>GetVersion</FN>", L"Function"},
      {8, "<FP>a.dll</FP><FNC>0</FNC>", nullptr},
      {8, "<FN>GetVersion</FN>", nullptr},
  };
  for (const Case& c : cases) {
    std::unique_ptr<IVersionFinder> finder = Build(c.type, c.children);
    // A null type name expects a refusal. An unexpected refusal is reported without touching the
    // pointer, so the remaining rows still run.
    if (c.type_name == nullptr) {
      EXPECT_EQ(nullptr, finder) << c.type << " " << c.children;
    } else if (finder == nullptr) {
      ADD_FAILURE() << c.type << " " << c.children << ": no finder";
    } else {
      EXPECT_EQ(c.type_name, finder->GetType()) << c.children;
    }
  }

  ZNVersionBuilder builder = nullptr;
  ASSERT_TRUE(ZNGetVersionBuilder(1, builder));
  IXmlParse* none = nullptr;
  EXPECT_EQ(nullptr, builder(none, nullptr));
}

// The built finders carry the description's parameters into the search.
TEST(ZNVersionFinderRegistryTest, BuiltFindersUseTheDescribedParameters) {
  qvtest::ScopedTempDir dir;
  ASSERT_TRUE(qvtest::WriteFileBytes(dir.Join(L"a.ini"), "[Setup]\r\nVersion=3.2\r\n"));
  ASSERT_TRUE(qvtest::WriteFileBytes(dir.Join(L"a.xml"), "<Root><Ver>1.0.3</Ver></Root>"));
  ASSERT_TRUE(qvtest::WriteFileBytes(dir.Join(L"a.txt"), "a\r\nb\r\nVersion=2.5.1\r\n"));
  // The explicit length keeps the embedded zero bytes; built from the literal alone, the string
  // would end before the first byte.
  ASSERT_TRUE(
      qvtest::WriteFileBytes(dir.Join(L"a.bin"), std::string("\x00\x05\x00\x00\x00\x0C", 6)));
  ASSERT_TRUE(qvtest::WriteFileBytes(dir.Join(L"a.exe"), "abc"));
  const std::wstring tests = qvtest::BuildDir() + L"\\tests";
  const std::string function_fixture =
      std::string(tests.begin(), tests.end()) + "\\zn_version_function_fixture.dll";
  struct Case {
    int type;
    std::string children;
    std::wstring base;
    const wchar_t* expected;
  };
  const Case cases[] = {
      {1, "<FP>a.ini</FP><IS>Setup</IS><IK>Version</IK><Unknown>x</Unknown>", dir.Path(), L"3.2"},
      {2, "<FP>a.xml</FP><XP>/Root/Ver</XP>", dir.Path(), L"1.0.3"},
      {3,
       "<FP>a.txt</FP><LN>2</LN><FMT>{\\\"type\\\":\\\"split\\\",\\\"char\\\":\\\"=\\\","
       "\\\"index\\\":1}</FMT>",
       dir.Path(), L"2.5.1"},
      {3, "<FP>a.txt</FP><LN>0</LN><LN>1</LN>", dir.Path(), L"b"},  // the later value wins
      {4, "<FP>zn_version_fixture.dll</FP>", tests, L"1.6.4.1084"},
      {5, "<FP>a.exe</FP><MD5>900150983cd24fb0d6963f7d28e17f72:6.0</MD5>", dir.Path(), L"6.0"},
      {6, "<FP>a.bin</FP><FMT>[2](2)[2]</FMT><ED>5</ED>", dir.Path(), L"5 12"},
      {6, "<FP>a.bin</FP><FMT>[2](2)[2]</FMT><ED>0</ED>", dir.Path(), L"1280 3072"},
      {6, "<FP>a.bin</FP><FMT>[2](2)[2]</FMT>", dir.Path(), L"1280 3072"},
      {6, "<FP>a.bin</FP><FMT>[1]</FMT><OS>3</OS><BN>1</BN>", dir.Path(), L"0"},
      {6, "<FP>a.bin</FP><FMT>[1]</FMT><OS>5</OS>", dir.Path(), L"12"},
      {8, "<FP>" + function_fixture + "</FP><FN>WideVersion</FN><FNC>0</FNC>", L"", L"7.2.0"},
      {8, "<FP>" + function_fixture + "</FP><FN>AnsiVersion</FN><FNC>1</FNC>", L"", L"7.1"},
      {8, "<FP>" + function_fixture + "</FP><FN>AnsiVersion</FN>", L"", L"7.1"},
  };
  for (const Case& c : cases) {
    std::unique_ptr<IVersionFinder> finder = Build(c.type, c.children);
    // Ends the test on a missing finder, because the next line dereferences it.
    ASSERT_NE(nullptr, finder) << c.children;
    EXPECT_EQ(c.expected, finder->GetVersion(c.base)) << c.children;
  }
}

}  // namespace
}  // namespace ZnLib
