#include "src/classroom/upload_body.h"

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <windows.h>

#include <event2/buffer.h>
#include <gtest/gtest.h>

#include "testing/input_search.h"

namespace ZnLib {
namespace {

TEST(UploadBodyTest, TheBoundaryComesFromAMultipartContentType) {
  struct Case {
    const char* type;
    const char* boundary;
  } cases[] = {
      {"multipart/form-data; boundary=XyZ", "XyZ"},
      {"Multipart/Form-Data;BOUNDARY=XyZ ; charset=utf-8", "XyZ"},
      {"multipart/form-data; charset=\"a;b\"; boundary=\"x;y z\"", "x;y z"},
      {"multipart/mixed; boundary=----studentclass0123", "----studentclass0123"},
      {"multipart/form-data", ""},
      {"multipart/form-data; boundary=", ""},
      {"multipart/form-data; boundary=\"\"", ""},
      {"multipart/form-data; boundary=\"open", ""},
      // A boundary written inside another parameter's quotes is that
      // parameter's text, not the boundary.
      {"multipart/form-data; name=\"a; boundary=evil; b\"; boundary=real", "real"},
      {"multipart/form-data; name=\"a;boundary=\\\"evil\\\";\"; boundary=real", "real"},
      {"multipart/form-data; name=\"a\\\"; boundary=evil;\"; boundary=\"re\\al\"", "real"},
      {"multipart/form-data; name=\"a; boundary=evil", ""},
      {"text/plain; boundary=XyZ", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(c.boundary, MultipartBoundary(c.type)) << c.type;
  EXPECT_EQ("", MultipartBoundary(nullptr));
  const std::string longest(70, 'b');
  EXPECT_EQ(longest, MultipartBoundary(("multipart/form-data; boundary=" + longest).c_str()));
  EXPECT_EQ("", MultipartBoundary(("multipart/form-data; boundary=" + longest + "b").c_str()));
}

// The part a body framed by `boundary` holds.
std::string Body(const std::string& boundary, const std::string& data,
                 const std::string& preamble = std::string()) {
  return preamble + "--" + boundary +
         "\r\nContent-Disposition: form-data; name=\"userfile\"; filename=\"a.mp3\"\r\n"
         "Content-Type: application/octet-stream\r\n\r\n" +
         data + "\r\n--" + boundary + "--\r\n";
}

// Whether `at` begins a delimiter of `boundary` in `body`: CR LF, the
// boundary's text, then "--" or CR LF after any padding.
bool DelimiterAt(const std::string& body, size_t at, const std::string& boundary) {
  const std::string start = "\r\n--" + boundary;
  if (body.compare(at, start.size(), start) != 0) return false;
  size_t after = at + start.size();
  if (body.compare(after, 2, "--") == 0) return true;
  while (after < body.size() && (body[after] == ' ' || body[after] == '\t')) ++after;
  return body.compare(after, 2, "\r\n") == 0;
}

// Changed bodies: the part found lies inside the body, ends at the first
// delimiter after its head, and its name gives a plain extension.
TEST(UploadBodySearchTest, ThePartFoundEndsAtItsFirstDelimiter) {
  const std::string boundary = "XyZ";
  const std::vector<std::string> seeds = {
      Body(boundary, "data"),
      Body(boundary, std::string("a\r\n--XyZx\0b\r\n--XyZ-c", 21)),
      Body(boundary, "", "preamble\r\n--Other\r\n"),
      Body(boundary, "one") + Body(boundary, "two"),
  };
  qvtest::InputSearch search("multipart upload bodies", 3000, "multipart-upload-bodies", 40261277);
  search.AddTokens(qvtest::search_tokens::HttpFraming());
  search.AddTokens(qvtest::search_tokens::Path());
  search.AddTokens({"\r\n--XyZ", "\r\n--XyZ--", "--XyZ\r\n", "Content-Disposition: form-data; name=\"file\"; filename=\"",
                    "filename=\"a.", "filename*=UTF-8''", ".mp3\"", "\r\n\r\n",
                    // Delimiters with transport padding, which a sender may add.
                    "\r\n--XyZ \r\n", "\r\n--XyZ\t \r\n", "\r\n--XyZ  --"});
  search.Run(seeds, [&](const std::string& body, std::string& why) {
    const UploadPart part = ParseUploadBody(body.data(), body.size(), boundary);
    // The same part is found in the body left in blocks as the HTTP layer
    // keeps it, cut anywhere, its head made whole from a short start or
    // from the whole body.
    {
      std::mt19937 cuts(static_cast<unsigned>(std::hash<std::string>()(body)));
      evbuffer* blocks = evbuffer_new();
      for (size_t at = 0; at < body.size();) {
        const size_t n = std::min<size_t>(body.size() - at, 1 + cuts() % 40);
        evbuffer_add_reference(blocks, body.data() + at, n, nullptr, nullptr);
        at += n;
      }
      const UploadPartAt found = FindUploadPart(blocks, boundary, 1 + cuts() % 64);
      evbuffer_free(blocks);
      const size_t offset = part.ok ? static_cast<size_t>(part.data - body.data()) : 0;
      if (found.ok != part.ok || (part.ok && (found.offset != offset || found.size != part.size ||
                                              found.extension != part.extension))) {
        why = "the part found in blocks differs from the part found in the whole body";
        return false;
      }
    }
    if (!part.ok) return true;
    if (part.data < body.data() || part.data + part.size > body.data() + body.size()) {
      why = "the part lies outside the body";
      return false;
    }
    const size_t from = static_cast<size_t>(part.data - body.data());
    const size_t end = from + part.size;
    // Ended by a delimiter (or, for an empty file, by the head's own blank
    // line and the boundary), and none before it.
    const bool ended = DelimiterAt(body, end, boundary) ||
                       (part.size == 0 && from >= 2 && DelimiterAt(body, from - 2, boundary));
    if (!ended) {
      why = "the part does not end at a delimiter";
      return false;
    }
    for (size_t at = from; at < end; ++at) {
      if (DelimiterAt(body, at, boundary)) {
        why = "the part runs past a delimiter";
        return false;
      }
    }
    for (char c : part.extension) {
      const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                         (c >= '0' && c <= '9') || c == '.';
      if (!plain || part.extension.back() == '.') {
        why = "the extension " + part.extension + " is not plain";
        return false;
      }
    }
    return true;
  });

  const std::vector<std::string> types = {"multipart/form-data; boundary=XyZ",
                                          "multipart/form-data; charset=x; boundary=\"X;y\""};
  qvtest::InputSearch typeSearch("multipart content types", 3000,
                                 "multipart-content-types", 41261280);
  typeSearch.AddTokens({"boundary=", "; boundary=\"", "\"", ";", ",", "\r\n", " ", "\\\"",
                        std::string(80, 'b')});
  typeSearch.Run(types, [](const std::string& type, std::string& why) {
    const std::string found = MultipartBoundary(type.c_str());
    if (found.size() > 70 || found.find_first_of("\r\n\"") != std::string::npos) {
      why = "the boundary " + found + " is none the rules allow";
      return false;
    }
    return true;
  });
}

// The CPU time this thread has used, in milliseconds.
uint64_t ThreadCpuMs() {
  FILETIME created, ended, kernel, user;
  if (!GetThreadTimes(GetCurrentThread(), &created, &ended, &kernel, &user)) return 0;
  const auto ms = [](const FILETIME& t) {
    return ((static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime) / 10000u;
  };
  return ms(kernel) + ms(user);
}

// The upload route runs on the server's one loop thread, so whatever a body
// costs to search, every classmate waits for. A file that is one false
// delimiter after another ("\r\n--XyZ" followed by anything but its end)
// must cost the search about the same in the 4 KiB blocks of the HTTP
// layer's own reads as in the 64 KiB blocks it reads ahead into: each false
// delimiter is looked at where the search stands, not found again from the
// body's start. (The body is made of references to one 64 KiB pattern: the
// 32-bit build under qemu-user is refused a single block of a few MiB.)
TEST(UploadBodyTest, FalseDelimitersCostTheSameInSmallBlocksAsInLarge) {
  const std::string boundary = "XyZ";
  const std::string head = Body(boundary, "").substr(0, Body(boundary, "").find("\r\n\r\n") + 4);
  const std::string tail = "\r\n--XyZ--\r\n";
  std::string pattern;
  while (pattern.size() < (64u << 10)) pattern += "\r\n--XyZx";
  const size_t kPatterns = 128;  // 8 MiB of file
  const auto search = [&](size_t block, uint64_t* ms) {
    evbuffer* blocks = evbuffer_new();
    evbuffer_add_reference(blocks, head.data(), head.size(), nullptr, nullptr);
    for (size_t i = 0; i < kPatterns; ++i) {
      for (size_t at = 0; at < pattern.size(); at += block) {
        evbuffer_add_reference(blocks, pattern.data() + at, std::min(block, pattern.size() - at),
                               nullptr, nullptr);
      }
    }
    evbuffer_add_reference(blocks, tail.data(), tail.size(), nullptr, nullptr);
    const uint64_t before = ThreadCpuMs();
    const UploadPartAt found = FindUploadPart(blocks, boundary);
    *ms = ThreadCpuMs() - before;
    evbuffer_free(blocks);
    return found;
  };
  uint64_t large_ms = 0;
  uint64_t small_ms = 0;
  const UploadPartAt in_large = search(64u << 10, &large_ms);
  const UploadPartAt in_small = search(4096, &small_ms);
  for (const UploadPartAt* found : {&in_large, &in_small}) {
    ASSERT_TRUE(found->ok);
    EXPECT_EQ(head.size(), found->offset);
    EXPECT_EQ(kPatterns * pattern.size(), found->size);
  }
  EXPECT_LE(small_ms, 3 * large_ms + 200)
      << "a body of false delimiters in 4 KiB blocks took " << small_ms << " ms of CPU to search, "
      << large_ms << " ms in 64 KiB blocks: each is found again from the body's start";
}

}  // namespace
}  // namespace ZnLib
