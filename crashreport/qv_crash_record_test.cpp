/*
 * Checks the escaping of single values and the finished body, as wide text and as UTF-8 bytes, by
 * comparing with literals and with no server involved.
 */
#include "crashreport/qv_crash_record.h"

#include <gtest/gtest.h>

#include <string>

namespace ZnLib {
namespace {

TEST(QVCrashRecordTest, EncodesOnlyWhatCouldSplitAField) {
  const struct {
    const wchar_t* value;
    const wchar_t* encoded;
  } cases[] = {
      {L"1.6.4.1084", L"1.6.4.1084"},
      {L"Windows 7 (6.1)", L"Windows 7 (6.1)"},
      {L"老师端崩溃！", L"老师端崩溃！"},
      {L"http://h.example.com/uploads/3-a.dmp", L"http://h.example.com/uploads/3-a.dmp"},
      {L"a&b=c", L"a%26b%3Dc"},
      {L"C++ 100%", L"C%2B%2B 100%25"},
      {L"line\r\nnext\tx\x7F", L"line%0D%0Anext%09x%7F"},
      {L"", L""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.encoded, QVCrashRecord::EncodeValue(c.value)) << c.value;
}

TEST(QVCrashRecordTest, BodyHoldsTheFieldsInOrderAsUtf8) {
  CrashReportParams params;
  params.version = L"1.6.4.1084";
  params.description = L"老师端崩溃！";
  params.windows = L"Windows 10 & more";
  params.mac = L"00-1A-2B-3C-4D-5E";
  params.type = L"teacher";
  // The empty log address still leaves its field in the body, as log_url= with nothing after it,
  // and blanks stay unescaped.
  EXPECT_EQ(
      L"version=1.6.4.1084&description=老师端崩溃！&windows=Windows 10 %26 more"
      L"&dump_url=http://s/u/1.dmp&log_url=&mac=00-1A-2B-3C-4D-5E&type=teacher",
      QVCrashRecord::FormatBody(params, L"http://s/u/1.dmp", L""));
  const std::string utf8 = QVCrashRecord::FormatBodyUtf8(params, L"d", L"l");
  // The bytes spell the six characters of the description, three bytes each; ending the search at
  // &windows= also proves that nothing follows them.
  EXPECT_NE(std::string::npos,
            utf8.find("description=\xE8\x80\x81\xE5\xB8\x88\xE7\xAB\xAF\xE5\xB4\xA9\xE6\xBA\x83"
                      "\xEF\xBC\x81&windows="));
}

}  // namespace
}  // namespace ZnLib
