#include "src/classroom/upload_body.h"

#include <algorithm>
#include <cctype>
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

std::string MultipartBoundary(const char* contentType) {
  if (contentType == nullptr) return std::string();
  const std::string text = contentType;
  const auto lower = [](std::string value) {
    for (char& c : value) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return value;
  };
  const auto trim = [](const std::string& value) {
    const size_t first = value.find_first_not_of(" \t");
    if (first == std::string::npos) return std::string();
    return value.substr(first, value.find_last_not_of(" \t") - first + 1);
  };
  size_t at = text.find(';');
  if (lower(trim(text.substr(0, at))).compare(0, 10, "multipart/") != 0) return std::string();
  // Parameters are read in order, each quoted value whole (a ';' or a
  // "boundary=" inside another parameter's quotes is that parameter's text).
  while (at != std::string::npos && at < text.size()) {
    const size_t nameEnd = text.find_first_of("=;", at + 1);
    const std::string name = lower(trim(text.substr(at + 1, nameEnd - at - 1)));
    at = nameEnd;
    if (at == std::string::npos || text[at] == ';') continue;
    at = text.find_first_not_of(" \t", at + 1);
    std::string value;
    if (at != std::string::npos && text[at] == '"') {
      bool closed = false;
      for (++at; at < text.size() && !closed; ++at) {
        if (text[at] == '\\' && at + 1 < text.size()) {
          value += text[++at];
        } else if (text[at] == '"') {
          closed = true;
        } else {
          value += text[at];
        }
      }
      // An open quote leaves the rest of the header unreadable.
      if (!closed) return std::string();
      at = text.find(';', at);
    } else {
      const size_t stop = at == std::string::npos ? at : text.find(';', at);
      if (at != std::string::npos) value = trim(text.substr(at, stop - at));
      at = stop;
    }
    if (name != "boundary") continue;
    // One to seventy characters, no line break among them.
    if (value.empty() || value.size() > 70 || value.find_first_of("\r\n\"") != std::string::npos) {
      return std::string();
    }
    return value;
  }
  return std::string();
}

UploadPart ParseUploadBody(const char* body, size_t length, const std::string& boundary) {
  UploadPart part;
  if (body == nullptr || boundary.empty()) return part;
  const std::string dashes = "--" + boundary;
  const char* const end = body + length;
  size_t pos = 0;
  // A line ends strictly at CR LF; false when the body ends first.
  auto read_line = [&](std::string* line) {
    const char* start = body + pos;
    const char crlf[] = "\r\n";
    const char* found = std::search(start, end, crlf, crlf + 2);
    if (found == end) return false;
    if (line) line->assign(start, found);
    pos = static_cast<size_t>(found - body) + 2;
    return true;
  };
  // What follows the boundary's text at `after` makes it a delimiter: CR LF
  // after any transport padding, or "--" (the closing one).
  auto ends_delimiter = [&](const char* after) {
    if (end - after >= 2 && after[0] == '-' && after[1] == '-') return true;
    while (after != end && (*after == ' ' || *after == '\t')) ++after;
    return end - after >= 2 && after[0] == '\r' && after[1] == '\n';
  };
  // Anything before the first delimiter line is a preamble (a leading CR LF
  // included), which the MIME rules let a sender add and a reader ignore.
  std::string line;
  for (;;) {
    const char* start = body + pos;
    if (!read_line(&line)) return part;
    if (line.compare(0, dashes.size(), dashes) != 0) continue;
    const char* after = start + dashes.size();
    // The closing delimiter first: there is no part.
    if (end - after >= 2 && after[0] == '-' && after[1] == '-') return part;
    if (ends_delimiter(after)) break;
  }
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
  // The part ends at CR LF and a delimiter: the boundary's text elsewhere in
  // the file's bytes, or followed by anything else, is data. Right after the
  // head, the head's empty line lends the delimiter its CR LF, and the file
  // is empty.
  size_t size = 0;
  if (static_cast<size_t>(end - rest) < dashes.size() ||
      !std::equal(dashes.begin(), dashes.end(), rest) || !ends_delimiter(rest + dashes.size())) {
    const std::string delimiter = "\r\n" + dashes;
    const std::boyer_moore_horspool_searcher<std::string::const_iterator> searcher(
        delimiter.begin(), delimiter.end());
    const char* closing = rest;
    for (;;) {
      closing = std::search(closing, end, searcher);
      if (closing == end) return part;  // cut short: no closing delimiter
      if (ends_delimiter(closing + delimiter.size())) break;
      ++closing;
    }
    size = static_cast<size_t>(closing - rest);
  }
  part.ok = true;
  part.extension = UploadExtension(disposition);
  part.data = rest;
  part.size = size;
  return part;
}

}  // namespace ZnLib
