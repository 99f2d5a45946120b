/*
 * Runs UIImageDescriptor::Parse over a table of texts and compares the resulting fields. Accepted
 * and rejected texts share the table.
 */
#include "platform/paneloom/ui_image_descriptor.h"

#include <gtest/gtest.h>

namespace Paneloom {
namespace {

// One text and its expected outcome; with `ok` false the remaining fields are not compared.
struct DescriptorCase {
  const wchar_t* text;
  bool ok;
  UINT res;
  const wchar_t* type;
  RECT source;
  RECT corner;
  RECT dest;
};

TEST(UIImageDescriptorTest, ParsesTheFormsSkinsAndProgramsUse) {
  // The accepted texts cover single and double quotes, a bare number, extra blanks and an unknown
  // key. The rejected ones are empty, lack res, have a res that is not a number, or leave a quote
  // open.
  const DescriptorCase cases[] = {
      {L"res='1001' restype='PNG' source='36,0,72,36'",
       true,
       1001,
       L"PNG",
       {36, 0, 72, 36},
       {0, 0, 0, 0},
       {0, 0, 0, 0}},
      {L"res='500' restype='PNG' corner='3,80,3,20'",
       true,
       500,
       L"PNG",
       {0, 0, 0, 0},
       {3, 80, 3, 20},
       {0, 0, 0, 0}},
      {L"res=\"7\" dest='0,2,16,18'", true, 7, L"PNG", {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 2, 16, 18}},
      {L"2005", true, 2005, L"PNG", {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}},
      {L"  res='12'   fade='100' restype='JPG' ",
       true,
       12,
       L"JPG",
       {0, 0, 0, 0},
       {0, 0, 0, 0},
       {0, 0, 0, 0}},
      {L"", false, 0, L"PNG", {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}},
      {L"restype='PNG'", false, 0, L"PNG", {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}},
      {L"res='abc'", false, 0, L"PNG", {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}},
      {L"res='5", false, 0, L"PNG", {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}},
  };
  for (const DescriptorCase& c : cases) {
    // Names the failing row; the brackets make an empty text and outer blanks visible.
    SCOPED_TRACE(testing::Message() << "descriptor: [" << c.text << "]");
    UIImageDescriptor image;
    // Stops the test on a mismatch, since the field checks below would mean nothing.
    ASSERT_EQ(c.ok, UIImageDescriptor::Parse(c.text, &image));
    if (!c.ok) continue;
    EXPECT_EQ(c.res, image.res);
    EXPECT_EQ(std::wstring(c.type), image.res_type);
    EXPECT_TRUE(EqualRect(&c.source, &image.source));
    EXPECT_TRUE(EqualRect(&c.corner, &image.corner));
    EXPECT_TRUE(EqualRect(&c.dest, &image.dest));
  }
}

}  // namespace
}  // namespace Paneloom
