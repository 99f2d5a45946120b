#include "src/client/qv_agent_url.h"

#include <gtest/gtest.h>

namespace ZnLib {
namespace {

// An upper-case ".COM", an address that ends at ".com", one without it and an empty one have a row
// each.
TEST(RewriteUrlForAgentTest, KeepsThePathBehindDotCom) {
  const struct {
    const wchar_t* url;
    const wchar_t* rewritten;
  } cases[] = {
      {L"http://api.example.com/api2/x?a=1", L"192.168.1.5:8080/api2/x?a=1"},
      {L"http://upload.example.COM/api2?c=file&m=upFile&dataType=json",
       L"192.168.1.5:8080/api2?c=file&m=upFile&dataType=json"},
      {L"http://a.example.com", L"192.168.1.5:8080"},
      {L"http://127.0.0.1:9000/api/clientUploadBreakdown?",
       L"http://127.0.0.1:9000/api/clientUploadBreakdown?"},
      {L"", L""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.rewritten, RewriteUrlForAgent(c.url, L"192.168.1.5", 8080)) << c.url;
  }
}

}  // namespace
}  // namespace ZnLib
