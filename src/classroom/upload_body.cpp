#include "src/classroom/upload_body.h"

#include <algorithm>
#include <cctype>
#include <functional>

#include <event2/buffer.h>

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

namespace {

// The first part's head: what follows the first delimiter up to the part's
// empty line. `ok` false when the body (or the part of it given) holds no
// delimiter and whole head, or holds the closing delimiter first.
struct PartHead {
  bool ok = false;
  bool cut = false;  // not ok because the bytes ended first
  std::string disposition;
  size_t data = 0;  // where the part's data begins
};

PartHead ReadPartHead(const char* body, size_t length, const std::string& dashes) {
  PartHead head;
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
    if (!read_line(&line)) {
      head.cut = true;
      return head;
    }
    if (line.compare(0, dashes.size(), dashes) != 0) continue;
    const char* after = start + dashes.size();
    // The closing delimiter first: there is no part.
    if (end - after >= 2 && after[0] == '-' && after[1] == '-') return head;
    if (ends_delimiter(after)) break;
  }
  // The part's header lines up to the empty one; the disposition line names
  // the file. Students' clients send it first, others may not.
  std::string header;
  size_t headers = 0;
  do {
    if (!read_line(&header)) {
      head.cut = true;
      return head;
    }
    if (headers++ == 0 || header.find("filename=") != std::string::npos) {
      if (head.disposition.find("filename=") == std::string::npos) head.disposition = header;
    }
  } while (!header.empty());
  head.ok = true;
  head.data = pos;
  return head;
}

}  // namespace

UploadPart ParseUploadBody(const char* body, size_t length, const std::string& boundary) {
  UploadPart part;
  if (body == nullptr || boundary.empty()) return part;
  const std::string dashes = "--" + boundary;
  const PartHead head = ReadPartHead(body, length, dashes);
  if (!head.ok) return part;
  const char* const end = body + length;
  // What follows the boundary's text at `after` makes it a delimiter: CR LF
  // after any transport padding, or "--" (the closing one).
  auto ends_delimiter = [&](const char* after) {
    if (end - after >= 2 && after[0] == '-' && after[1] == '-') return true;
    while (after != end && (*after == ' ' || *after == '\t')) ++after;
    return end - after >= 2 && after[0] == '\r' && after[1] == '\n';
  };
  const char* rest = body + head.data;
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
  part.extension = UploadExtension(head.disposition);
  part.data = rest;
  part.size = size;
  return part;
}

UploadPartAt FindUploadPart(evbuffer* body, const std::string& boundary, size_t head_most) {
  UploadPartAt part;
  if (body == nullptr || boundary.empty()) return part;
  const size_t length = evbuffer_get_length(body);
  const std::string dashes = "--" + boundary;
  // The head is read from the body's start made whole; a head that runs
  // past it (a long preamble) is read from the whole body, as before.
  size_t prefix = std::min(length, head_most);
  PartHead head;
  for (;;) {
    const char* start = prefix ? reinterpret_cast<const char*>(
                                     evbuffer_pullup(body, static_cast<ev_ssize_t>(prefix)))
                               : nullptr;
    if (prefix && !start) return part;
    head = ReadPartHead(start ? start : "", prefix, dashes);
    if (head.ok || !head.cut || prefix == length) break;
    prefix = length;
  }
  if (!head.ok) return part;
  // The bytes `n` past `at` as far as `count` go, fewer where the body
  // ends. Positions move on from where they stand: set from the body's
  // start, each would walk the blocks before it, and a file of one false
  // delimiter after another would cost the loop thread the square of its
  // blocks.
  auto bytes_at = [&](const evbuffer_ptr& at, size_t n, size_t count) {
    std::string out;
    const size_t from = static_cast<size_t>(at.pos) + n;
    if (at.pos < 0 || from >= length) return out;
    evbuffer_ptr ptr = at;
    if (n && evbuffer_ptr_set(body, &ptr, n, EVBUFFER_PTR_ADD) != 0) return out;
    out.resize(std::min(count, length - from));
    const ev_ssize_t got = evbuffer_copyout_from(body, &ptr, &out[0], out.size());
    out.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return out;
  };
  // As ParseUploadBody's: CR LF after any transport padding, or "--".
  // Padding is read a little at a time: a file of false delimiters each
  // followed by a byte or two of it would otherwise copy a long piece for
  // every one.
  auto ends_delimiter = [&](evbuffer_ptr after) {
    for (size_t want = 16;; want = std::min<size_t>(2 * want, 4096)) {
      const std::string piece = bytes_at(after, 0, want);
      if (want == 16 && piece.compare(0, 2, "--") == 0) return true;
      const size_t blank = piece.find_first_not_of(" \t");
      if (blank == std::string::npos) {
        if (piece.size() < want || evbuffer_ptr_set(body, &after, piece.size(), EVBUFFER_PTR_ADD) != 0) {
          return false;
        }
        continue;
      }
      return bytes_at(after, blank, 2) == "\r\n";
    }
  };
  evbuffer_ptr data;
  if (evbuffer_ptr_set(body, &data, head.data, EVBUFFER_PTR_SET) != 0) return part;
  size_t size = 0;
  evbuffer_ptr after_dashes = data;
  const bool empty = bytes_at(data, 0, dashes.size()) == dashes &&
                     evbuffer_ptr_set(body, &after_dashes, dashes.size(), EVBUFFER_PTR_ADD) == 0 &&
                     ends_delimiter(after_dashes);
  if (!empty) {
    const std::string delimiter = "\r\n" + dashes;
    evbuffer_ptr from = data;
    for (;;) {
      const evbuffer_ptr found = evbuffer_search(body, delimiter.data(), delimiter.size(), &from);
      if (found.pos < 0) return part;  // cut short: no closing delimiter
      evbuffer_ptr after = found;
      if (evbuffer_ptr_set(body, &after, delimiter.size(), EVBUFFER_PTR_ADD) == 0 &&
          ends_delimiter(after)) {
        size = static_cast<size_t>(found.pos) - head.data;
        break;
      }
      from = found;
      if (evbuffer_ptr_set(body, &from, 1, EVBUFFER_PTR_ADD) != 0) return part;
    }
  }
  part.ok = true;
  part.extension = UploadExtension(head.disposition);
  part.offset = head.data;
  part.size = size;
  return part;
}

}  // namespace ZnLib
