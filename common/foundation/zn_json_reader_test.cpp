#include "common/foundation/zn_json_reader.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/foundation/zn_json_value.h"
#include "common/foundation/zn_json_writer.h"
#include "testing/input_search.h"

namespace {

using ZnLib::ZNJsonReader;
using ZnLib::ZNJsonValue;
using ZnLib::ZNJsonWriter;

// Changed replies of the web API: each parse returns in time and memory,
// and a reply that parses writes a text that parses again to the same text.
TEST(ZNJsonReaderSearchTest, ChangedRepliesParseOrFailCleanly) {
  const std::vector<std::string> seeds = {
      "{\"code\":0,\"msg\":\"ok\",\"data\":{\"list\":[{\"id\":4294967301,\"name\":\"\\u4e2d\","
      "\"score\":-1.5e3,\"ok\":true,\"none\":null}],\"total\":1}}",
      "[1, 2.5, \"a\\\"b\\\\c\\n\", [], {}, false] // a comment\n",
      "{\"img_path\":\"\"}",
  };
  qvtest::InputSearch search("JSON replies", 3000);
  search.Run(seeds, [](const std::string& input, std::string& why) {
    ZNJsonValue value;
    if (!ZNJsonReader().Parse(input, value, false)) return true;
    const std::string written = ZNJsonWriter().Write(value);
    ZNJsonValue again;
    if (!ZNJsonReader().Parse(written, again, false) || ZNJsonWriter().Write(again) != written) {
      why = "its text does not parse to the same text: " + written;
      return false;
    }
    return true;
  });
}

}  // namespace
