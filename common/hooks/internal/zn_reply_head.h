#ifndef COMMON_HOOKS_INTERNAL_ZN_REPLY_HEAD_H_
#define COMMON_HOOKS_INTERNAL_ZN_REPLY_HEAD_H_

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

// The downloader's reading of a reply's head, and what it makes of the
// framing and range fields: only bytes that are the file's own, and exactly
// the range asked for, are written as file data. Pure text work, so that it
// can be searched with made-up heads.
namespace ZnLib {
namespace internal {

inline std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

inline std::string Trim(const std::string& text) {
  size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return std::string();
  size_t last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

struct ReplyHead {
  int status = 0;
  // Header names in lower case.
  std::vector<std::pair<std::string, std::string>> headers;
  // Bytes that came after the blank line.
  std::string body;

  const std::string* Find(const char* lowerName) const {
    for (const auto& header : headers) {
      if (header.first == lowerName) return &header.second;
    }
    return nullptr;
  }
  size_t Count(const char* lowerName) const {
    size_t count = 0;
    for (const auto& header : headers) count += header.first == lowerName ? 1 : 0;
    return count;
  }
};

// Reads the status line and header lines of `data`, which holds the head
// up to its blank line and whatever came after it (kept as the body's
// start). False for a status line that is none.
inline bool ParseReplyHead(const std::string& data, ReplyHead& head) {
  const size_t end = data.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  head.body = data.substr(end + 4);
  size_t lineEnd = data.find("\r\n");
  const std::string statusLine = data.substr(0, lineEnd);
  int major = 0;
  int minor = 0;
  if (std::sscanf(statusLine.c_str(), "HTTP/%d.%d %d", &major, &minor, &head.status) != 3) {
    return false;
  }
  size_t at = lineEnd + 2;
  while (at < end) {
    size_t next = data.find("\r\n", at);
    const std::string line = data.substr(at, next - at);
    const size_t colon = line.find(':');
    if (colon != std::string::npos) {
      head.headers.emplace_back(Lower(Trim(line.substr(0, colon))), Trim(line.substr(colon + 1)));
    }
    at = next + 2;
  }
  return true;
}

inline bool ParseDecimal(const std::string& text, std::uint64_t& value) {
  if (text.empty() || text.size() > 19) return false;
  value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return true;
}

// "bytes first-last/total": true when the range starts at `first` and is
// part of a file of `total` bytes. A server whose file is larger than the
// size it gave would otherwise complete a cut copy as a whole one.
inline bool RangeStartsAt(const std::string* contentRange, std::uint64_t first, std::uint64_t total) {
  if (contentRange == nullptr) return false;
  const std::string text = Lower(*contentRange);
  if (text.compare(0, 6, "bytes ") != 0) return false;
  const size_t dash = text.find('-', 6);
  const size_t slash = text.find('/', 6);
  std::uint64_t start = 0;
  std::uint64_t size = 0;
  return dash != std::string::npos && slash != std::string::npos && dash < slash &&
         ParseDecimal(Trim(text.substr(6, dash - 6)), start) && start == first &&
         ParseDecimal(Trim(text.substr(slash + 1)), size) && size == total;
}

// Only a body sent as it is can be written as file data: a chunked one
// carries its framing among the bytes, a compressed one is not the file's
// bytes. A framing field given twice is refused: a proxy on the way may
// have believed the other copy.
inline bool PlainBody(const ReplyHead& head) {
  if (head.Count("transfer-encoding") > 1 || head.Count("content-length") > 1) return false;
  const std::string* transfer = head.Find("transfer-encoding");
  if (transfer != nullptr && Lower(*transfer) != "identity") return false;
  for (const auto& header : head.headers) {
    if (header.first == "content-encoding" && Lower(header.second) != "identity") return false;
  }
  return true;
}

// A whole-file answer that states its length states the size downloaded.
inline bool WholeFileOf(const ReplyHead& head, std::uint64_t total) {
  const std::string* length = head.Find("content-length");
  std::uint64_t size = 0;
  return length == nullptr || (ParseDecimal(*length, size) && size == total);
}

}  // namespace internal
}  // namespace ZnLib

#endif  // COMMON_HOOKS_INTERNAL_ZN_REPLY_HEAD_H_
