#ifndef COMMON_HOOKS_INTERNAL_ZN_REPLY_HEAD_H_
#define COMMON_HOOKS_INTERNAL_ZN_REPLY_HEAD_H_

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// The downloader's reading of a reply's head, and what it makes of the
// framing and range fields: only bytes that are the file's own, and exactly
// the range asked for (its start, its end and the file's size), are written
// as file data. Pure text work, so that it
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

// Whether every CR and LF among the first `size` bytes of `data` is part of
// a CR LF pair. A reader on the path that took a bare LF or CR for a line end
// (many do) would see a field that here is part of another one's value.
inline bool OnlyCrLfLineEnds(const std::string& data, size_t size) {
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == '\n' && (i == 0 || data[i - 1] != '\r')) return false;
    if (data[i] == '\r' && (i + 1 >= size || data[i + 1] != '\n')) return false;
  }
  return true;
}

// Whether `name` is a token, as a field name must be: letters, digits and
// !#$%&'*+-.^_`|~. A reader that takes a NUL for a space, as the rules let
// it, or trims every kind of white space, would read "Transfer-Encoding\0"
// or "Transfer-Encoding\v" as the framing field that a name kept whole here
// hides from the checks.
inline bool IsToken(const std::string& name) {
  static const std::string kMarks = "!#$%&'*+-.^_`|~";
  if (name.empty()) return false;
  for (char c : name) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && kMarks.find(c) == std::string::npos) return false;
  }
  return true;
}

// The status of a status line "HTTP/1.x DDD", then nothing or a space and
// the reason: exactly three digits, the first not 0. Anything else (a sign,
// more spaces, more digits) is no status line, rather than a number that
// one reader takes and another does not.
inline bool ParseStatusLine(const std::string& line, int& status) {
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (line.size() < 12 || line.compare(0, 7, "HTTP/1.") != 0 || !digit(line[7]) ||
      line[8] != ' ' || line[9] < '1' || line[9] > '9' || !digit(line[10]) || !digit(line[11]) ||
      (line.size() > 12 && line[12] != ' ')) {
    return false;
  }
  status = (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0');
  return true;
}

// Reads the status line and header lines of `data`, which holds the head
// up to its blank line and whatever came after it (kept as the body's
// start). False for a status line that is none, and for a head that readers
// on the path could split into other fields than this one does: a line
// ended by a bare LF or CR, a folded line (one that starts with a space or a
// tab, which an older reader joins to the field above), a line that is no
// field at all or a field whose name is no token (a space or a tab before
// the colon aside, which a proxy takes off).
inline bool ParseReplyHead(const std::string& data, ReplyHead& head) {
  const size_t end = data.find("\r\n\r\n");
  if (end == std::string::npos || !OnlyCrLfLineEnds(data, end + 4)) return false;
  head.body = data.substr(end + 4);
  size_t lineEnd = data.find("\r\n");
  const std::string statusLine = data.substr(0, lineEnd);
  if (!ParseStatusLine(statusLine, head.status)) return false;
  size_t at = lineEnd + 2;
  while (at < end) {
    size_t next = data.find("\r\n", at);
    const std::string line = data.substr(at, next - at);
    const size_t colon = line.find(':');
    if (line[0] == ' ' || line[0] == '\t' || colon == std::string::npos) return false;
    const std::string name = Trim(line.substr(0, colon));
    if (!IsToken(name)) return false;
    head.headers.emplace_back(Lower(name), Trim(line.substr(colon + 1)));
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

// A 206 answer for exactly first..last of a file of `total` bytes: its
// Content-Range names that range, and a Content-Length, when given, its
// length. The body is read up to the range's end on a connection that stays
// open: a stated range or length shorter than the range asked for would let
// whatever follows it (another reply, any bytes at all) pass for the rest
// of the block.
inline bool ExactlyTheRange(const ReplyHead& head, std::uint64_t first, std::uint64_t last,
                            std::uint64_t total) {
  if (head.status != 206 || last < first || last >= total) return false;
  const std::string* contentRange = head.Find("content-range");
  if (!RangeStartsAt(contentRange, first, total)) return false;
  const std::string text = Lower(*contentRange);
  const size_t dash = text.find('-', 6);
  const size_t slash = text.find('/', 6);
  std::uint64_t end = 0;
  if (!ParseDecimal(Trim(text.substr(dash + 1, slash - dash - 1)), end) || end != last) {
    return false;
  }
  const std::string* length = head.Find("content-length");
  std::uint64_t size = 0;
  return length == nullptr || (ParseDecimal(*length, size) && size == last - first + 1);
}

// Only a body sent as it is can be written as file data: a chunked one
// carries its framing among the bytes, a compressed one is not the file's
// bytes. A field that frames the body or places it in the file given twice
// is refused: a proxy on the way may have believed the other copy, and the
// block would be written where that copy does not put it.
inline bool PlainBody(const ReplyHead& head) {
  if (head.Count("transfer-encoding") > 1 || head.Count("content-length") > 1 ||
      head.Count("content-range") > 1) {
    return false;
  }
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
