// A search of block reply heads: what the downloader takes as the answer
// for a range is exactly that range, read here by a reading of its own.
#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/hooks/internal/zn_reply_head.h"
#include "testing/input_search.h"

namespace {

// The values of the head's fields named `name` (any letter case), their
// blanks dropped and lower-cased: up to the first empty line, lines split at
// CR LF, the name before the first colon with blanks around it dropped.
std::vector<std::string> Values(const std::string& text, const std::string& name) {
  std::vector<std::string> values;
  const size_t headEnd = text.find("\r\n\r\n");
  if (headEnd == std::string::npos) return values;
  size_t at = text.find("\r\n") + 2;
  while (at < headEnd + 2) {
    const size_t end = text.find("\r\n", at);
    const std::string line = text.substr(at, end - at);
    at = end + 2;
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    const auto squeezed = [](const std::string& part) {
      std::string out;
      for (char c : part) {
        if (c == ' ' || c == '\t') continue;
        out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      }
      return out;
    };
    const std::string field = squeezed(line.substr(0, colon));
    const std::string value = squeezed(line.substr(colon + 1));
    if (field == name) values.push_back(value);
  }
  return values;
}

// The decimal numbers of `text` separated by "-" or "/", without leading
// zeros; an empty list when anything else is in it.
std::vector<std::string> Numbers(const std::string& text) {
  std::vector<std::string> numbers(1);
  for (char c : text) {
    if (c == '-' || c == '/') {
      numbers.emplace_back();
    } else if (c >= '0' && c <= '9') {
      if (c != '0' || !numbers.back().empty()) numbers.back() += c;
    } else {
      return {};
    }
  }
  for (std::string& number : numbers) {
    if (number.empty()) number = "0";
  }
  return numbers;
}

// Changed heads of 206 answers for bytes 4096-4195 of a 300000-byte file:
// one taken states that range and no other, and no length but 100.
// QV_SEARCH_SEED and QV_SEARCH_INPUTS choose the inputs (see
// testing/input_search.h).
TEST(ZNReplyRangeSearchTest, AHeadTakenForARangeStatesExactlyThatRange) {
  const std::vector<std::string> seeds = {
      "HTTP/1.1 206 Partial Content\r\nContent-Length: 100\r\n"
      "Content-Range: bytes 4096-4195/300000\r\n\r\nbody",
      "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 4096-4145/300000\r\n"
      "Content-Length: 50\r\n\r\nbody",
      "HTTP/1.1 206 Partial Content\r\ncontent-range: bytes 4096-4195/300000\r\n"
      "Content-Length: 60\r\nConnection: keep-alive\r\n\r\n",
      "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 4096-4195/300000\r\n\r\n",
      "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 4096-4295/300000\r\n"
      "Content-Length: 200\r\n\r\n",
  };
  qvtest::InputSearch search("block reply ranges", 3000, "block-reply-ranges", 35261262);
  search.Run(seeds, [](const std::string& text, std::string& why) {
    ZnLib::internal::ReplyHead head;
    // The block worker takes a reply for its range only when the head
    // states exactly that range and frames its body once, plainly.
    if (!ZnLib::internal::ParseReplyHead(text, head) ||
        !ZnLib::internal::ExactlyTheRange(head, 4096, 4195, 300000) || !ZnLib::internal::PlainBody(head)) {
      return true;
    }
    if (text.size() < 12 || text.compare(9, 3, "206") != 0) {
      why = "a reply other than 206 was taken for a range";
      return false;
    }
    const std::vector<std::string> ranges = Values(text, "content-range");
    if (ranges.size() != 1 || ranges[0].compare(0, 5, "bytes") != 0 ||
        Numbers(ranges[0].substr(5)) != std::vector<std::string>({"4096", "4195", "300000"})) {
      why = "a range other than bytes 4096-4195/300000 was taken";
      return false;
    }
    for (const std::string& length : Values(text, "content-length")) {
      if (Numbers(length) != std::vector<std::string>({"100"})) {
        why = "a length of " + length + " was taken for 100 bytes";
        return false;
      }
    }
    return true;
  });
}

}  // namespace
