#include <windows.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/foundation/zn_download_xml.h"
#include "common/hooks/internal/zn_reply_head.h"
#include "common/hooks/zn_secret_download.h"
#include "testing/folder_contents.h"
#include "testing/input_search.h"
#include "testing/scoped_temp_dir.h"

namespace {

using ZnLib::ZNDownloadXml;
using ZnLib::ZNSecretDownload;

const ZnLib::ZNKeyTypes kKey = static_cast<ZnLib::ZNKeyTypes>(2);

std::string Narrow(const std::wstring& text) {
  std::string out;
  for (wchar_t c : text) out += c < 0x80 ? static_cast<char>(c) : '?';
  return out;
}

// Everything a reader of an entry takes from it, as one text.
std::wstring Fields(const ZNDownloadXml& r) {
  std::wstring out = std::to_wstring(r.m_downloadType) + L"|" + r.m_downloadUrl + L"|" +
                     r.m_spareUrl + L"|" + r.m_md5 + L"|" + r.m_fileSize + L"|" + r.m_fileName +
                     L"|" + std::to_wstring(r.m_updateType) + std::to_wstring(r.m_invalidVersion) +
                     L"|" + r.m_torrentUrl + L"|" + std::to_wstring(r.m_controlFlag) + L"|" +
                     r.m_iconUrl + L"|" + r.m_name + L"|" + std::to_wstring(r.m_realUrl) + L"|" +
                     std::to_wstring(r.m_installType);
  for (const std::wstring& spare : r.m_spareUrls) out += L"|" + spare;
  return out;
}

// What an entry must be for its readers: an address to fetch, texts without
// a zero inside (they are copied into fixed, zero-terminated fields), and a
// size that, when the downloader reads it as a number, is the number the
// text says rather than one wrapped around 64 bits.
bool WellFormed(const ZNDownloadXml& r, std::string& why) {
  if (r.m_downloadUrl.empty()) {
    why = "an entry without an address";
    return false;
  }
  const std::wstring fields = Fields(r);
  if (fields.find(L'\0') != std::wstring::npos) {
    why = "an entry's text holds a zero";
    return false;
  }
  std::uint64_t size = 0;
  if (ZnLib::internal::ParseDecimal(Narrow(r.m_fileSize), size)) {
    const std::string digits = Narrow(r.m_fileSize);
    const size_t first = digits.find_first_not_of('0');
    const std::string expected = first == std::string::npos ? "0" : digits.substr(first);
    if (std::to_string(size) != expected) {
      why = "the size " + digits + " reads as " + std::to_string(size);
      return false;
    }
  }
  return true;
}

// An entry of a list as its own text says it, read without the product's
// parser: its main address and its spare addresses in order.
struct TextEntry {
  std::string address;
  std::vector<std::string> spares;
};

// Reads a list's text where it is plain enough for a reader this small: an
// optional <?xml ...?> line, then top-level elements one after another, each
// holding only <Name>text</Name> or <Name/> children, the texts free of
// markup, of references other than the five named ones and of bytes past
// ASCII, and no zero anywhere. False (no verdict) for any other text. `found` says whether a
// top-level FILE element came; `entries` are those from it on that have a
// main address, as the list form keeps them.
bool ReadPlainList(const std::string& text, bool& found, std::vector<TextEntry>& entries) {
  found = false;
  entries.clear();
  // The reader stops at a zero: the text is another than it seems.
  if (text.find('\0') != std::string::npos) return false;
  size_t at = 0;
  const auto blanks = [&] {
    while (at < text.size() && std::strchr(" \t\r\n", text[at]) != nullptr && text[at] != '\0') {
      ++at;
    }
  };
  const auto name = [&](std::string& out) {
    const size_t start = at;
    while (at < text.size() && (std::isalnum(static_cast<unsigned char>(text[at])) ||
                                text[at] == '_' || text[at] == '-')) {
      ++at;
    }
    out = text.substr(start, at - start);
    return !out.empty();
  };
  const auto value = [&](std::string& out) {
    out.clear();
    while (at < text.size() && text[at] != '<') {
      const unsigned char c = static_cast<unsigned char>(text[at]);
      if (c == 0 || c >= 0x80 || c == '>') return false;
      if (c != '&') {
        out += static_cast<char>(c);
        ++at;
        continue;
      }
      static const char* const kNamed[][2] = {
          {"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"}};
      bool known = false;
      for (const auto& named : kNamed) {
        if (text.compare(at, std::strlen(named[0]), named[0]) == 0) {
          out += named[1];
          at += std::strlen(named[0]);
          known = true;
          break;
        }
      }
      if (!known) return false;
    }
    // A text of blanks alone is no text for the parser.
    if (out.find_first_not_of(" \t\r\n") == std::string::npos) out.clear();
    return true;
  };
  if (text.compare(0, 5, "<?xml") == 0) {
    // Only the declaration's plainest forms: another version, encoding or
    // a reference in it is the parser's to judge, not this reader's.
    const size_t end = text.find("?>");
    if (end == std::string::npos) return false;
    static const std::regex kPlainDeclaration(
        "<\\?xml[ \t\r\n]+version=\"1\\.0\"([ \t\r\n]+encoding=\"UTF-8\")?"
        "[ \t\r\n]*");
    if (!std::regex_match(text.substr(0, end), kPlainDeclaration)) return false;
    at = end + 2;
  }
  blanks();
  while (at < text.size()) {
    std::string element, closing;
    if (text[at++] != '<' || !name(element) || at >= text.size() || text[at++] != '>') {
      return false;
    }
    TextEntry entry;
    for (;;) {
      blanks();
      if (text.compare(at, 2, "</") == 0) break;
      std::string child, content, end;
      if (at >= text.size() || text[at++] != '<' || !name(child)) return false;
      if (text.compare(at, 2, "/>") == 0) {
        at += 2;
      } else if (at < text.size() && text[at] == '>') {
        ++at;
        if (!value(content) || text.compare(at, 2, "</") != 0) return false;
        at += 2;
        if (!name(end) || end != child || at >= text.size() || text[at++] != '>') return false;
      } else {
        return false;
      }
      if (child == "DownloadUrl") entry.address = content;
      if (child == "SpareUrl") entry.spares.push_back(content);
    }
    at += 2;
    if (!name(closing) || closing != element || at >= text.size() || text[at++] != '>') {
      return false;
    }
    blanks();
    found = found || element == "FILE";
    if (found && !entry.address.empty()) entries.push_back(entry);
  }
  return true;
}

// The entries read against the list's own text, where ReadPlainList can
// read it: the same entries, each with its main address, its spare
// addresses in order, and the first of them as its single spare address.
bool AsTheTextSays(const std::string& text, bool ok, const std::vector<ZNDownloadXml>& read,
                   unsigned& modelled, std::string& why) {
  bool found = false;
  std::vector<TextEntry> entries;
  if (!ReadPlainList(text, found, entries)) return true;
  ++modelled;
  if (ok != found) {
    why = found ? "a list with a FILE entry was refused" : "a list without a FILE entry was read";
    return false;
  }
  if (read.size() != entries.size()) {
    why = "the text holds " + std::to_string(entries.size()) + " entries with an address, " +
          std::to_string(read.size()) + " were read";
    return false;
  }
  for (size_t i = 0; i < read.size(); ++i) {
    const TextEntry& entry = entries[i];
    std::vector<std::string> spares;
    for (const std::wstring& spare : read[i].m_spareUrls) spares.push_back(Narrow(spare));
    const std::string single = entry.spares.empty() ? std::string() : entry.spares[0];
    if (Narrow(read[i].m_downloadUrl) != entry.address || spares != entry.spares) {
      why = "entry " + std::to_string(i) + " was read with other addresses than its text names";
      return false;
    }
    if (Narrow(read[i].m_spareUrl) != single) {
      why = "entry " + std::to_string(i) + " has the spare address \"" +
            Narrow(read[i].m_spareUrl) + "\" where its text names \"" + single + "\" first";
      return false;
    }
  }
  return true;
}

// A list reply, as it arrives, read into a list that already holds one
// entry: true when the invariant holds; `read` receives the entries added
// (and `entries`, when given, the entries themselves).
bool ReadHolds(const std::string& reply, bool& ok, std::vector<std::wstring>& read,
               std::string& why, std::vector<ZNDownloadXml>* entries = nullptr) {
  ZNDownloadXml held;
  held.m_downloadUrl = L"http://held/before";
  std::vector<ZNDownloadXml> records(1, held);
  ok = ZNSecretDownload::ReadDownloadListForTesting(kKey, reply, records);
  if (records.empty() || Fields(records[0]) != Fields(held)) {
    why = "the entry held before the reading was changed";
    return false;
  }
  if (!ok && records.size() != 1) {
    why = "a refused reply left " + std::to_string(records.size() - 1) + " entries behind";
    return false;
  }
  read.clear();
  for (size_t i = 1; i < records.size(); ++i) {
    if (!WellFormed(records[i], why)) return false;
    read.push_back(Fields(records[i]));
  }
  if (entries != nullptr) entries->assign(records.begin() + 1, records.end());
  return true;
}

// Download lists as they arrive, enciphered or changed, read in-process the
// way GetDownloadXML reads them: each returns within the search's bounds, a
// refused one adds no entry, each entry read is well-formed, a list read
// through its encoding gives the entries the plain text gives, a list plain
// enough for a small reader of its own text gives the entries, addresses
// and first spare addresses that text names (AsTheTextSays), and nothing is
// written anywhere.
TEST(ZNSecretDownloadSearchTest, ChangedListRepliesReadWhollyOrNotAtAll) {
  ASSERT_TRUE(ZNSecretDownload::Init()) << "Q5UrlEncrypt.dll beside the test program";
  const std::vector<std::string> lists = {
      "<?xml version=\"1.0\"?>\n<FILE><DownloadUrl>http://h/a.bin</DownloadUrl>"
      "<SpareUrl>http://s1/a.bin</SpareUrl><SpareUrl>http://s2/a.bin</SpareUrl>"
      "<Md5>0123456789abcdef0123456789ABCDEF</Md5><FileSize>1048576</FileSize>"
      "<FileName>a.bin</FileName><UpdateType>1</UpdateType><ControlFlag>4294967296</ControlFlag>"
      "<Name>Game &amp; A</Name><realUrl>1</realUrl><InstallType>3</InstallType></FILE>\n"
      "<FILE><DownloadUrl>http://h/b.bin</DownloadUrl><FileSize>0007</FileSize>"
      "<FileName>dir\\b.bin</FileName><DownloadType>2</DownloadType></FILE>",
      "<FILE><DownloadUrl>http://h/c.bin</DownloadUrl><Md5>ABC</Md5></FILE>"
      "<FILE><Md5>no address</Md5></FILE><OTHER><DownloadUrl>http://h/d</DownloadUrl></OTHER>",
  };
  std::vector<std::string> seeds = lists;
  for (const std::string& list : lists) {
    std::string encoded;
    ASSERT_TRUE(ZNSecretDownload::EncodeData(list, kKey, encoded));
    seeds.push_back(encoded);
  }

  // Nothing the reading does belongs on disk: it runs in an empty folder.
  qvtest::ScopedTempDir dir;
  wchar_t kept[MAX_PATH] = {};
  GetCurrentDirectoryW(MAX_PATH, kept);
  ASSERT_TRUE(SetCurrentDirectoryW(dir.Path().c_str()));
  const auto before = qvtest::FolderContents(dir.Path());

  unsigned modelled = 0;
  qvtest::InputSearch search("enciphered download lists", 1500,
                             "enciphered-download-lists", 36261265);
  search.AddTokens(qvtest::search_tokens::Xml());
  search.AddTokens(qvtest::search_tokens::Path());
  search.AddTokens({"<FILE>", "</FILE>", "<DownloadUrl>", "<SpareUrl>", "<FileSize>", "<FileName>",
                    "<Md5>", "<ControlFlag>", "http://h/", "file:///C:/"});
  const unsigned ran = search.Run(seeds, [&](const std::string& input, std::string& why) {
    // The changed bytes as the reply, then the changed text enciphered.
    bool ok = false;
    std::vector<std::wstring> read;
    if (!ReadHolds(input, ok, read, why)) return false;
    std::string encoded;
    if (!ZNSecretDownload::EncodeData(input, kKey, encoded)) {
      why = "the text could not be enciphered";
      return false;
    }
    bool okEncoded = false, okPlain = false;
    std::vector<std::wstring> readEncoded, readPlain;
    if (!ReadHolds(encoded, okEncoded, readEncoded, why)) {
      why = "enciphered: " + why;
      return false;
    }
    ZNSecretDownload::SetEncrypted(false);
    std::vector<ZNDownloadXml> entries;
    const bool held = ReadHolds(input, okPlain, readPlain, why, &entries);
    ZNSecretDownload::SetEncrypted(true);
    if (!held || !AsTheTextSays(input, okPlain, entries, modelled, why)) return false;
    if (okEncoded != okPlain || readEncoded != readPlain) {
      why = "the enciphered list read otherwise than its plain text";
      return false;
    }
    const std::wstring changed =
        qvtest::FirstDifference(before, qvtest::FolderContents(dir.Path()));
    if (!changed.empty()) {
      why = "the reading wrote " + Narrow(changed);
      return false;
    }
    return true;
  });
  ZNSecretDownload::SetEncrypted(true);
  SetCurrentDirectoryW(kept);
  std::printf("enciphered download lists: %u of %u inputs plain enough to check against their "
              "text\n",
              modelled, ran);
}

}  // namespace
