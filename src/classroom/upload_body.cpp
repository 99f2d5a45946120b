#include "src/classroom/upload_body.h"

#include <algorithm>
#include <functional>

namespace ZnLib {

namespace {

// The saved file's extension from the part's disposition line: from the
// first "." after "filename=" to the end, without the closing quote. Only
// letters, digits and dots are kept as an extension, and never one ending in
// a dot (Windows would drop it and name the GUID's own file); anything else
// gives none, so no name a student sends can reach outside the folder.
std::string UploadExtension(const std::string& line) {
  size_t from = line.find("filename=");
  from = from == std::string::npos ? 0 : from + 9;
  const size_t dot = line.find('.', from);
  if (dot == std::string::npos) return std::string();
  std::string extension = line.substr(dot);
  if (!extension.empty() && extension.back() == '"') extension.pop_back();
  if (extension.empty() || extension.back() == '.') return std::string();
  for (char c : extension) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                       (c >= '0' && c <= '9') || c == '.';
    if (!plain) return std::string();
  }
  return extension;
}

}  // namespace

UploadPart ParseUploadBody(const char* body, size_t length) {
  UploadPart part;
  size_t pos = 0;
  // A line ends strictly at CR LF; false when the body ends first.
  auto read_line = [&](std::string* line) {
    const char* start = body + pos;
    const char* end = body + length;
    const char crlf[] = "\r\n";
    const char* found = std::search(start, end, crlf, crlf + 2);
    if (found == end) return false;
    if (line) line->assign(start, found);
    pos = static_cast<size_t>(found - body) + 2;
    return true;
  };
  // Anything before the first boundary line is a preamble (a leading CR LF
  // included), which the MIME rules let a sender add and a reader ignore.
  std::string boundary;
  do {
    if (!read_line(&boundary)) return part;
  } while (boundary.compare(0, 2, "--") != 0);
  // Transport padding behind the boundary is no part of it.
  while (!boundary.empty() && (boundary.back() == ' ' || boundary.back() == '\t')) {
    boundary.pop_back();
  }
  if (boundary.size() <= 2) return part;
  // The part's header lines up to the empty one; the disposition line names
  // the file. Students' clients send it first, others may not.
  std::string disposition;
  std::string header;
  size_t headers = 0;
  do {
    if (!read_line(&header)) return part;
    if (headers++ == 0 || header.find("filename=") != std::string::npos) {
      if (disposition.find("filename=") == std::string::npos) disposition = header;
    }
  } while (!header.empty());
  const char* rest = body + pos;
  const char* end = body + length;
  // The part ends at CR LF and the boundary: the same text elsewhere in the
  // file's bytes is data. Right after the head, the head's empty line lends
  // the boundary its CR LF, and the file is empty.
  size_t size = 0;
  if (static_cast<size_t>(end - rest) < boundary.size() ||
      !std::equal(boundary.begin(), boundary.end(), rest)) {
    const std::string delimiter = "\r\n" + boundary;
    const char* closing = std::search(
        rest, end,
        std::boyer_moore_horspool_searcher<std::string::const_iterator>(delimiter.begin(),
                                                                        delimiter.end()));
    if (closing == end) return part;  // cut short: no closing boundary
    size = static_cast<size_t>(closing - rest);
  }
  part.ok = true;
  part.extension = UploadExtension(disposition);
  part.data = rest;
  part.size = size;
  return part;
}

}  // namespace ZnLib
