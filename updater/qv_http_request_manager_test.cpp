#include "updater/qv_http_request_manager.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <cwctype>
#include <memory>
#include <string>
#include <vector>

#include "common/foundation/zn_log.h"
#include "testing/captured_log.h"
#include "updater/qv_update_message.h"
#include "updater/testdata/update_test_support.h"

#include "testing/input_search.h"
#include "testing/starts_threads.h"

namespace ZnLib {
namespace updater {
namespace {

using updatetest::ListEntry;
using updatetest::ListXml;
using updatetest::MessageSink;
using updatetest::UpdatePeer;
using updatetest::Utf8;

TEST(QVUpdateHttpRequestManagerTest, BaseAddressReplacesOnlyTheFirstPlaceholder) {
  const std::wstring long_format = L"http://h/" + std::wstring(1500, L'a') + L"/%s/";
  const struct {
    const wchar_t* format;
    const wchar_t* expected;
  } cases[] = {
      {L"http://cdn.example.com/qv/%s/", L"http://cdn.example.com/qv/1.7.0.2/"},
      {L"http://cdn.example.com/latest/", L"http://cdn.example.com/latest/"},
      {L"http://h/%s/%s/", L"http://h/1.7.0.2/%s/"},
      {L"http://h/50%%/%s/", L"http://h/50%/1.7.0.2/"},
      // Conversions other than the one "%s" are text, never a printf format.
      {L"http://h/%d%n%x/%s", L"http://h/%d%n%x/1.7.0.2"},
      {L"%", L"%"},
      {L"", L""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    EXPECT_EQ(c.expected, QVHttpRequestManager::BuildBaseAddress(c.format, L"1.7.0.2"));
  }
  // No length limit.
  EXPECT_EQ(L"http://h/" + std::wstring(1500, L'a') + L"/1.7.0.2/",
            QVHttpRequestManager::BuildBaseAddress(long_format, L"1.7.0.2"));
}

TEST(QVUpdateHttpRequestManagerTest, EntriesThatLeaveTheInstallRootAreUnsafe) {
  const struct {
    const wchar_t* path;
    const wchar_t* name;
    bool safe;
  } cases[] = {
      {L"", L"QVTeacher.exe", true},
      {L"bin/", L"Common.dll", true},
      {L"res/skin/", L"a b.png", true},
      {L"../", L"evil.dll", false},
      {L"bin/../../", L"evil.dll", false},
      {L"", L"..", false},
      {L"", L"..evil", false},
      {L"C:/Windows/", L"evil.dll", false},
      {L"bin/", L"evil.dll:stream", false},
      {L"/bin/", L"evil.dll", false},
      {L"\\bin\\", L"evil.dll", false},
      {L"bin/", L"sub/evil.dll", false},
      {L"bin/", L"", false},
      // Devices, in any folder and with any extension, and names the system
      // would change or read as patterns.
      {L"", L"NUL", false},
      {L"bin/", L"com1.dll", false},
      {L"con/", L"a.dll", false},
      {L"bin/", L"CONOUT$", false},
      {L"bin/", L"lpt9", false},
      {L"bin/", L"com10.dll", true},
      {L"bin/", L"console.dll", true},
      {L"bin/", L"a.", false},
      {L"bin./", L"a.dll", false},
      {L"bin/", L"a.dll ", false},
      {L"bin/", L"*.dll", false},
      {L"bin/", L"a?.dll", false},
      {L"bin/", L"a<b", false},
      {L"bin|x/", L"a.dll", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::wstring(c.path) + L" | " + c.name);
    EXPECT_EQ(c.safe, QVHttpRequestManager::IsSafeEntry(c.path, c.name));
  }
}

// True when `path` is `root` or below it, as the system itself resolves the
// path (".." and "." folded, devices named as such): independent of the
// list reader's own checks.
bool ResolvesBelow(const std::wstring& root, const std::wstring& path) {
  wchar_t full[4096];
  const DWORD n = GetFullPathNameW(path.c_str(), 4096, full, nullptr);
  if (n == 0 || n >= 4096) return false;
  const std::wstring resolved(full, n);
  return resolved.size() > root.size() && _wcsnicmp(resolved.c_str(), root.c_str(), root.size()) == 0;
}

// Where the system puts `relative` below a folder it is joined to, told
// apart without the list reader's own checks: separators of either kind
// and runs of them folded, "." dropped, ".." one folder up. A part that is
// only dots and blanks ("...", ". ", ".. ") counts as a way up too, since
// the system drops trailing dots and blanks, and a part is read up to its
// first colon (what follows names a stream of it). False, with `why`, when
// the path leaves the folder, names the folder itself (nothing, or a stream
// of it) or a device, which the system opens in any folder.
bool StaysStrictlyBelow(const std::wstring& relative, std::string& why) {
  static const wchar_t* const kDevices[] = {L"CON", L"PRN", L"AUX", L"NUL", L"CONIN$",
                                            L"CONOUT$"};
  size_t depth = 0;
  size_t start = 0;
  while (start <= relative.size()) {
    size_t end = relative.find_first_of(L"/\\", start);
    if (end == std::wstring::npos) end = relative.size();
    const std::wstring part = relative.substr(start, end - start);
    start = end + 1;
    if (part.empty()) continue;
    const std::wstring file = part.substr(0, part.find(L':'));
    if (file.empty()) {
      why = "names a stream of its folder";
      return false;
    }
    if (file == L".") continue;
    if (file.find_first_not_of(L". ") == std::wstring::npos) {
      if (depth == 0) {
        why = file == L".." ? "leads above the folder"
                            : "leads above the folder by a part of dots and blanks only, which "
                              "the system trims away or reads as a way up";
        return false;
      }
      --depth;
      continue;
    }
    std::wstring base = file.substr(0, file.find(L'.'));
    while (!base.empty() && base.back() == L' ') base.pop_back();
    for (wchar_t& c : base) c = static_cast<wchar_t>(towupper(c));
    bool device = false;
    for (const wchar_t* name : kDevices) device = device || base == name;
    if (base.size() == 4 && (base.compare(0, 3, L"COM") == 0 || base.compare(0, 3, L"LPT") == 0)) {
      const wchar_t digit = base[3];
      device = device || (digit >= L'0' && digit <= L'9') || digit == 0xB9 || digit == 0xB2 ||
               digit == 0xB3;
    }
    if (device) {
      why = "names a device";
      return false;
    }
    ++depth;
  }
  if (depth == 0) {
    why = "names the folder itself";
    return false;
  }
  return true;
}

// `text` after a trip through the ANSI code page, as the download's part
// file path takes it (the system's own conversion, with its best-fit
// mapping of characters the code page lacks).
std::wstring ThroughAnsiCodePage(const std::wstring& text) {
  const int length = static_cast<int>(text.size());
  const int narrow_size =
      WideCharToMultiByte(CP_ACP, 0, text.data(), length, nullptr, 0, nullptr, nullptr);
  if (narrow_size <= 0) return text;
  std::string narrow(static_cast<size_t>(narrow_size), '\0');
  WideCharToMultiByte(CP_ACP, 0, text.data(), length, &narrow[0], narrow_size, nullptr, nullptr);
  const int wide_size = MultiByteToWideChar(CP_ACP, 0, narrow.data(), narrow_size, nullptr, 0);
  if (wide_size <= 0) return text;
  std::wstring wide(static_cast<size_t>(wide_size), L'\0');
  MultiByteToWideChar(CP_ACP, 0, narrow.data(), narrow_size, &wide[0], wide_size);
  return wide;
}

bool Is32Hex(const std::wstring& text) {
  return text.size() == 32 && std::all_of(text.begin(), text.end(), [](wchar_t c) {
           return c < 128 && isxdigit(static_cast<int>(c));
         });
}

// The texts of the entries' name, path and digest fields in a list: where
// the search puts its path pieces, the tags around them kept. A path is
// where most ways out must go (a name may hold no separator), so paths are
// named twice and drawn twice as often.
std::vector<qvtest::InputSearch::TextField> ListTextFields(const std::string& list) {
  std::vector<qvtest::InputSearch::TextField> fields;
  for (const char* tag : {"<name>", "<path>", "<path>", "<md5>"}) {
    const size_t tag_size = std::strlen(tag);
    for (size_t at = list.find(tag); at != std::string::npos; at = list.find(tag, at + 1)) {
      const size_t begin = at + tag_size;
      const size_t end = list.find('<', begin);
      if (end == std::string::npos) break;
      fields.push_back({begin, end - begin, 1, {}, 0});
    }
  }
  return fields;
}

// Changed update lists: each parse returns in time and memory, and every
// entry it keeps, joined to the install root and to the staging folder as
// the updater joins them (and so its download's part file), stays strictly
// below them by the test's own reading of Windows paths and by the
// system's, and carries a digest of 32 hexadecimal digits. The lists are
// changed in their name, path and digest texts with pieces of paths that
// lead out or name something other than a file, spelled plainly, as XML
// references or in a CDATA section (the reader decodes both), or with
// full-width look-alikes and escapes it must take as plain characters.
// (The reader refuses ".." both as text and as a part ending in a dot: no
// list shows either check loosened alone.)
TEST(QVUpdateHttpRequestManagerSearchTest, NoChangedListNamesAFileOutsideTheRoot) {
  const std::wstring hex = L"0123456789ABCDEF0123456789ABCDEF";
  const std::vector<std::string> seeds = {
      ListXml(L"http://cdn.example.com/qv/%s/",
              {{L"Common.dll", L"bin/", hex, "4096"},
               {L"a.png", L"res/skin/", L"FEDCBA9876543210FEDCBA9876543210", "7"}}),
      ListXml(L"http://h/%%/%s/", {{L"QVTeacher.exe", L"", L"11111111111111111111111111111111",
                                    "18446744073709551615"}}),
      ListXml(L"http://h/%s/", {{L"x.dll", L"a\\b\\", hex, "1"}, {L"y.dat", L"", hex, "2"},
                                {L"z.dll", L"plugins/score/", hex, "3"}}),
      // Spelled as references, which the reader decodes: an edit of a
      // number there makes a separator or a dot.
      ListXml(L"http://h/%s/", {{L"x&#46;dll", L"a&#92;b&#x2F;", hex, "1"},
                                {L"&#x79;.dat", L"c&#47;", hex, "2147483648"}}),
      ListXml(L"http://h/%s/", {{L"x.dll", L"a/b/", L"\\..\\..\\..\\v\\x", "1"},
                                {L"NUL", L"..\\", L"C:\\x", "2147483648"}}),
  };
  const std::wstring root = L"C:\\qv\\root\\";
  const std::wstring staging = L"C:\\qv\\data\\UpdatePackage\\";
  qvtest::InputSearch search("update lists", 3000, "update-lists", 42261283);
  search.AddTokens(qvtest::search_tokens::Path());
  // The ways up in each spelling, then drives, prefixes, streams, devices,
  // trailing dots and blanks, separators, references and look-alikes.
  search.AddTokens({"..\\", "..\\..\\", "\\..\\", "..\\..\\..\\", "bin\\..\\..\\", "..\\bin\\",
                    "...\\", ".. \\", ". .\\", ".\\..\\", "..\\/", "..//", "&#46;&#46;&#92;",
                    "&#x2e;&#x2E;/", "<![CDATA[..\\]]>", "&#46;&#46;\\", "..&#92;",
                    // Full-width dots and separators: the ANSI code page may map them
                    // to plain ones.
                    "\xEF\xBC\x8E\xEF\xBC\x8E\xEF\xBC\xBC", "\xEF\xBC\x8E\xEF\xBC\x8E/",
                    "..\xEF\xBC\xBC", "\xEF\xBC\xBC\xEF\xBC\x8E\xEF\xBC\x8E\xEF\xBC\xBC"});
  search.AddTokens({".\\", "./", "\\\\?\\C:\\", "\\\\.\\", "\\\\?\\GLOBALROOT\\", "C:\\Windows\\",
                    "::$DATA", ":$DATA", ":x", "::$INDEX_ALLOCATION\\", "con", "Nul.dll",
                    "com1.dll", "LPT1.txt", "COM\xC2\xB9", "CONOUT$", "aux .x", "a.", "a ",
                    "a. .", "\\\\", "//", "&#46;&#46;", "&#92;", "&#58;", "&#x4E;UL",
                    "<![CDATA[\\\\?\\]]>", "%2e%2e%5c",
                    "%2E%2E/", "0123456789abcdef0123456789ABCDEF", "a.dll"});
  // Second spellings of one name that the file system takes alike: the
  // installer's ".old" and ".new" beside a file, other case beyond ASCII
  // (A and a with diaeresis, Zhe), doubled separators, short names.
  search.AddTokens({".old", ".new", ".OLD", "a.dll.old", "bin//", "bin\\\\", "\xC3\x84",
                    "\xC3\xA4", "\xD0\x96", "\xD0\xB6", "QVTEAC~1.EXE", "COMMON~1.OLD", "~"});
  search.SetTextFields(&ListTextFields);
  search.Run(seeds, [&](const std::string& reply, std::string& why) {
    QVXmlDownloadRsp rsp;
    if (!QVHttpRequestManager::ParseXmlDownloadRsp(reply, "1.7.0.2", &rsp)) return true;
    for (const UpdateFileInfo& file : rsp.files) {
      if (!Is32Hex(file.md5)) {
        why = "an entry without a 32-digit digest was kept";
        return false;
      }
      const std::wstring installed = file.relative_path + file.name;
      const std::wstring part = installed + L"_" + file.md5 + L".dl";
      const std::string named = ": \"" + Utf8(file.relative_path) + "\" \"" + Utf8(file.name) + "\"";
      std::string how;
      if (!StaysStrictlyBelow(installed, how) || !StaysStrictlyBelow(part, how)) {
        why = "a kept entry " + how + named;
        return false;
      }
      if (!StaysStrictlyBelow(ThroughAnsiCodePage(part), how)) {
        why = "a kept entry, once its download names it in the ANSI code page, " + how + named;
        return false;
      }
      std::wstring path = file.relative_path;
      for (wchar_t& c : path) c = c == L'/' ? L'\\' : c;
      if (!ResolvesBelow(root, root + path + file.name) ||
          !ResolvesBelow(staging, staging + path + file.name + L"_" + file.md5 + L".dl")) {
        why = "the system resolves a kept entry outside the install root or the staging "
              "folder: \"" + Utf8(file.relative_path) + "\" \"" + Utf8(file.name) + "\"";
        return false;
      }
    }
    return true;
  });
}

// The download names its part file in the ANSI code page: a text that page
// cannot hold exactly would name another file there (a full-width dot or
// reverse solidus becomes a plain one under the best-fit mapping of a
// Western page), and is unsafe; on a page that holds it, it is a name.
TEST(QVUpdateHttpRequestManagerTest, TextsTheAnsiCodePageDoesNotHoldExactlyAreUnsafe) {
  const struct {
    const wchar_t* path;
    const wchar_t* name;
  } cases[] = {
      {L"\xFF0E\xFF0E\xFF3C", L"evil.dll"},
      {L"bin/\xFF0E\xFF0E\xFF3C\xFF0E\xFF0E\xFF3C", L"evil.dll"},
      {L"bin/", L"\xFF0E\xFF0E"},
      {L"bin/", L"\xFF21.dll"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Utf8(std::wstring(c.path) + L" | " + c.name));
    const bool held = ThroughAnsiCodePage(c.path) == c.path && ThroughAnsiCodePage(c.name) == c.name;
    EXPECT_EQ(held, QVHttpRequestManager::IsSafeEntry(c.path, c.name)) << "code page " << GetACP();
  }
}

// One entry that cannot be used refuses the whole list: the others alone
// would install a mix of two versions.
TEST(QVUpdateHttpRequestManagerTest, AListWithABadEntryIsRefusedWhole) {
  const ListEntry good = {L"Common.dll", L"bin/", L"0123456789ABCDEF0123456789ABCDEF", "4096"};
  const ListEntry bad[] = {
      {L"a.dll", L"", L"\\..\\..\\..\\Windows\\x", "1"},
      {L"a.dll", L"", L"/../../x", "1"},
      {L"a.dll", L"", L"0123456789ABCDEF0123456789ABCDE", "1"},
      {L"a.dll", L"", L"0123456789ABCDEF0123456789ABCDEF0", "1"},
      {L"a.dll", L"", L"0123456789ABCDEF0123456789ABCDEG", "1"},
      {L"a.dll", L"", L" 0123456789ABCDEF0123456789ABCDE", "1"},
      {L"a.dll", L"", L"", "1"},
      {L"a.dll", L"", L"０123456789ABCDEF0123456789ABCDE", "1"},
      {L"evil.dll", L"../", L"0123456789ABCDEF0123456789ABCDEF", "1"},
      {L"NUL", L"", L"0123456789ABCDEF0123456789ABCDEF", "1"},
  };
  for (const ListEntry& entry : bad) {
    SCOPED_TRACE(Utf8(entry.name + L" | " + entry.relative_path + L" | " + entry.md5));
    for (const auto& entries : {std::vector<ListEntry>{good, entry},
                                std::vector<ListEntry>{entry, good}}) {
      QVXmlDownloadRsp rsp;
      EXPECT_FALSE(QVHttpRequestManager::ParseXmlDownloadRsp(ListXml(L"http://h/%s/", entries),
                                                             "1", &rsp));
      EXPECT_TRUE(rsp.files.empty());
    }
  }
  // Either case of the digits is a digest.
  QVXmlDownloadRsp rsp;
  EXPECT_TRUE(QVHttpRequestManager::ParseXmlDownloadRsp(
      ListXml(L"http://h/%s/", {good, {L"b.dll", L"", L"abcdef0123456789abcdef0123456789", "1"}}),
      "1", &rsp));
  EXPECT_EQ(2u, rsp.files.size());
}

TEST(QVUpdateHttpRequestManagerTest, ParsesTheListByPosition) {
  // A name beyond ASCII that the machine's code page holds (the download
  // names its files there).
  const std::wstring score =
      ThroughAnsiCodePage(L"乐谱.png") == L"乐谱.png" ? L"乐谱.png" : L"r\xE9sum\xE9.png";
  const std::string xml = ListXml(
      L"http://cdn.example.com/qv/%s/",
      {{L"Common.dll", L"bin/", L"0123456789ABCDEF0123456789ABCDEF", "4096"},
       {L"Common.dll", L"", L"FEDCBA9876543210FEDCBA9876543210", "18446744073709551615"},
       {score, L"res/", L"11111111111111111111111111111111", "7"}});
  QVXmlDownloadRsp rsp;
  ASSERT_TRUE(QVHttpRequestManager::ParseXmlDownloadRsp(xml, "1.7.0.2", &rsp));
  ASSERT_EQ(3u, rsp.files.size());
  EXPECT_EQ(L"Common.dll", rsp.files[0].name);
  EXPECT_EQ(L"bin/", rsp.files[0].relative_path);
  EXPECT_EQ(L"0123456789ABCDEF0123456789ABCDEF", rsp.files[0].md5);
  EXPECT_EQ(4096u, rsp.files[0].size);
  EXPECT_EQ(L"http://cdn.example.com/qv/1.7.0.2/bin/Common.dll", rsp.files[0].url);
  EXPECT_EQ(L"http://cdn.example.com/qv/1.7.0.2/Common.dll", rsp.files[1].url);
  EXPECT_EQ(18446744073709551615ull, rsp.files[1].size);
  EXPECT_EQ(L"http://cdn.example.com/qv/1.7.0.2/res/" + score, rsp.files[2].url);
  EXPECT_TRUE(rsp.files[0].installed_path.empty());
  EXPECT_TRUE(rsp.files[0].staged_path.empty());
}

TEST(QVUpdateHttpRequestManagerTest, BrokenListsFailAndAnEmptyListIsValid) {
  QVXmlDownloadRsp empty;
  EXPECT_TRUE(QVHttpRequestManager::ParseXmlDownloadRsp(ListXml(L"http://h/%s/", {}), "1", &empty));
  EXPECT_TRUE(empty.files.empty());

  const struct {
    const char* why;
    std::string reply;
  } broken[] = {
      {"empty", ""},
      {"not XML", "{\"code\":500,\"msg\":\"error\"}"},
      {"cut short", ListXml(L"http://h/%s/", {{L"a", L"", L"A", "1"}}).substr(0, 60)},
      {"no file list", "<update><url>http://h/%s/</url></update>"},
      {"no children", "<update/>"},
  };
  for (const auto& c : broken) {
    SCOPED_TRACE(c.why);
    QVXmlDownloadRsp rsp;
    EXPECT_FALSE(QVHttpRequestManager::ParseXmlDownloadRsp(c.reply, "1", &rsp));
    EXPECT_TRUE(rsp.files.empty());
  }

  // Size texts at the edges of the field: read as unsigned 64-bit numbers
  // without an exception, a text past the field as its largest value.
  const struct {
    const char* text;
    uint64_t size;
  } sizes[] = {
      {"0", 0},
      {"1", 1},
      {"4294967296", 1ull << 32},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", UINT64_MAX},
      {"99999999999999999999999999", UINT64_MAX},
      {"", 0},
  };
  for (const auto& c : sizes) {
    SCOPED_TRACE(c.text);
    QVXmlDownloadRsp rsp;
    ASSERT_TRUE(QVHttpRequestManager::ParseXmlDownloadRsp(
        ListXml(L"http://h/%s/", {{L"a.dll", L"", L"0123456789ABCDEF0123456789ABCDEF", c.text}}),
        "1", &rsp));
    ASSERT_EQ(1u, rsp.files.size());
    EXPECT_EQ(c.size, rsp.files[0].size);
  }

  // An entry with fewer than four fields reads the missing ones as empty:
  // without its digest it refuses the list; without its size it is kept.
  QVXmlDownloadRsp short_entry;
  EXPECT_FALSE(QVHttpRequestManager::ParseXmlDownloadRsp(
      "<u><a>http://h/</a><f><e><n>x.dll</n><p>bin/</p></e></f></u>", "1", &short_entry));
  ASSERT_TRUE(QVHttpRequestManager::ParseXmlDownloadRsp(
      "<u><a>http://h/</a><f><e><n>x.dll</n><p>bin/</p><m>0123456789abcdef0123456789abcdef</m>"
      "</e></f></u>",
      "1", &short_entry));
  ASSERT_EQ(1u, short_entry.files.size());
  EXPECT_EQ(0u, short_entry.files[0].size);
  EXPECT_EQ(L"http://h/bin/x.dll", short_entry.files[0].url);
}

class QVUpdateHttpRequestManagerPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QVHttpClient::GlobalInit();
    ASSERT_NE(0, peer_.port()) << "the update_peer fixture is not running";
    prefix_ = updatetest::UniquePrefix();
    manager_.Start();
  }
  void TearDown() override { manager_.Stop(); }

  std::wstring Url(const std::string& path) {
    return peer_.WBase() + ZNStringConvert::MultiByteToUnicodeString(prefix_ + path, CP_UTF8);
  }

  UpdatePeer peer_;
  std::string prefix_;
  QVHttpRequestManager manager_;
  MessageSink sink_;
};

QV_STARTS_THREADS("QVUpdateHttpRequestManagerPeerTest.*",
                  "the updater's request manager sends on its worker thread");
TEST_F(QVUpdateHttpRequestManagerPeerTest, UpdateListArrivesAsARecordAndIsSignedOnlyWithAQuery) {
  const std::string list = ListXml(peer_.WBase() + L"/files/%s/",
                                   {{L"a.dll", L"bin/", L"0123456789ABCDEF0123456789ABCDEF", "3"}});
  ASSERT_TRUE(peer_.Put(prefix_ + "/list", list));

  for (const std::string query : {"", "?client_type=1&version=1.7"}) {
    SCOPED_TRACE(query);
    manager_.SendXmlDownloadReq(Url("/list" + query), L"1.7.0.2", sink_.get());
    MSG msg;
    ASSERT_TRUE(sink_.Next(WM_QV_UPDATE_REQUEST_FAILED, WM_QV_UPDATE_STATISTICS_DONE, &msg));
    ASSERT_EQ(static_cast<UINT>(WM_QV_UPDATE_LIST_READY), msg.message) << msg.lParam;
    std::unique_ptr<QVXmlDownloadRsp> rsp(reinterpret_cast<QVXmlDownloadRsp*>(msg.wParam));
    ASSERT_EQ(1u, rsp->files.size());
    EXPECT_EQ(peer_.WBase() + L"/files/1.7.0.2/bin/a.dll", rsp->files[0].url);
  }
  const std::vector<std::string> log = peer_.Log(prefix_);
  ASSERT_EQ(2u, log.size());
  EXPECT_EQ("GET " + prefix_ + "/list", log[0]);
  const std::string signed_start = "GET " + prefix_ + "/list?client_type=1&version=1.7&signature=";
  ASSERT_EQ(0u, log[1].find(signed_start)) << log[1];
  EXPECT_EQ(32u, log[1].size() - signed_start.size());
}

TEST_F(QVUpdateHttpRequestManagerPeerTest, UnusableRepliesFailTheUpdateList) {
  ASSERT_TRUE(peer_.Put(prefix_ + "/error", ListXml(L"http://h/%s/", {}), 0, 0, 500));
  ASSERT_TRUE(peer_.Put(prefix_ + "/garbage", "<html><body>maintenance</body>"));
  const struct {
    const char* path;
    LPARAM code;
  } cases[] = {
      {"/error", 22},  // an error status even with a readable list
      {"/missing", 22},
      {"/garbage", QVHttpRequestManager::kReplyRejected},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    manager_.SendXmlDownloadReq(Url(c.path), L"1.7.0.2", sink_.get());
    MSG msg;
    ASSERT_TRUE(sink_.Next(WM_QV_UPDATE_REQUEST_FAILED, WM_QV_UPDATE_STATISTICS_DONE, &msg));
    ASSERT_EQ(static_cast<UINT>(WM_QV_UPDATE_REQUEST_FAILED), msg.message);
    EXPECT_EQ(static_cast<WPARAM>(QVHttpRequestManager::kRequestUpdateList), msg.wParam);
    EXPECT_EQ(c.code, msg.lParam);
  }
  // An empty address fails in the request thread too.
  manager_.SendXmlDownloadReq(L"", L"1.7.0.2", sink_.get());
  MSG msg;
  ASSERT_TRUE(sink_.Next(WM_QV_UPDATE_REQUEST_FAILED, WM_QV_UPDATE_STATISTICS_DONE, &msg));
  EXPECT_EQ(static_cast<UINT>(WM_QV_UPDATE_REQUEST_FAILED), msg.message);
}

// A list is a few KB: a reply past the bound fails instead of being held
// (and logged) whole, even when it would parse; the log names its start
// and length only.
TEST_F(QVUpdateHttpRequestManagerPeerTest, RepliesPastTheBoundFailAndAreLoggedByTheirStart) {
  const std::string list =
      ListXml(L"http://h/%s/", {{L"a.dll", L"", L"0123456789ABCDEF0123456789ABCDEF", "3"}});
  const std::string padded =
      list.substr(0, list.size() - 10) + "<!--" +
      std::string(QVHttpRequestManager::kMaxReplyBytes, 'x') + "-->" + list.substr(list.size() - 10);
  ASSERT_TRUE(peer_.Put(prefix_ + "/big", padded));
  ASSERT_TRUE(peer_.Put(prefix_ + "/bigerror", padded, 0, 0, 500));
  qvtest::CapturedLog* log = new qvtest::CapturedLog;
  log4cplus::SharedAppenderPtr appender(log);
  ZN_ROOT_LOGGER().addAppender(appender);
  for (const char* path : {"/big", "/bigerror"}) {
    SCOPED_TRACE(path);
    manager_.SendXmlDownloadReq(Url(path), L"1.7.0.2", sink_.get());
    MSG msg;
    ASSERT_TRUE(sink_.Next(WM_QV_UPDATE_REQUEST_FAILED, WM_QV_UPDATE_STATISTICS_DONE, &msg));
    ASSERT_EQ(static_cast<UINT>(WM_QV_UPDATE_REQUEST_FAILED), msg.message);
  }
  ASSERT_TRUE(peer_.Put(prefix_ + "/api2/stat", padded));
  manager_.SetStatisticsUrl(Url("/api2/stat"));
  manager_.SendStatisticsReq(L"1.7.0.2", sink_.get());
  MSG msg;
  ASSERT_TRUE(sink_.Next(WM_QV_UPDATE_REQUEST_FAILED, WM_QV_UPDATE_STATISTICS_DONE, &msg));
  EXPECT_EQ(static_cast<UINT>(WM_QV_UPDATE_REQUEST_FAILED), msg.message);
  EXPECT_EQ(CURLE_FILESIZE_EXCEEDED, msg.lParam);
  ZN_ROOT_LOGGER().removeAppender(appender);
  for (const auto& line : log->Messages()) EXPECT_LT(line.size(), 4096u);
}

TEST_F(QVUpdateHttpRequestManagerPeerTest, StatisticsArePostedToTheConfiguredAddress) {
  manager_.SetStatisticsUrl(Url("/api2/pcClientVersionStatistics"));
  manager_.SendStatisticsReq(L"1.7.0.2", sink_.get());
  MSG msg;
  ASSERT_TRUE(sink_.Next(WM_QV_UPDATE_REQUEST_FAILED, WM_QV_UPDATE_STATISTICS_DONE, &msg));
  EXPECT_EQ(static_cast<UINT>(WM_QV_UPDATE_STATISTICS_DONE), msg.message);
  const std::vector<std::string> log = peer_.Log(prefix_);
  ASSERT_EQ(1u, log.size());
  const std::string start = "POST " + prefix_ +
                            "/api2/pcClientVersionStatistics type=2&clientType=1&"
                            "clientVersion=1.7.0.2&macAddr=";
  EXPECT_EQ(0u, log[0].find(start)) << log[0];

  // Nobody listening: the failure names the statistics request.
  manager_.SetStatisticsUrl(L"http://127.0.0.1:1/api2/pcClientVersionStatistics");
  manager_.SendStatisticsReq(L"1.7.0.2", sink_.get());
  ASSERT_TRUE(sink_.Next(WM_QV_UPDATE_REQUEST_FAILED, WM_QV_UPDATE_STATISTICS_DONE, &msg));
  EXPECT_EQ(static_cast<UINT>(WM_QV_UPDATE_REQUEST_FAILED), msg.message);
  EXPECT_EQ(static_cast<WPARAM>(QVHttpRequestManager::kRequestStatistics), msg.wParam);
  EXPECT_NE(0, msg.lParam);
}

}  // namespace
}  // namespace updater
}  // namespace ZnLib
