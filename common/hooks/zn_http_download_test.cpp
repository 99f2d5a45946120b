#include "common/hooks/zn_http_download.h"

#include <winsock2.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cwctype>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/foundation/zn_download_xml.h"
#include "common/foundation/zn_file.h"
#include "common/foundation/zn_internet_download.h"
#include "common/foundation/zn_md5_utils.h"
#include "common/hooks/internal/zn_free_space.h"
#include "common/hooks/internal/zn_reply_head.h"
#include "testing/input_search.h"
#include "testing/scoped_temp_dir.h"
#include "testing/starts_threads.h"
#include "testing/test_env.h"
#include "testing/wait_until.h"

namespace {

using ZnLib::ZNDownloadXml;
using ZnLib::ZNHttpDownload;
using ZnLib::ZNHttpDownloadCallback;

std::string Pattern(size_t size) {
  std::string out(size, '\0');
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>(i % 251);
  return out;
}

// The bytes' MD5 digest as a download list writes it.
std::wstring DigestOf(const std::string& bytes) {
  unsigned char digest[16];
  return ZnLib::ZNMD5Utils::GetMD5String(reinterpret_cast<const unsigned char*>(bytes.data()),
                                         static_cast<int>(bytes.size()), digest);
}

class Recorder : public ZNHttpDownloadCallback {
 public:
  void OnTotalSize(long long size) override {
    total = size;
    // The size is told once it is known, before the log is written; a stop
    // asked from the start could instead end the size query itself on a
    // loaded machine, leaving no log at all.
    if (stopOnceSized && size > 0) stop = true;
  }
  void OnProgress(long long bytes, bool increment) override {
    if (increment) {
      arrived += bytes;
      if (stopAfter > 0 && arrived >= stopAfter) stop = true;
    }
  }
  bool IsStopRequested() override { return stop; }
  void OnLogFile(const wchar_t* path) override { Keep(logPath, path); }
  void OnCacheFile(const wchar_t* path) override { Keep(cachePath, path); }
  void OnTargetFile(const wchar_t* path) override { Keep(targetPath, path); }
  void OnState(int state) override { lastState = state; }
  int GetSpeedLimit(int& kilobytes) override {
    kilobytes = limitKilobytes;
    return limitKilobytes > 0 ? 0 : 1;
  }

  std::atomic<long long> total{-1};
  std::atomic<long long> arrived{0};
  std::atomic<long long> stopAfter{0};
  std::atomic<bool> stop{false};
  std::atomic<bool> stopOnceSized{false};
  std::atomic<int> lastState{0};
  int limitKilobytes = 0;
  std::mutex mutex;
  std::wstring logPath, cachePath, targetPath;

 private:
  void Keep(std::wstring& field, const wchar_t* path) {
    std::lock_guard<std::mutex> lock(mutex);
    field = path;
  }
};

class ZNHttpDownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = qvtest::PeerPort("transfer_py");
    ASSERT_NE(0, port_) << "the transfer_py peer is not running";
  }
  std::wstring Url(const std::string& path) const {
    return L"http://127.0.0.1:" + std::to_wstring(port_) + std::wstring(path.begin(), path.end());
  }
  static std::string File(const std::string& kind, size_t size) {
    return "/" + kind + "/file/" + std::to_string(size);
  }
  ZNDownloadXml Record(const std::vector<std::string>& paths, bool realUrl = true) const {
    ZNDownloadXml record;
    record.m_downloadUrl = Url(paths[0]);
    for (size_t i = 1; i < paths.size(); ++i) record.m_spareUrls.push_back(Url(paths[i]));
    record.m_realUrl = realUrl;
    record.m_md5 = L"0123456789abcdef0123456789abcdef-tail";
    return record;
  }

  int port_ = 0;
  qvtest::ScopedTempDir dir_;
};

TEST(ZNHttpDownloadRequestTest, ParsesAddressesAndWritesTheRequestText) {
  struct Case {
    const wchar_t* url;
    bool valid;
    const wchar_t* host;
    unsigned short port;
    const wchar_t* path;
  };
  const std::wstring longHost = L"http://" + std::wstring(1024, L'h') + L"/a";
  const std::wstring longPath = L"http://h/" + std::wstring(1023, L'p');
  const Case cases[] = {
      {L"http://h:8080/a/b?x=1", true, L"h", 8080, L"/a/b?x=1"},
      {L"http://h/a", true, L"h", 80, L"/a"},
      {L"h.example/x:y", true, L"h.example", 80, L"/x:y"},
      {L"http://h", false, L"", 0, L""},
      {L"http://h:80x/a", false, L"", 0, L""},
      {L"http://h:70000/a", false, L"", 0, L""},
      {L"http://h/a\r\nX-Injected: 1", false, L"", 0, L""},
      {longHost.c_str(), false, L"", 0, L""},
      {longPath.c_str(), false, L"", 0, L""},
  };
  for (const Case& c : cases) {
    std::wstring host, path;
    unsigned short port = 0;
    ASSERT_EQ(c.valid, ZNHttpDownload::ParseUrl(c.url, host, port, path)) << c.url;
    if (c.valid) {
      EXPECT_EQ(c.host, host);
      EXPECT_EQ(c.port, port);
      EXPECT_EQ(c.path, path);
    }
  }
  std::string request;
  ASSERT_TRUE(ZNHttpDownload::SetRequest(L"h", 8080, L"/a", true, 5, 9, request));
  EXPECT_EQ(
      "GET /a HTTP/1.1\r\nHost: h:8080\r\nAccept: */*\r\nPragma: no-cache\r\n"
      "Cache-Control: no-cache\r\n"
      "User-Agent:  Mozilla/4.0 (compatible; MSIE 8.0; Windows NT 5.1; tarin1.0)\r\n"
      "Referer: http://h\r\nConnection: Keep-Alive\r\nRange: bytes=5-9\r\n\r\n",
      request);
  ASSERT_TRUE(ZNHttpDownload::SetRequest(L"h", 80, L"/a", false, 0, 0, request));
  EXPECT_NE(std::string::npos, request.find("Host: h\r\n"));
  EXPECT_EQ(std::string::npos, request.find("Range"));
  EXPECT_FALSE(ZNHttpDownload::SetRequest(L"h", 80, L"/" + std::wstring(4096, L'p'), true, 0,
                                          0, request))
      << "a request over 4096 bytes";
}

// A reply's body is written as file data only when nothing in its head
// frames, places or encodes it: a repeated framing or range field is refused
// whichever copy a reader would believe, and so is any content coding but
// identity.
TEST(ZNHttpDownloadReplyTest, OnlyABodySentAsItIsIsFileData) {
  struct Case {
    const char* fields;
    bool plain;
  } cases[] = {
      {"", true},
      {"Transfer-Encoding: identity\r\n", true},
      {"Content-Length: 10\r\n", true},
      {"Content-Encoding: identity\r\n", true},
      {"Transfer-Encoding: chunked\r\n", false},
      {"Transfer-Encoding: identity\r\nTransfer-Encoding: chunked\r\n", false},
      {"Transfer-Encoding: identity\r\ntransfer-encoding: identity\r\n", false},
      {"Content-Length: 10\r\nContent-Length: 10\r\n", false},
      {"Content-Length: 10\r\nCONTENT-LENGTH: 20\r\n", false},
      {"Content-Encoding: gzip\r\n", false},
      {"Content-Encoding: identity\r\nContent-Encoding: deflate\r\n", false},
      {"Content-Range: bytes 4096-4195/300000\r\n", true},
      {"Content-Range: bytes 4096-4195/300000\r\nContent-Range: bytes 0-99/300000\r\n", false},
  };
  for (const Case& c : cases) {
    ZnLib::internal::ReplyHead head;
    ASSERT_TRUE(ZnLib::internal::ParseReplyHead(
        std::string("HTTP/1.1 206 Partial Content\r\n") + c.fields + "\r\nbody", head))
        << c.fields;
    EXPECT_EQ(c.plain, ZnLib::internal::PlainBody(head)) << c.fields;
  }
}

// A block's bytes come only from a 206 answer for exactly the range asked
// for: its start, its end and the file's size, and a length that agrees.
// A shorter range or length would make the bytes after it on the connection
// (another reply, anything) the rest of the block.
TEST(ZNHttpDownloadReplyTest, OnlyAnAnswerForExactlyTheRangeAskedForIsTaken) {
  struct Case {
    const char* head;
    bool taken;
  } cases[] = {
      {"206 Partial Content\r\nContent-Range: bytes 100-199/1000", true},
      {"206 Partial Content\r\nContent-Range: Bytes 100 - 199 / 1000", true},
      {"206 Partial Content\r\nContent-Range: bytes 100-199/1000\r\nContent-Length: 100", true},
      {"206 Partial Content\r\nContent-Range: bytes 100-149/1000", false},
      {"206 Partial Content\r\nContent-Range: bytes 100-299/1000", false},
      {"206 Partial Content\r\nContent-Range: bytes 100-/1000", false},
      {"206 Partial Content\r\nContent-Range: bytes 100-199x/1000", false},
      {"206 Partial Content\r\nContent-Range: bytes 100-18446744073709551715/1000", false},
      {"206 Partial Content\r\nContent-Range: bytes 99-199/1000", false},
      {"206 Partial Content\r\nContent-Range: bytes 100-199/2000", false},
      {"206 Partial Content\r\nContent-Range: bytes 100-199/*", false},
      {"206 Partial Content\r\nContent-Range: bytes 100-199/1000\r\nContent-Length: 50", false},
      {"206 Partial Content\r\nContent-Range: bytes 100-199/1000\r\nContent-Length: 101", false},
      {"206 Partial Content\r\nContent-Range: bytes 100-199/1000\r\nContent-Length: -100", false},
      {"206 Partial Content\r\nContent-Length: 100", false},
      {"200 OK\r\nContent-Range: bytes 100-199/1000\r\nContent-Length: 100", false},
  };
  for (const Case& c : cases) {
    ZnLib::internal::ReplyHead head;
    ASSERT_TRUE(ZnLib::internal::ParseReplyHead(
        std::string("HTTP/1.1 ") + c.head + "\r\n\r\nbody", head))
        << c.head;
    EXPECT_EQ(c.taken, ZnLib::internal::ExactlyTheRange(head, 100, 199, 1000)) << c.head;
  }
}

// A head is read only when every reader splits it into the same fields: a
// bare LF or CR, or a folded line, would let one reader see a framing field
// that another reads as part of the field above (or not at all).
TEST(ZNHttpDownloadReplyTest, AHeadOtherReadersCouldSplitOtherwiseIsRefused) {
  struct Case {
    const char* head;
    bool read;
  } cases[] = {
      {"HTTP/1.1 206 Partial Content\r\nContent-Length: 4\r\nX-A: b\r\n\r\nbody", true},
      {"HTTP/1.1 206 Partial Content\r\n\r\nbody\nwith\rbare\n\nends", true},
      {"HTTP/1.1 206 Partial Content\r\nX-A: b\nTransfer-Encoding: chunked\r\n\r\n", false},
      {"HTTP/1.1 206 Partial Content\r\nTransfer-Encoding: identity\r\n"
       "X-A: b\nTransfer-Encoding: chunked\r\n\r\n", false},
      {"HTTP/1.1 206 Partial Content\nTransfer-Encoding: chunked\r\n\r\n", false},
      {"HTTP/1.1 206 Partial Content\r\nX-A: b\rContent-Length: 9\r\n\r\n", false},
      {"HTTP/1.1 206 Partial Content\r\nX-A: b\r\r\n\r\n", false},
      {"HTTP/1.1 206 Partial Content\r\nTransfer-Encoding: identity\r\n chunked\r\n\r\n",
       false},
      {"HTTP/1.1 206 Partial Content\r\nX-A: b\r\n\tTransfer-Encoding: chunked\r\n\r\n",
       false},
      {"HTTP/1.1 206 Partial Content\r\nX-A: b\r\n Content-Length: 9\r\n"
       "Content-Length: 4\r\n\r\n", false},
      {"HTTP/1.1 206 Partial Content\r\nno field here\r\n\r\n", false},
      {"HTTP/1.1 206 Partial Content\r\n: empty name\r\n\r\n", false},
  };
  for (const Case& c : cases) {
    ZnLib::internal::ReplyHead head;
    EXPECT_EQ(c.read, ZnLib::internal::ParseReplyHead(c.head, head))
        << qvtest::InputSearch::Printable(c.head);
  }
}

// A status line is "HTTP/1.x", a space and exactly three digits, then a
// space and the reason or nothing: a sign, more spaces or more digits make
// no status (a number that overflowed was undefined as well).
TEST(ZNHttpDownloadReplyTest, AStatusIsThreeDigitsAfterHttp1) {
  const struct {
    const char* line;
    int status;  // 0: the head is refused
  } cases[] = {
      {"HTTP/1.1 206 Partial Content", 206},
      {"HTTP/1.0 200 OK", 200},
      {"HTTP/1.1 302 Found", 302},
      {"HTTP/1.1 200", 200},
      {"HTTP/1.1 200 ", 200},
      {"HTTP/1.1 404 Not  Found ", 404},
      {"HTTP/1.1 +206 Partial Content", 0},
      {"HTTP/1.1 -206 Partial Content", 0},
      {"HTTP/1.1  206 Partial Content", 0},
      {"HTTP/1.1 \t206 Partial Content", 0},
      {"HTTP/1.1 2060 Partial Content", 0},
      {"HTTP/1.1 20 OK", 0},
      {"HTTP/1.1 206OK", 0},
      {"HTTP/1.1 099 Low", 0},
      {"HTTP/1.1 4294967502 Partial Content", 0},
      {"HTTP/1.1 99999999999999999999 Partial Content", 0},
      {"HTTP/ 1.1 206 Partial Content", 0},
      {"HTTP/+1.1 206 Partial Content", 0},
      {"HTTP/1.-1 206 Partial Content", 0},
      {"HTTP/01.1 206 Partial Content", 0},
      {"HTTP/1.10 206 Partial Content", 0},
      {"HTTP/2.0 200 OK", 0},
      {"http/1.1 200 OK", 0},
      {"HTTP/1.1", 0},
      {"", 0},
  };
  for (const auto& c : cases) {
    ZnLib::internal::ReplyHead head;
    const std::string text = std::string(c.line) + "\r\nContent-Length: 4\r\n\r\nbody";
    EXPECT_EQ(c.status != 0, ZnLib::internal::ParseReplyHead(text, head)) << c.line;
    if (c.status != 0) {
      EXPECT_EQ(c.status, head.status) << c.line;
    }
  }
}

// A field name holds token characters only (a space or a tab before the
// colon aside): a reader that takes a NUL for a space, as the rules let it,
// or trims every kind of white space, reads "Transfer-Encoding\0: chunked" as
// the framing field that a name kept whole would hide from the checks.
TEST(ZNHttpDownloadReplyTest, AFieldNameOfOtherThanTokenCharactersIsRefused) {
  const struct {
    std::string field;
    bool read;
  } cases[] = {
      {std::string("Transfer-Encoding\0: chunked", 27), false},
      {std::string("Content-Length\0: 9", 18), false},
      {"Transfer-Encoding\v: chunked", false},
      {"Transfer-Encoding\f: chunked", false},
      {"Transfer Encoding: chunked", false},
      {"Transfer-Encoding\x85: chunked", false},
      {"Content\xA0Length: 9", false},
      {"X-(A): b", false},
      {"Transfer-Encoding : identity", true},
      {"Transfer-Encoding\t: identity", true},
      {"X-Served_By.1~!#$%&'*+^`|: b", true},
  };
  for (const auto& c : cases) {
    ZnLib::internal::ReplyHead head;
    const std::string text = "HTTP/1.1 206 Partial Content\r\n" + c.field + "\r\n\r\nbody";
    EXPECT_EQ(c.read, ZnLib::internal::ParseReplyHead(text, head))
        << qvtest::InputSearch::Printable(text);
  }
}

namespace {

// White space at either end dropped, as a lenient reader drops it.
std::string LenientTrim(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return std::string();
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

std::string LenientLower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// How a lenient reader on the path (a proxy, a cache) reads the same head:
// LF or CR alone ends a line as well, and a line starting with a space or a
// tab continues the field above.
std::vector<std::pair<std::string, std::string>> LenientFields(const std::string& data) {
  std::vector<std::string> lines;
  std::string line;
  for (size_t i = 0; i < data.size(); ++i) {
    const char c = data[i];
    if (c != '\r' && c != '\n') {
      line += c;
      continue;
    }
    if (c == '\r' && i + 1 < data.size() && data[i + 1] == '\n') ++i;
    if (line.empty()) break;
    lines.push_back(line);
    line.clear();
  }
  std::vector<std::pair<std::string, std::string>> fields;
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string& text = lines[i];
    if ((text[0] == ' ' || text[0] == '\t') && !fields.empty()) {
      fields.back().second =
          LenientTrim(fields.back().second + " " + LenientTrim(text));
      continue;
    }
    const size_t colon = text.find(':');
    if (colon == std::string::npos) continue;
    fields.emplace_back(LenientLower(LenientTrim(text.substr(0, colon))),
                        LenientTrim(text.substr(colon + 1)));
  }
  return fields;
}

}  // namespace

// The downloader's own fields besides the framing ones every HTTP reader shares.
std::vector<std::string> ReplyHeadTokens() {
  std::vector<std::string> tokens = qvtest::search_tokens::HttpFraming();
  for (const char* token : {"\r\nContent-Range: bytes 4096-4195/300000", "\r\nLocation: /m1/file/300000",
                            "HTTP/1.1 ", "206 ", "Transfer-Encoding", "Content-Length"}) {
    tokens.push_back(token);
  }
  return tokens;
}

// Changed reply heads: each is read in time and memory; the status read is
// the three digits the head's first line holds; and no head the downloader
// takes for a plain body carries, in its own text read by a lenient reader,
// a framing or encoding field other than identity, or a length or transfer
// coding twice.
TEST(ZNHttpDownloadReplyTest, ChangedHeadsNeverPassForOtherBytes) {
  const std::vector<std::string> seeds = {
      "HTTP/1.1 206 Partial Content\r\nContent-Length: 100\r\n"
      "Content-Range: bytes 4096-4195/300000\r\n\r\nbody",
      "HTTP/1.1 200 OK\r\nContent-Length: 300000\r\nAccept-Ranges: bytes\r\n\r\n",
      "HTTP/1.1 206 Partial Content\r\nTransfer-Encoding: chunked\r\n"
      "Content-Range: bytes 4096-4195/300000\r\n\r\n64\r\n",
      "HTTP/1.0 302 Found\r\nLocation: /m1/file/300000\r\nContent-Length: 0\r\n\r\n",
      "HTTP/1.1 206 Partial Content\r\nContent-Encoding: identity\r\n"
      "Content-Range: bytes 4096-4195/300000\r\n\r\n",
      "HTTP/1.1 206 Partial Content\r\nTransfer-Encoding: identity\r\n"
      "Content-Range: bytes 4096-4195/300000\r\nContent-Length: 100\r\n\r\n",
  };
  qvtest::InputSearch search("downloader reply heads", 3000, "downloader-reply-heads", 25261232);
  search.AddTokens(ReplyHeadTokens());
  search.Run(seeds, [](const std::string& text, std::string& why) {
    ZnLib::internal::ReplyHead head;
    if (!ZnLib::internal::ParseReplyHead(text, head)) return true;
    // The status line's own digits.
    const size_t lineEnd = text.find_first_of("\r\n");
    const std::string line = text.substr(0, lineEnd);
    // HTTP/1.<digit>: a minor version this reader does not know is still 1.x.
    const bool statusLine = line.size() >= 12 && line.compare(0, 7, "HTTP/1.") == 0 &&
                            std::isdigit(static_cast<unsigned char>(line[7])) && line[8] == ' ' &&
                            std::isdigit(static_cast<unsigned char>(line[9])) &&
                            std::isdigit(static_cast<unsigned char>(line[10])) &&
                            std::isdigit(static_cast<unsigned char>(line[11])) &&
                            (line.size() == 12 || line[12] == ' ');
    if (!statusLine || head.status != std::atoi(line.substr(9, 3).c_str())) {
      why = "a status of " + std::to_string(head.status) + " read from the line \"" +
            qvtest::InputSearch::Printable(line) + "\"";
      return false;
    }
    if (!ZnLib::internal::PlainBody(head)) return true;
    std::map<std::string, int> seen;
    for (const auto& field : LenientFields(text)) {
      std::string name;
      for (char c : field.first) name += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value;
      for (char c : field.second) value += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      const bool framing = name == "transfer-encoding" || name == "content-encoding";
      if (framing && value != "identity") {
        why = "a body framed or encoded as \"" + qvtest::InputSearch::Printable(value) + "\" passed as plain";
        return false;
      }
      if ((name == "transfer-encoding" || name == "content-length") && ++seen[name] > 1) {
        why = "a repeated framing field " + name + " passed as plain";
        return false;
      }
    }
    // The range and size fields are read too, for a crash or a hang.
    ZnLib::internal::RangeStartsAt(head.Find("content-range"), 4096, 300000);
    ZnLib::internal::WholeFileOf(head, 300000);
    return true;
  });
}


// Changed heads with their line ends and folds changed as well (bare LF and
// CR, folded lines, a framing field hidden behind either): a head the
// downloader reads is read into the same fields by a lenient reader.
TEST(ZNHttpDownloadReplyTest, ChangedLineEndsNeverReadTwoWays) {
  const std::vector<std::string> seeds = {
      "HTTP/1.1 206 Partial Content\r\nContent-Length: 100\r\n"
      "Content-Range: bytes 4096-4195/300000\r\nX-Served-By: a\r\n\r\nbody",
      "HTTP/1.1 200 OK\r\nContent-Length: 300000\r\nTransfer-Encoding: identity\r\n\r\n",
  };
  qvtest::InputSearch search("downloader reply head lines", 3000,
                             "downloader-reply-head-lines", 26261235);
  search.AddTokens(ReplyHeadTokens());
  search.Run(seeds, [](const std::string& input, std::string& why) {
    // The line changes follow from the input, so its seed runs it again.
    std::uint64_t hash = 1469598103934665603ull;
    for (char c : input) hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    std::mt19937_64 random(hash);
    std::string text = input;
    const unsigned changes = 1 + static_cast<unsigned>(random() % 3);
    for (unsigned n = 0; n < changes; ++n) {
      std::vector<size_t> ends;
      for (size_t at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at + 2)) {
        ends.push_back(at);
      }
      if (ends.empty()) break;
      const size_t at = ends[random() % ends.size()];
      static const char* const kHidden[] = {"\nTransfer-Encoding: chunked",
                                            "\rTransfer-Encoding: chunked",
                                            "\r\n Transfer-Encoding: chunked",
                                            "\r\n\tContent-Length: 1", "\nContent-Length: 1",
                                            "\r\n chunked"};
      switch (random() % 4) {
        case 0: text.replace(at, 2, "\n"); break;
        case 1: text.replace(at, 2, "\r"); break;
        case 2: text.insert(at + 2, random() % 2 ? " " : "\t"); break;
        case 3: text.insert(at, kHidden[random() % (sizeof(kHidden) / sizeof(kHidden[0]))]); break;
      }
    }
    ZnLib::internal::ReplyHead head;
    if (!ZnLib::internal::ParseReplyHead(text, head)) return true;
    if (head.headers != LenientFields(text)) {
      why = "a lenient reader splits the head into other fields: " +
            qvtest::InputSearch::Printable(text);
      return false;
    }
    return true;
  });
}

QV_STARTS_THREADS("ZNHttpDownloadTest.*",
                  "the downloader receives each block on a thread of its own");
TEST_F(ZNHttpDownloadTest, DownloadsFromTwoMirrorsStopsAndContinues) {
  const size_t size = 64 * 1024 * 1024;
  const std::wstring target = dir_.Join(L"sub\\big.bin");
  ZNDownloadXml record = Record({File("m1", size), File("m2", size)});
  record.m_fileSize = std::to_wstring(size);

  Recorder stopped;
  stopped.stopAfter = 20 * 1024 * 1024;
  ZNHttpDownload first;
  first.SetThreadNums(4);
  EXPECT_EQ(ZNHttpDownload::kStopped, first.Start(record, target, &stopped));
  EXPECT_EQ(target + L".znl", stopped.logPath);
  EXPECT_EQ(target + L".znt", stopped.cachePath);
  EXPECT_EQ(target, stopped.targetPath);
  EXPECT_EQ(static_cast<long long>(size), stopped.total.load());
  EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(target.c_str()));

  // The log never claims bytes that are not in the data file.
  ZNHttpDownload reader;
  ASSERT_TRUE(reader.ParseLogFile(target + L".znl"));
  EXPECT_EQ(L"0123456789abcdef0123456789abcdef", reader.GetMD5());
  const std::string partial = qvtest::ReadFileBytes(target + L".znt");
  ASSERT_EQ(size, partial.size());
  const std::string expected = Pattern(size);
  for (const auto& block : reader.BlocksForTesting()) {
    EXPECT_EQ(0, partial.compare(block.start, block.position - block.start, expected,
                                 block.start, block.position - block.start));
  }
  EXPECT_GT(reader.GetCompletedSize(), 0u);

  Recorder resumed;
  ZNHttpDownload second;
  EXPECT_EQ(0, second.Continue(record, target + L".znl", &resumed));
  EXPECT_LT(resumed.arrived.load(), static_cast<long long>(size)) << "resumed, not restarted";
  EXPECT_TRUE(qvtest::ReadFileBytes(target) == expected);
  EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesW((target + L".znl").c_str()));
  EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesW((target + L".znt").c_str()));
}

TEST_F(ZNHttpDownloadTest, FaultyServersNeverGiveAWrongFile) {
  const size_t size = 300000;
  const std::string expected = Pattern(size);
  struct Case {
    const char* name;
    std::vector<std::string> paths;
    bool realUrl;
    std::wstring fileSize;
    long result;
  };
  const Case cases[] = {
      {"ranges", {File("m1", size)}, true, L"", 0},
      {"headers split across writes", {File("split", size)}, true, L"", 0},
      {"Range ignored, no other mirror", {File("ignore-range", size)}, true, L"",
       ZNHttpDownload::kNoServer},
      {"Range ignored, a good mirror beside", {File("ignore-range", size), File("m1", size)},
       true, L"", 0},
      {"wrong Content-Range", {File("wrong-range", size)}, true, L"", ZNHttpDownload::kNoServer},
      {"wrong Content-Range, a good mirror beside", {File("wrong-range", size), File("m2", size)},
       true, L"", 0},
      {"cut mid-block", {File("cut", size)}, true, L"", ZNHttpDownload::kNoServer},
      {"chunked blocks", {File("chunked", size)}, true, L"", ZNHttpDownload::kNoServer},
      {"chunked blocks, a good mirror beside", {File("chunked", size), File("m1", size)}, true,
       L"", 0},
      {"chunked after identity", {File("chunked-after-identity", size)}, true, L"",
       ZNHttpDownload::kNoServer},
      {"a Content-Range total above the size", {File("understated", size)}, true, L"",
       ZNHttpDownload::kNoServer},
      {"a Content-Range total above the size, a good mirror beside",
       {File("understated", size), File("m2", size)}, true, L"", 0},
      {"a Content-Range shorter than the range asked for, other bytes after it",
       {File("short-range", size)}, true, L"", ZNHttpDownload::kNoServer},
      {"a Content-Length shorter than the range, other bytes after it",
       {File("short-length", size)}, true, L"", ZNHttpDownload::kNoServer},
      {"a Content-Length shorter than the range, a good mirror beside",
       {File("short-length", size), File("m2", size)}, true, L"", 0},
      {"interim replies before every reply", {File("interim", size)}, true, L"", 0},
      {"a hundred interim replies", {File("interim-flood", size)}, true, L"",
       ZNHttpDownload::kNoServer},
      {"redirect chain", {"/redirect/" + std::to_string(size) + "/3"}, false, L"", 0},
      {"redirect loop", {"/loop"}, false, L"", ZNHttpDownload::kNoServer},
      {"404", {"/missing"}, true, L"", ZNHttpDownload::kNoServer},
      {"size differs from the record", {File("m1", size)}, true, L"12345",
       ZNHttpDownload::kSizeMismatch},
  };
  for (const Case& c : cases) {
    const std::wstring target = dir_.Join(std::wstring(L"f") + std::to_wstring(&c - cases));
    ZNDownloadXml record = Record(c.paths, c.realUrl);
    record.m_fileSize = c.fileSize;
    Recorder recorder;
    ZNHttpDownload download;
    download.SetThreadNums(3);
    EXPECT_EQ(c.result, download.Start(record, target, &recorder)) << c.name;
    if (c.result == 0) {
      EXPECT_TRUE(qvtest::ReadFileBytes(target) == expected) << c.name;
    } else {
      EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(target.c_str())) << c.name;
    }
  }
  ZNDownloadXml bad = Record({File("m1", size)});
  bad.m_spareUrls.push_back(L"http://no-path");
  Recorder recorder;
  ZNHttpDownload download;
  EXPECT_EQ(ZNHttpDownload::kBadAddress, download.Start(bad, dir_.Join(L"bad"), &recorder));
  EXPECT_EQ(E_INVALIDARG,
            download.Start(Record({File("m1", size)}), dir_.Join(std::wstring(300, L'x')),
                           &recorder));
}

// A download list read from its text: its main address answers 404, so the
// file comes from the spare address the list names beside it.
TEST_F(ZNHttpDownloadTest, AListedFileWhoseMainAddressFailsComesFromItsSpare) {
  const size_t size = 300000;
  const std::string expected = Pattern(size);
  const std::wstring spare = Url(File("m1", size));
  const std::wstring list = L"<FILE><DownloadUrl>" + Url("/missing") +
                            L"</DownloadUrl><SpareUrl>" + spare + L"</SpareUrl><Md5>" +
                            DigestOf(expected) + L"</Md5><realUrl>1</realUrl></FILE>";
  ZNDownloadXml record;
  ASSERT_TRUE(ZnLib::ZNInternetDownload::ParseDownloadXML(
      std::string(list.begin(), list.end()).c_str(), record));
  EXPECT_EQ(spare, record.m_spareUrl);
  const std::wstring target = dir_.Join(L"listed.bin");
  Recorder recorder;
  ZNHttpDownload download;
  download.SetThreadNums(3);
  EXPECT_EQ(0, download.Start(record, target, &recorder));
  EXPECT_TRUE(qvtest::ReadFileBytes(target) == expected);
}

// The files in a folder with their sizes, read without reading their bytes.
std::vector<std::pair<std::wstring, unsigned long long>> FileSizes(const std::wstring& folder) {
  std::vector<std::pair<std::wstring, unsigned long long>> sizes;
  WIN32_FIND_DATAW found;
  const HANDLE find = FindFirstFileW((folder + L"\\*").c_str(), &found);
  if (find == INVALID_HANDLE_VALUE) return sizes;
  do {
    if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
    sizes.emplace_back(found.cFileName,
                       (static_cast<unsigned long long>(found.nFileSizeHigh) << 32) |
                           found.nFileSizeLow);
  } while (FindNextFileW(find, &found));
  FindClose(find);
  return sizes;
}

// A free space the test sets, for sizes within a few MiB of it: the disk is
// shared with tests that write and free hundreds of MiB meanwhile. The
// folder each reading was asked for is kept.
std::atomic<std::uint64_t> g_set_free{0};
std::mutex g_asked_mutex;
std::vector<std::wstring> g_asked;

bool SetFree(const std::wstring& folder, std::uint64_t& free) {
  std::lock_guard<std::mutex> lock(g_asked_mutex);
  g_asked.push_back(folder);
  free = g_set_free.load();
  return true;
}

class ScopedFreeSpace {
 public:
  explicit ScopedFreeSpace(std::uint64_t free) {
    g_set_free = free;
    std::lock_guard<std::mutex> lock(g_asked_mutex);
    g_asked.clear();
    ZnLib::internal::SetFreeSpaceQueryForTesting(&SetFree);
  }
  ~ScopedFreeSpace() { ZnLib::internal::SetFreeSpaceQueryForTesting(nullptr); }
  std::vector<std::wstring> Asked() const {
    std::lock_guard<std::mutex> lock(g_asked_mutex);
    return g_asked;
  }
  ScopedFreeSpace(const ScopedFreeSpace&) = delete;
  ScopedFreeSpace& operator=(const ScopedFreeSpace&) = delete;
};

// A reply head may name any size, and the record often names none: a size
// the disk does not hold beside its last 64 MiB is refused before anything
// is sized by it, and leaves no file behind (a data file sized by it would
// be kept for a resume). Sizes far beyond the disk are told from what it
// has free now, which no other writer moves by a GiB; sizes at the margin
// are told from a free space the test sets.
TEST_F(ZNHttpDownloadTest, ASizeTheDiskDoesNotHoldIsRefusedBeforeAnythingIsSized) {
  ULARGE_INTEGER available = {};
  ASSERT_TRUE(GetDiskFreeSpaceExW(dir_.Path().c_str(), &available, nullptr, nullptr));
  const std::uint64_t disk = available.QuadPart;
  const std::uint64_t margin = 64ull * 1024 * 1024;
  // Room for exactly the 300000 bytes downloaded at the end.
  const size_t fits = 300000;
  const std::uint64_t set = margin + fits;
  struct Case {
    const char* name;
    std::uint64_t size;
    bool recordNamesIt;
    bool setFree;
  };
  const Case cases[] = {
      {"the disk's free space and a GiB more", disk + (1ull << 30), false, false},
      {"2^62 bytes", 1ull << 62, false, false},
      {"the largest size a reply can state", 9999999999999999999ull, false, false},
      {"the free space less half the margin", set - margin / 2, false, true},
      {"the free space, named by the record too", set + 1, true, true},
      {"a byte more than the margin leaves", fits + 1, false, true},
  };
  for (const Case& c : cases) {
    const std::wstring folder = dir_.Join(L"huge" + std::to_wstring(&c - cases));
    const std::wstring target = folder + L"\\file.bin";
    ZNDownloadXml record = Record({"/brief/file/" + std::to_string(c.size)});
    if (c.recordNamesIt) record.m_fileSize = std::to_wstring(c.size);
    Recorder recorder;
    ZNHttpDownload download;
    download.SetThreadNums(4);
    std::unique_ptr<ScopedFreeSpace> free;
    if (c.setFree) free.reset(new ScopedFreeSpace(set));
    EXPECT_EQ(static_cast<long>(ERROR_DISK_FULL), download.Start(record, target, &recorder))
        << c.name;
    EXPECT_EQ(static_cast<long long>(c.size), recorder.total.load()) << c.name;
    if (free) {
      const std::vector<std::wstring> asked = free->Asked();
      EXPECT_TRUE(asked.size() == 1 && (asked[0] == folder || asked[0] == folder + L"\\"))
          << c.name << ": the free space was not asked once, for the target's folder";
    }
    for (const auto& file : FileSizes(folder)) {
      ADD_FAILURE() << c.name << ": " << std::string(file.first.begin(), file.first.end())
                    << " of " << file.second << " bytes left behind";
    }
  }
  // A size that leaves exactly the margin is downloaded as ever.
  ScopedFreeSpace free(set);
  ZNDownloadXml record = Record({File("m1", fits)});
  Recorder recorder;
  ZNHttpDownload download;
  const std::wstring target = dir_.Join(L"fits.bin");
  ASSERT_EQ(0, download.Start(record, target, &recorder));
  EXPECT_TRUE(qvtest::ReadFileBytes(target) == Pattern(fits));
}

// The room is told for the folder the data file goes to, wherever the target
// is given from: a bare name lies in the current folder, which may be a
// volume mounted inside the drive (here the machine's memory file system
// under Wine's root drive) with less room than the drive's root. A size the
// root holds but the folder does not is refused there.
TEST_F(ZNHttpDownloadTest, TheRoomIsToldForTheFolderTheDataFileGoesTo) {
  const std::wstring mounted = L"Z:\\dev\\shm";
  const std::wstring folder = mounted + L"\\qv-room-" + std::to_wstring(GetCurrentProcessId());
  if (!CreateDirectoryW(folder.c_str(), nullptr)) {
    GTEST_SKIP() << "no memory file system under Wine's root drive to put a folder in";
  }
  wchar_t before[MAX_PATH] = {};
  ASSERT_NE(0u, GetCurrentDirectoryW(MAX_PATH, before));
  ASSERT_TRUE(SetCurrentDirectoryW(folder.c_str()));
  ULARGE_INTEGER here = {};
  ULARGE_INTEGER root = {};
  const bool told = GetDiskFreeSpaceExW((folder + L"\\").c_str(), &here, nullptr, nullptr) &&
                    GetDiskFreeSpaceExW(L"Z:\\", &root, nullptr, nullptr);
  const std::uint64_t margin = 64ull * 1024 * 1024;
  long result = 0;
  if (told && root.QuadPart > here.QuadPart + 4 * margin) {
    // Beyond the folder's room, well within the root's.
    const std::uint64_t size = here.QuadPart + (root.QuadPart - here.QuadPart) / 2;
    Recorder recorder;
    ZNHttpDownload download;
    download.SetThreadNums(4);
    result =
        download.Start(Record({"/brief/file/" + std::to_string(size)}), L"file.bin", &recorder);
  }
  SetCurrentDirectoryW(before);
  const auto left = FileSizes(folder);
  for (const auto& file : left) DeleteFileW((folder + L"\\" + file.first).c_str());
  RemoveDirectoryW(folder.c_str());
  ASSERT_TRUE(told);
  if (root.QuadPart <= here.QuadPart + 4 * margin) {
    GTEST_SKIP() << "the memory file system has as much room as the root drive";
  }
  EXPECT_EQ(static_cast<long>(ERROR_DISK_FULL), result);
  for (const auto& file : left) {
    ADD_FAILURE() << std::string(file.first.begin(), file.first.end()) << " of " << file.second
                  << " bytes left behind";
  }
}

TEST_F(ZNHttpDownloadTest, AStopEndsTransfersBlockedInAReceive) {
  Recorder recorder;
  ZNHttpDownload download;
  download.SetThreadNums(4);
  std::atomic<bool> done{false};
  long result = 0;
  std::thread runner([&] {
    result = download.Start(Record({File("stall", 100000)}), dir_.Join(L"stall.bin"), &recorder);
    done = true;
  });
  // Receiving is reported once the blocks are connected and wait for data;
  // a loaded machine took more than a second to get there.
  EXPECT_TRUE(qvtest::WaitUntil([&] { return recorder.lastState.load() == 3 || done; }, 60000))
      << "receiving was reported";
  EXPECT_FALSE(done) << "the blocks wait for data";
  const auto asked = std::chrono::steady_clock::now();
  recorder.stop = true;
  runner.join();
  const auto took = std::chrono::steady_clock::now() - asked;
  EXPECT_EQ(ZNHttpDownload::kStopped, result);
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(took).count(), 1500);
}

// Runs Start on a thread of its own, asks for a stop once `ready` holds and
// gives the milliseconds the stop took to end Start.
long long StopTime(ZNHttpDownload& download, const ZNDownloadXml& record,
                   const std::wstring& target, Recorder& recorder,
                   const std::function<bool()>& ready, long& result) {
  std::atomic<bool> done{false};
  std::thread runner([&] {
    result = download.Start(record, target, &recorder);
    done = true;
  });
  while (!ready() && !done) Sleep(10);
  const auto asked = std::chrono::steady_clock::now();
  recorder.stop = true;
  runner.join();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               asked)
      .count();
}

// 1 KB/s over 8 blocks is 128 bytes a second for each: one receive of a
// block pauses it for minutes. A stop still ends the download at once.
TEST_F(ZNHttpDownloadTest, AStopEndsADownloadThatASpeedLimitHolds) {
  Recorder recorder;
  recorder.limitKilobytes = 1;
  ZNHttpDownload download;
  download.SetThreadNums(8);
  long result = 0;
  const long long took =
      StopTime(download, Record({File("m1", 1024 * 1024)}), dir_.Join(L"held.bin"), recorder,
               [&] { return recorder.arrived.load() > 0; }, result);
  EXPECT_EQ(ZNHttpDownload::kStopped, result);
  EXPECT_LT(took, 1500);
  EXPECT_GT(recorder.arrived.load(), 0);
}

// A listener that never accepts, its backlog full: a connection to it is
// neither made nor refused. A stop ends the download all the same.
TEST_F(ZNHttpDownloadTest, AStopEndsADownloadWhileItConnects) {
  WSADATA winsock;
  ASSERT_EQ(0, WSAStartup(MAKEWORD(2, 2), &winsock));
  SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  ASSERT_NE(INVALID_SOCKET, listener);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int length = sizeof(address);
  ASSERT_EQ(0, bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
  ASSERT_EQ(0, listen(listener, 1));
  ASSERT_EQ(0, getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length));
  std::vector<SOCKET> fillers;
  for (int i = 0; i < 4; ++i) {
    SOCKET filler = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    u_long nonBlocking = 1;
    ioctlsocket(filler, FIONBIO, &nonBlocking);
    connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    fillers.push_back(filler);
  }
  ZNDownloadXml record;
  record.m_downloadUrl =
      L"http://127.0.0.1:" + std::to_wstring(ntohs(address.sin_port)) + L"/m1/file/1000";
  record.m_realUrl = true;
  Recorder recorder;
  ZNHttpDownload download;
  long result = 0;
  // State 1 is reported right before the size query connects.
  const long long took = StopTime(download, record, dir_.Join(L"never.bin"), recorder,
                                  [&] { return recorder.lastState.load() == 1; }, result);
  EXPECT_EQ(ZNHttpDownload::kStopped, result);
  EXPECT_LT(took, 1500);
  for (SOCKET filler : fillers) closesocket(filler);
  closesocket(listener);
  WSACleanup();
}

// The first mirror takes the size query and hangs up; the stop comes while
// the download pauses before it asks the next one. That is a stop, not a
// download without a server.
TEST_F(ZNHttpDownloadTest, AStopBetweenMirrorsIsReportedAsAStop) {
  WSADATA winsock;
  ASSERT_EQ(0, WSAStartup(MAKEWORD(2, 2), &winsock));
  SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  ASSERT_NE(INVALID_SOCKET, listener);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int length = sizeof(address);
  ASSERT_EQ(0, bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
  ASSERT_EQ(0, listen(listener, 1));
  ASSERT_EQ(0, getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length));
  ZNDownloadXml record = Record({File("m1", 1000), File("m2", 1000)});
  record.m_downloadUrl =
      L"http://127.0.0.1:" + std::to_wstring(ntohs(address.sin_port)) + L"/m1/file/1000";
  Recorder recorder;
  ZNHttpDownload download;
  long result = 0;
  StopTime(download, record, dir_.Join(L"between.bin"), recorder,
           [&] {
             SOCKET peer = accept(listener, nullptr, nullptr);
             if (peer != INVALID_SOCKET) closesocket(peer);
             return true;
           },
           result);
  EXPECT_EQ(ZNHttpDownload::kStopped, result);
  closesocket(listener);
  WSACleanup();
}

std::wstring TestFolder() {
  wchar_t exe[MAX_PATH];
  GetModuleFileNameW(nullptr, exe, MAX_PATH);
  std::wstring folder(exe);
  return folder.substr(0, folder.find_last_of(L'\\'));
}

// The bytes of the data file that the log claims, after checking that every
// one of them is the file's own.
std::uint64_t CheckClaims(const std::wstring& target, const std::string& expected) {
  ZNHttpDownload reader;
  EXPECT_TRUE(reader.ParseLogFile(target + L".znl"));
  const std::string data = qvtest::ReadFileBytes(target + L".znt");
  EXPECT_EQ(expected.size(), data.size());
  if (data.size() != expected.size()) return 0;
  std::uint64_t claimed = 0;
  for (const auto& block : reader.BlocksForTesting()) {
    const size_t length = static_cast<size_t>(block.position - block.start);
    EXPECT_EQ(0, data.compare(static_cast<size_t>(block.start), length, expected,
                              static_cast<size_t>(block.start), length))
        << "block at " << block.start << " claims " << length << " bytes";
    claimed += length;
  }
  return claimed;
}

// A child program downloading in 4 blocks is killed at up to three random
// points while it writes (a number of bytes into its run, then a random
// moment more); each Continue takes up what the log holds. QV_KILL_SEED
// replays the choices (the claims they meet depend on timing).
TEST_F(ZNHttpDownloadTest, AKilledDownloadResumesWithoutClaimingUnwrittenBytes) {
  qvtest::SearchSeeds seeds("killed-download-claims", "QV_KILL_SEED", 1217015, 1, "runs");
  for (const uint64_t run_seed : seeds) {
    const unsigned seed = static_cast<unsigned>(run_seed);
    RecordProperty("kill_seed", static_cast<int>(seed & 0x7FFFFFFF));
    // Each seed downloads from nothing, as it does run alone: a target the
    // seed before finished would pass for one finished early.
    dir_.Empty();
    const size_t size = 64 * 1024 * 1024;
    std::mt19937 random(seed);
    // Each block logs every MiB and may hold one 64 KiB chunk written but not
    // yet logged: by the least threshold one of the 4 has logged, so every
    // killed run adds to the claims.
    const long long leastInRun = 5 * 1024 * 1024;
    const long long mostInRun = 16 * 1024 * 1024;
    using Range = std::uniform_int_distribution<long long>::param_type;
    std::uniform_int_distribution<long long> bytesIntoRun;
    std::uniform_int_distribution<int> moreMs(0, 30);

    const std::wstring target = dir_.Join(L"killed.bin");
    const std::string expected = Pattern(size);
    std::uint64_t claimed = 0;
    bool finished_early = false;
    for (int run = 0; run < 3 && !finished_early; ++run) {
      SCOPED_TRACE("run " + std::to_string(run) + ", seed " + std::to_string(seed));
      // A kill lands late on a busy machine, and the child goes on meanwhile:
      // a run gets a threshold below what is left to fetch, or it would end by
      // itself; when too little is left the last Continue takes it.
      const long long left = static_cast<long long>(size - claimed);
      if (left <= leastInRun) break;
      const long long threshold =
          bytesIntoRun(random, Range(leastInRun, std::min(mostInRun, left - 1)));
      const int extraMs = moreMs(random);
      const std::wstring eventName = L"Local\\qv_kill_" + std::to_wstring(GetCurrentProcessId()) +
                                     L"_" + std::to_wstring(run);
      HANDLE event = CreateEventW(nullptr, TRUE, FALSE, eventName.c_str());
      ASSERT_NE(nullptr, event);
      std::wstring line = L"\"" + TestFolder() + L"\\zn_download_child.exe\" " +
                          (run == 0 ? L"start " : L"continue ") + Url(File("m1", size)) + L" " +
                          Url(File("m2", size)) + L" \"" +
                          (run == 0 ? target : target + L".znl") + L"\" " +
                          std::to_wstring(threshold) + L" " + eventName;
      STARTUPINFOW startup = {};
      startup.cb = sizeof(startup);
      PROCESS_INFORMATION child = {};
      ASSERT_TRUE(CreateProcessW(nullptr, &line[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                                 &startup, &child));
      CloseHandle(child.hThread);
      HANDLE both[2] = {event, child.hProcess};
      const DWORD woke = WaitForMultipleObjects(2, both, FALSE, 120000);
      if (woke == WAIT_OBJECT_0) Sleep(static_cast<DWORD>(extraMs));
      TerminateProcess(child.hProcess, 99);
      WaitForSingleObject(child.hProcess, INFINITE);
      DWORD code = 0;
      GetExitCodeProcess(child.hProcess, &code);
      CloseHandle(child.hProcess);
      CloseHandle(event);
      ASSERT_EQ(WAIT_OBJECT_0, woke) << "the child ended by itself with " << std::hex << code;
      if (code == 0 || GetFileAttributesW(target.c_str()) != INVALID_FILE_ATTRIBUTES) {
        // The rest arrived before the kill landed (loopback is fast): the file
        // was completed, perhaps with its log not yet deleted, and must be
        // whole.
        EXPECT_TRUE(code == 0 || code == 99) << std::hex << code;
        EXPECT_TRUE(qvtest::ReadFileBytes(target) == expected) << "finished early, yet not whole";
        finished_early = true;
        continue;
      }
      ASSERT_EQ(99u, code) << "killed while downloading";
      const std::uint64_t now = CheckClaims(target, expected);
      EXPECT_GT(now, claimed) << "the run went on from the log";
      claimed = now;
    }
    if (finished_early) continue;  // nothing left to resume; the next seed still runs
    Recorder resumed;
    ZNHttpDownload last;
    ZNDownloadXml record = Record({File("m1", size), File("m2", size)});
    record.m_md5.clear();  // the child's record names no digest
    EXPECT_EQ(0, last.Continue(record, target + L".znl", &resumed));
    EXPECT_LE(resumed.arrived.load(), static_cast<long long>(size - claimed))
        << "resumed where the log stood";
    EXPECT_TRUE(qvtest::ReadFileBytes(target) == expected);
  }
}

TEST_F(ZNHttpDownloadTest, ContinueRejectsBadLogsAndRestartsOverAMissingDataFile) {
  const size_t size = 100000;
  const std::wstring target = dir_.Join(L"c.bin");
  ZNDownloadXml record = Record({File("m1", size)});
  Recorder stopper;
  stopper.stopOnceSized = true;  // stops at the dispatcher: log and data file stay
  ZNHttpDownload first;
  EXPECT_EQ(ZNHttpDownload::kStopped, first.Start(record, target, &stopper));
  const std::wstring log = target + L".znl";
  const std::string goodLog = qvtest::ReadFileBytes(log);
  ASSERT_FALSE(goodLog.empty());

  ASSERT_TRUE(qvtest::WriteFileBytes(log, goodLog + "x"));
  Recorder recorder;
  ZNHttpDownload bad;
  EXPECT_EQ(ZNHttpDownload::kBadLog, bad.Continue(record, log, &recorder));
  EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(log.c_str())) << "a bad log is deleted";
  EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesW((target + L".znt").c_str()))
      << "the data file of a bad log is left behind";

  ASSERT_TRUE(qvtest::WriteFileBytes(log, goodLog));
  DeleteFileW((target + L".znt").c_str());
  ZNHttpDownload fresh;
  EXPECT_EQ(0, fresh.Continue(record, log, &recorder));
  EXPECT_TRUE(qvtest::ReadFileBytes(target) == Pattern(size));
}

// What a download left at a target is taken up only when it is provably
// this download's: a log of another file (another digest) restarts the
// download, and a log that names a data file other than the one beside its
// target is dropped, that file untouched.
TEST_F(ZNHttpDownloadTest, OnlyALeftoverOfThisDownloadIsResumed) {
  const size_t size = 4 * 1024 * 1024;
  const std::string expected = Pattern(size);
  const std::wstring target = dir_.Join(L"left.bin");
  const std::wstring log = target + L".znl";
  const std::wstring other = dir_.Join(L"other.bin");
  // Leaves a log that claims bytes, its data file holding another file's
  // bytes where the claims are.
  const auto leaveOtherFile = [&](const std::wstring& digest) {
    ZNDownloadXml record = Record({File("m1", size)});
    record.m_md5 = digest;
    Recorder stopped;
    stopped.stopAfter = 2 * 1024 * 1024;
    ZNHttpDownload first;
    first.SetThreadNums(2);
    EXPECT_EQ(ZNHttpDownload::kStopped, first.Start(record, target, &stopped));
    EXPECT_TRUE(qvtest::WriteFileBytes(target + L".znt", std::string(size, 'X')));
  };
  // The record's digest is the file's: a restart puts the file in place.
  const std::wstring thisDigest = DigestOf(expected);

  leaveOtherFile(std::wstring(32, L'a'));
  {
    ZNDownloadXml record = Record({File("m1", size)});
    record.m_md5 = thisDigest;
    Recorder recorder;
    ZNHttpDownload resumed;
    EXPECT_EQ(0, resumed.Continue(record, log, &recorder));
    EXPECT_TRUE(qvtest::ReadFileBytes(target) == expected)
        << "the log of another file was resumed into this one";
  }

  DeleteFileW(target.c_str());
  leaveOtherFile(thisDigest);
  const std::string otherBytes(size, 'V');
  ASSERT_TRUE(qvtest::WriteFileBytes(other, otherBytes));
  {
    // The log names another file of the same size as its data file.
    std::string bytes = qvtest::ReadFileBytes(log);
    const size_t at = offsetof(ZNHttpDownload::ZNHttpDownloadState, cachePath);
    ASSERT_GT(bytes.size(), at + 520);
    std::wstring named = other;
    named.resize(260, L'\0');
    bytes.replace(at, 520, reinterpret_cast<const char*>(named.data()), 520);
    ASSERT_TRUE(qvtest::WriteFileBytes(log, bytes));
    ZNDownloadXml record = Record({File("m1", size)});
    record.m_md5 = thisDigest;
    Recorder recorder;
    ZNHttpDownload resumed;
    EXPECT_EQ(ZNHttpDownload::kBadLog, resumed.Continue(record, log, &recorder));
    EXPECT_TRUE(qvtest::ReadFileBytes(other) == otherBytes) << "a file the log named was used";
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(target.c_str()));
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(log.c_str()));
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesW((target + L".znt").c_str()));
  }
}

// Rewrites the log a stopped download left at `log` so that it claims every
// block whole, whatever its data file holds.
void ClaimEveryBlock(const std::wstring& log) {
  ZNHttpDownload claims;
  ASSERT_TRUE(claims.ParseLogFile(log));
  ZnLib::ZNFile file;
  ASSERT_TRUE(file.Create(log, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING,
                          FILE_ATTRIBUTE_NORMAL));
  const auto blocks = claims.BlocksForTesting();
  for (unsigned i = 0; i < blocks.size(); ++i) {
    ASSERT_TRUE(claims.WriteLogBlock(i, blocks[i].length, file));
  }
}

// A leftover whose log claims every block, over a data file holding other
// bytes (planted, or damaged on disk), is never put in place as the file the
// record names: with the record's digest the finished file is checked, the
// claims are dropped and the file fetched again; bytes that still do not
// give the digest fail the download, leaving no data file or log to resume
// and the target as it was.
TEST_F(ZNHttpDownloadTest, AFinishedFileIsPutInPlaceOnlyWithTheRecordsDigest) {
  const size_t size = 100000;
  const std::wstring target = dir_.Join(L"claimed.bin");
  const std::wstring log = target + L".znl";
  const std::wstring data = target + L".znt";
  std::wstring right = DigestOf(Pattern(size));
  for (wchar_t& c : right) c = static_cast<wchar_t>(towlower(c));  // lists write either case
  const struct {
    const char* what;
    std::wstring digest;
  } cases[] = {
      {"the record's digest", right},
      // The leftover is dropped all the same; bytes fetched whole are the
      // caller's to check, as a start's are.
      {"a digest of neither the leftover nor the served bytes", std::wstring(32, L'b')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DeleteFileW(target.c_str());
    ZNDownloadXml record = Record({File("m1", size)});
    record.m_md5 = c.digest;
    Recorder stopper;
    stopper.stopOnceSized = true;  // stops at the dispatcher: log and data file stay
    ZNHttpDownload first;
    first.SetThreadNums(2);
    ASSERT_EQ(ZNHttpDownload::kStopped, first.Start(record, target, &stopper));
    // The log claims every block whole; the data file holds other bytes.
    ASSERT_NO_FATAL_FAILURE(ClaimEveryBlock(log));
    ASSERT_TRUE(qvtest::WriteFileBytes(data, std::string(size, 'X')));

    Recorder recorder;
    ZNHttpDownload resumed;
    EXPECT_EQ(0, resumed.Continue(record, log, &recorder));
    EXPECT_TRUE(qvtest::ReadFileBytes(target) == Pattern(size))
        << "the target holds " << qvtest::ReadFileBytes(target).substr(0, 8) << "...";
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(data.c_str()))
        << "a data file is kept";
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(log.c_str())) << "a log is kept";
  }
}

// Whoever may write in the folder acts while the finished file of a resume
// is being checked (the moment a write-open of it is refused): the checked
// file is renamed away for another under its name, or given a second name.
// What lands on the target is still the checked file, and a file of one name
// only; at worst the resume starts over.
TEST_F(ZNHttpDownloadTest, TheFileCheckedIsTheFilePutInPlace) {
  const size_t size = 100000;
  const std::wstring target = dir_.Join(L"checked.bin");
  const std::wstring log = target + L".znl";
  const std::wstring data = target + L".znt";
  const std::wstring aside = dir_.Join(L"aside.bin");
  class Meddler : public Recorder {
   public:
    std::function<void()> act;
    std::atomic<bool> acted{false};
    bool IsStopRequested() override {
      if (!acted) {
        const HANDLE probe = CreateFileW(path.c_str(), GENERIC_WRITE,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (probe != INVALID_HANDLE_VALUE) {
          CloseHandle(probe);
        } else if (GetLastError() == ERROR_SHARING_VIOLATION) {
          acted = true;
          act();
        }
      }
      return Recorder::IsStopRequested();
    }
    std::wstring path;
  };
  const struct {
    const char* what;
    std::function<void()> act;
    // Open, as a program running from it is: replaced only once moved aside.
    bool targetInUse;
    bool prefixed;  // the download named with the prefix that lifts the length limit
  } ways[] = {
      {"renamed away and replaced",
       [&] {
         if (MoveFileW(data.c_str(), aside.c_str())) {
           EXPECT_TRUE(qvtest::WriteFileBytes(data, std::string(size, 'X')));
         }
       },
       false, false},
      {"given a second name", [&] { CreateHardLinkW(aside.c_str(), data.c_str(), nullptr); },
       false, false},
      {"left alone, over a target in use", [] {}, true, false},
      {"left alone, named with the long-path prefix", [] {}, false, true},
  };
  for (const auto& way : ways) {
    SCOPED_TRACE(way.what);
    for (const std::wstring& path : {target, aside}) DeleteFileW(path.c_str());
    ZnLib::ZNFile inUse;
    if (way.targetInUse) {
      ASSERT_TRUE(qvtest::WriteFileBytes(target, "older"));
      ASSERT_TRUE(inUse.Create(target, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL));
    }
    ZNDownloadXml record = Record({File("m1", size)});
    record.m_md5 = DigestOf(Pattern(size));
    Recorder stopper;
    stopper.stopOnceSized = true;  // stops at the dispatcher: log and data file stay
    ZNHttpDownload first;
    first.SetThreadNums(2);
    const std::wstring named = way.prefixed ? L"\\\\?\\" + target : target;
    ASSERT_EQ(ZNHttpDownload::kStopped, first.Start(record, named, &stopper));
    // A leftover of the right bytes whose log claims every block.
    ASSERT_NO_FATAL_FAILURE(ClaimEveryBlock(log));
    ASSERT_TRUE(qvtest::WriteFileBytes(data, Pattern(size)));

    Meddler meddler;
    meddler.path = data;
    meddler.act = way.act;
    ZNHttpDownload resumed;
    EXPECT_EQ(0, resumed.Continue(record, named + L".znl", &meddler));
    inUse.Close();
    EXPECT_TRUE(meddler.acted) << "the check was never met";
    EXPECT_TRUE(qvtest::ReadFileBytes(target) == Pattern(size))
        << "the target holds " << qvtest::ReadFileBytes(target).substr(0, 8) << "...";
    ZnLib::ZNFile placed;
    BY_HANDLE_FILE_INFORMATION info = {};
    ASSERT_TRUE(placed.Create(target, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL));
    ASSERT_TRUE(GetFileInformationByHandle(placed.GetHandle(), &info));
    EXPECT_EQ(1u, info.nNumberOfLinks) << "the target is also another file";
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(dir_.Join(L"checked(1).bin").c_str()))
        << "the old target is kept aside";
  }
}

// A log is its own download's however the path it is taken up by is spelled:
// the download's folder by its short name, with the prefix that lifts the
// length limit, in other letter cases or through "..". Refusing one would
// delete the log and the bytes it describes.
TEST_F(ZNHttpDownloadTest, ALeftoverIsResumedUnderAnySpellingOfItsPath) {
  const size_t size = 4 * 1024 * 1024;
  const std::wstring folder = dir_.Join(L"A Folder With A Long Name");
  ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr));
  const std::wstring target = folder + L"\\resumed.bin";
  wchar_t shortName[MAX_PATH] = {};
  const DWORD shortLength = GetShortPathNameW(folder.c_str(), shortName, MAX_PATH);
  ASSERT_TRUE(shortLength > 0 && shortLength < MAX_PATH);
  ASSERT_NE(folder, std::wstring(shortName)) << "no short name to spell the folder by";
  std::wstring upper = target;
  for (wchar_t& c : upper) c = static_cast<wchar_t>(towupper(c));
  const struct {
    const char* what;
    std::wstring log;
  } spellings[] = {
      {"the folder's short name", std::wstring(shortName) + L"\\resumed.bin.znl"},
      {"the long-path prefix", L"\\\\?\\" + target + L".znl"},
      {"upper case through ..", folder + L"\\..\\" +
                                    upper.substr(dir_.Path().size() + 1) + L".znl"},
  };
  for (const auto& s : spellings) {
    SCOPED_TRACE(s.what);
    DeleteFileW(target.c_str());
    const ZNDownloadXml record = Record({File("m1", size)});
    Recorder stopped;
    stopped.stopAfter = 2 * 1024 * 1024;
    ZNHttpDownload first;
    first.SetThreadNums(2);
    ASSERT_EQ(ZNHttpDownload::kStopped, first.Start(record, target, &stopped));
    Recorder resumed;
    ZNHttpDownload last;
    EXPECT_EQ(0, last.Continue(record, s.log, &resumed));
    EXPECT_LT(resumed.arrived.load(), static_cast<long long>(size)) << "started afresh";
    EXPECT_TRUE(qvtest::ReadFileBytes(target) == Pattern(size));
  }

  // A copy in another folder of the same name is not where its log says.
  DeleteFileW(target.c_str());
  const ZNDownloadXml record = Record({File("m1", size)});
  Recorder stopped;
  stopped.stopAfter = 2 * 1024 * 1024;
  ZNHttpDownload first;
  ASSERT_EQ(ZNHttpDownload::kStopped, first.Start(record, target, &stopped));
  const std::wstring elsewhere = dir_.Join(L"elsewhere\\A Folder With A Long Name");
  ASSERT_TRUE(CreateDirectoryW(dir_.Join(L"elsewhere").c_str(), nullptr));
  ASSERT_TRUE(CreateDirectoryW(elsewhere.c_str(), nullptr));
  for (const wchar_t* ending : {L".znl", L".znt"}) {
    const std::wstring copied = elsewhere + L"\\resumed.bin" + ending;
    ASSERT_TRUE(CopyFileW((target + ending).c_str(), copied.c_str(), TRUE));
  }
  const std::string logBefore = qvtest::ReadFileBytes(target + L".znl");
  const std::string dataBefore = qvtest::ReadFileBytes(target + L".znt");
  Recorder recorder;
  ZNHttpDownload copy;
  EXPECT_EQ(ZNHttpDownload::kBadLog,
            copy.Continue(record, elsewhere + L"\\resumed.bin.znl", &recorder));
  EXPECT_TRUE(qvtest::ReadFileBytes(target + L".znl") == logBefore &&
              qvtest::ReadFileBytes(target + L".znt") == dataBefore)
      << "the files the copied log names were touched";
}

// A fresh start at a target where an earlier download of the same file left
// its log and data never leaves that log beside a data file it does not
// describe: a start that fails once the data file was replaced (the log
// held by another program, a kill) would otherwise have a resume take the
// old log's claims for bytes that are zeros now.
TEST_F(ZNHttpDownloadTest, AFailedRestartLeavesNoLogClaimingBytesItDoesNotHold) {
  const size_t size = 4 * 1024 * 1024;
  const std::wstring target = dir_.Join(L"restart.bin");
  const std::wstring log = target + L".znl";
  const ZNDownloadXml record = Record({File("m1", size)});
  Recorder stopped;
  stopped.stopAfter = 2 * 1024 * 1024;
  ZNHttpDownload first;
  first.SetThreadNums(2);
  ASSERT_EQ(ZNHttpDownload::kStopped, first.Start(record, target, &stopped));

  // Read by another program that shares reading only: the log cannot be
  // replaced meanwhile.
  HANDLE held = CreateFileW(log.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, held);
  Recorder restarted;
  ZNHttpDownload again;
  EXPECT_NE(0, again.Start(record, target, &restarted));
  CloseHandle(held);

  Recorder resumed;
  ZNHttpDownload last;
  EXPECT_EQ(0, last.Continue(record, log, &resumed));
  EXPECT_TRUE(qvtest::ReadFileBytes(target) == Pattern(size))
      << "the old log's claims were taken over a data file it does not describe";
}

// A data file left at the target that is also another file (a second name
// of it, planted by whoever may write in the folder) is never written
// through, by a resume or by a fresh start: the download gets a data file
// of its own, and the other file keeps its bytes.
TEST_F(ZNHttpDownloadTest, ADataFileThatIsAlsoAnotherFileIsNeverWrittenThrough) {
  const size_t size = 4 * 1024 * 1024;
  const std::wstring target = dir_.Join(L"linked.bin");
  const std::wstring data = target + L".znt";
  const std::wstring other = dir_.Join(L"someone-elses.bin");
  const std::string otherBytes(size, 'V');
  const ZNDownloadXml record = Record({File("m1", size)});
  const struct {
    const char* what;
    std::function<long(ZNHttpDownload&, Recorder&)> run;
  } ways[] = {
      {"a resume",
       [&](ZNHttpDownload& d, Recorder& r) { return d.Continue(record, target + L".znl", &r); }},
      {"a fresh start",
       [&](ZNHttpDownload& d, Recorder& r) { return d.Start(record, target, &r); }},
  };
  // Stops a download part-way, then makes its data file a second name of
  // the other file.
  const auto stopAndLink = [&](ZNHttpDownload& download, Recorder& stopped) {
    DeleteFileW(target.c_str());
    stopped.stopAfter = 2 * 1024 * 1024;
    download.SetThreadNums(2);
    return download.Start(record, target, &stopped) == ZNHttpDownload::kStopped &&
           qvtest::WriteFileBytes(other, otherBytes) && DeleteFileW(data.c_str()) &&
           CreateHardLinkW(data.c_str(), other.c_str(), nullptr);
  };
  for (const auto& way : ways) {
    SCOPED_TRACE(way.what);
    Recorder stopped;
    ZNHttpDownload first;
    ASSERT_TRUE(stopAndLink(first, stopped)) << "no stopped download with a linked data file";
    Recorder recorder;
    ZNHttpDownload download;
    EXPECT_EQ(0, way.run(download, recorder));
    EXPECT_TRUE(qvtest::ReadFileBytes(other) == otherBytes) << "written through the data file";
    EXPECT_TRUE(qvtest::ReadFileBytes(target) == Pattern(size));
  }

  // Made a second name of another file once the checks of a resume passed:
  // the blocks do not write through it either.
  Recorder stopped;
  ZNHttpDownload download;
  ASSERT_TRUE(stopAndLink(download, stopped)) << "no stopped download with a linked data file";
  ASSERT_TRUE(download.ParseLogFile(target + L".znl"));
  stopped.stopAfter = 0;
  stopped.stop = false;
  EXPECT_NE(0, download.Dispatcher());
  EXPECT_TRUE(qvtest::ReadFileBytes(other) == otherBytes) << "a block wrote through the data file";
}

TEST_F(ZNHttpDownloadTest, ASpeedLimitIsNeverExceeded) {
  const size_t size = 512 * 1024;
  Recorder limited;
  limited.limitKilobytes = 256;  // 2 s for the file at the least
  ZNHttpDownload download;
  download.SetThreadNums(2);
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(0, download.Start(Record({File("m1", size)}), dir_.Join(L"slow.bin"), &limited));
  const auto took = std::chrono::steady_clock::now() - begin;
  EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(took).count(), 1900);
  EXPECT_TRUE(qvtest::ReadFileBytes(dir_.Join(L"slow.bin")) == Pattern(size));
}

}  // namespace
