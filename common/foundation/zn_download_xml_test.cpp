/*
 * Pins down how download list text becomes ZNDownloadXml records, in both forms of
 * ParseDownloadXML: one fills a single record from the first FILE entry, the other appends a
 * record for each entry with an address. The cases cover number and flag reading, repeated and
 * missing elements, and malformed text. The last two tests check the record's own copy and move,
 * and a fetch over HTTP from a local test server.
 */
#include "common/foundation/zn_download_xml.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/foundation/zn_internet_download.h"
#include "testing/starts_threads.h"
#include "testing/test_env.h"

namespace {

using ZnLib::ZNDownloadXml;
using ZnLib::ZNInternetDownload;

// One entry with nearly every field, plus elements that must have no effect: a differently cased
// downloadurl, an unknown element and a second FILE.
TEST(ZNDownloadXmlTest, SingleRecord) {
  const char kXml[] =
      "<?xml version=\"1.0\"?>\n"
      "<FILE>\n"
      "  <DownloadUrl>http://h/a.bin</DownloadUrl>\n"
      "  <SpareUrl>http://s1/a.bin</SpareUrl>\n"
      "  <downloadurl>ignored</downloadurl>\n"
      "  <SpareUrl>http://s2/a.bin</SpareUrl>\n"
      "  <Md5>0123ABCD</Md5>\n"
      "  <FileSize>1048576</FileSize>\n"
      "  <FileName>a.bin</FileName>\n"
      "  <UpdateType>0</UpdateType>\n"
      "  <InvalidVersion>01</InvalidVersion>\n"
      "  <TorrentUrl>http://t/a.torrent</TorrentUrl>\n"
      "  <ControlFlag>4294967296</ControlFlag>\n"
      "  <IconUrl>http://i/a.ico</IconUrl>\n"
      "  <Name>Game A</Name>\n"
      "  <realUrl>1x</realUrl>\n"
      "  <InstallType>3</InstallType>\n"
      "  <Unknown>7</Unknown>\n"
      "</FILE>\n"
      "<FILE><DownloadUrl>http://second</DownloadUrl></FILE>\n";
  const std::string before = kXml;
  ZNDownloadXml record;
  // Must be gone after the parse, which replaces the record's list instead of adding to it.
  record.m_spareUrls.push_back(L"stale");
  ASSERT_TRUE(ZNInternetDownload::ParseDownloadXML(kXml, record));
  EXPECT_EQ(before, kXml);  // the caller's text is left alone
  // Neither the lower-case downloadurl nor the second FILE replaces the first address, so element
  // names are matched with their case.
  EXPECT_EQ(L"http://h/a.bin", record.m_downloadUrl);
  EXPECT_EQ((std::vector<std::wstring>{L"http://s1/a.bin", L"http://s2/a.bin"}),
            record.m_spareUrls);
  EXPECT_EQ(L"http://s1/a.bin", record.m_spareUrl);
  EXPECT_EQ(L"0123ABCD", record.m_md5);
  EXPECT_EQ(L"1048576", record.m_fileSize);
  EXPECT_EQ(L"a.bin", record.m_fileName);
  EXPECT_FALSE(record.m_updateType);
  // Flags are read as numbers: "01" is 1 and so true, and realUrl "1x" below is also 1, since
  // reading stops at the first character that is not a digit.
  EXPECT_TRUE(record.m_invalidVersion);
  EXPECT_EQ(L"http://t/a.torrent", record.m_torrentUrl);
  // This is 2 to the power of 32, the first value that does not fit in 32 bits, so the field must
  // be read at full 64-bit width.
  EXPECT_EQ(4294967296ULL, record.m_controlFlag);
  EXPECT_EQ(L"http://i/a.ico", record.m_iconUrl);
  EXPECT_EQ(L"Game A", record.m_name);
  EXPECT_TRUE(record.m_realUrl);
  EXPECT_EQ(3u, record.m_installType);
  // The entry has no DownloadType, so the constructor's value remains.
  EXPECT_EQ(1u, record.m_downloadType);
}

// The single spare address is the entry's first, in either form, whatever
// the record held before; an entry without one leaves the field as it was,
// as every other field.
TEST(ZNDownloadXmlTest, TheSingleSpareAddressIsTheEntrysFirst) {
  // The held text is put in the record before the single form runs. In the fourth case an empty
  // first SpareUrl still counts as the first, so it replaces "held" with nothing and "b" is not
  // used. In the last case there is no SpareUrl: the single form keeps "held", while the list form
  // starts from a fresh record and gives an empty field.
  const struct {
    const char* xml;
    const wchar_t* held;
    const wchar_t* single;  // the single form's field
    const wchar_t* listed;  // the list form's field of its first entry
  } cases[] = {
      {"<FILE><DownloadUrl>u</DownloadUrl><SpareUrl>a</SpareUrl><SpareUrl>b</SpareUrl></FILE>",
       L"", L"a", L"a"},
      {"<FILE><DownloadUrl>u</DownloadUrl><SpareUrl>a</SpareUrl><SpareUrl>b</SpareUrl></FILE>",
       L"held", L"a", L"a"},
      {"<FILE><SpareUrl>a</SpareUrl><DownloadUrl>u</DownloadUrl><SpareUrl>b</SpareUrl></FILE>",
       L"", L"a", L"a"},
      {"<FILE><DownloadUrl>u</DownloadUrl><SpareUrl></SpareUrl><SpareUrl>b</SpareUrl></FILE>",
       L"held", L"", L""},
      {"<FILE><DownloadUrl>u</DownloadUrl></FILE>", L"held", L"held", L""},
  };
  for (const auto& c : cases) {
    ZNDownloadXml record;
    record.m_spareUrl = c.held;
    ASSERT_TRUE(ZNInternetDownload::ParseDownloadXML(c.xml, record)) << c.xml;
    EXPECT_EQ(c.single, record.m_spareUrl) << c.xml;
    std::vector<ZNDownloadXml> records;
    ASSERT_TRUE(ZNInternetDownload::ParseDownloadXML(c.xml, records)) << c.xml;
    ASSERT_EQ(1u, records.size()) << c.xml;
    EXPECT_EQ(c.listed, records[0].m_spareUrl) << c.xml;
  }
  // Each entry of a list has its own.
  std::vector<ZNDownloadXml> records;
  // The middle entry has no spare address, which shows that "a" does not carry over from the entry
  // before it.
  ASSERT_TRUE(ZNInternetDownload::ParseDownloadXML(
      "<FILE><DownloadUrl>1</DownloadUrl><SpareUrl>a</SpareUrl><SpareUrl>b</SpareUrl></FILE>"
      "<FILE><DownloadUrl>2</DownloadUrl></FILE>"
      "<FILE><DownloadUrl>3</DownloadUrl><SpareUrl>c</SpareUrl></FILE>",
      records));
  ASSERT_EQ(3u, records.size());
  EXPECT_EQ(L"a", records[0].m_spareUrl);
  EXPECT_EQ(L"", records[1].m_spareUrl);
  EXPECT_EQ(L"c", records[2].m_spareUrl);
}

TEST(ZNDownloadXmlTest, NumbersAndFlags) {
  // 4294967297 is expected as 1, its low 32 bits. " 5" gives 0 because the leading space already
  // ends the number, and "7z" gives 7. A flag is true only for the number 1, so "2" and "true" are
  // both false. A missing UpdateType keeps the default true, but an empty one reads as false.
  const struct {
    const char* xml;
    unsigned downloadType;
    bool realUrl;
    bool updateType;
  } cases[] = {
      {"<FILE><DownloadUrl>u</DownloadUrl><DownloadType>4294967297</DownloadType>"
       "<realUrl>2</realUrl></FILE>",
       1, false, true},
      {"<FILE><DownloadUrl>u</DownloadUrl><DownloadType> 5</DownloadType>"
       "<realUrl>true</realUrl><UpdateType></UpdateType></FILE>",
       0, false, false},
      {"<FILE><DownloadUrl>u</DownloadUrl><DownloadType>7z</DownloadType>"
       "<realUrl>1</realUrl><UpdateType>1</UpdateType></FILE>",
       7, true, true},
  };
  for (const auto& c : cases) {
    ZNDownloadXml record;
    ASSERT_TRUE(ZNInternetDownload::ParseDownloadXML(c.xml, record)) << c.xml;
    EXPECT_EQ(c.downloadType, record.m_downloadType) << c.xml;
    EXPECT_EQ(c.realUrl, record.m_realUrl) << c.xml;
    EXPECT_EQ(c.updateType, record.m_updateType) << c.xml;
  }
}

TEST(ZNDownloadXmlTest, SingleRecordFailures) {
  // A parse into one record needs well-formed text and a DownloadUrl inside a top-level FILE; each
  // text here breaks one of these, and the empty text has no entry at all.
  const char* const cases[] = {
      "<FILE><Md5>x</Md5></FILE>",                          // no DownloadUrl
      "<LIST><FILE><DownloadUrl>u</DownloadUrl></FILE></LIST>",  // not top-level
      "<FILE><DownloadUrl>u</DownloadUrl>",                 // not well-formed
      "",
  };
  for (const char* xml : cases) {
    ZNDownloadXml record;
    EXPECT_FALSE(ZNInternetDownload::ParseDownloadXML(xml, record)) << xml;
  }
  ZNDownloadXml record;
  EXPECT_FALSE(ZNInternetDownload::ParseDownloadXML(static_cast<const char*>(nullptr), record));
  // What the list did set stays set.
  EXPECT_FALSE(ZNInternetDownload::ParseDownloadXML("<FILE><Md5>x</Md5></FILE>", record));
  // The result is false for want of an address, yet the digest read on the way stays in the
  // record, so callers cannot take a failed parse to mean an untouched record.
  EXPECT_EQ(L"x", record.m_md5);
}

TEST(ZNDownloadXmlTest, ListOfRecords) {
  // Elements before the first FILE are skipped, but after it a sibling of another name counts as
  // an entry too, so OTHER yields a record. The FILE without an address yields none.
  const char kXml[] =
      "<NOTE><DownloadUrl>before the first FILE</DownloadUrl></NOTE>"
      "<FILE><DownloadUrl>http://one</DownloadUrl><InstallType>3</InstallType>"
      "<SpareUrl>s</SpareUrl></FILE>"
      "<FILE><Md5>no address</Md5></FILE>"
      "<OTHER><DownloadUrl>http://three</DownloadUrl></OTHER>";
  std::vector<ZNDownloadXml> records(1);
  ASSERT_TRUE(ZNInternetDownload::ParseDownloadXML(kXml, records));
  ASSERT_EQ(3u, records.size());  // appended to what was there
  EXPECT_EQ(L"http://one", records[1].m_downloadUrl);
  // The entry says 3, but the list form leaves the install type at its default, unlike the single
  // form.
  EXPECT_EQ(0u, records[1].m_installType);
  EXPECT_EQ(std::vector<std::wstring>{L"s"}, records[1].m_spareUrls);
  EXPECT_EQ(L"http://three", records[2].m_downloadUrl);

  std::vector<ZNDownloadXml> none;
  // An entry without an address is passed over here, not treated as a failure, so the call
  // succeeds with nothing added.
  EXPECT_TRUE(ZNInternetDownload::ParseDownloadXML("<FILE><Md5>x</Md5></FILE>", none));
  EXPECT_TRUE(none.empty());
  // No FILE at the top level is a failure, as is the unclosed element on the next line.
  EXPECT_FALSE(ZNInternetDownload::ParseDownloadXML("<LIST><FILE/></LIST>", none));
  EXPECT_FALSE(ZNInternetDownload::ParseDownloadXML("<FILE>", none));
}

TEST(ZNDownloadXmlTest, MoveTakesTheSpareList) {
  ZNDownloadXml source;
  source.m_downloadUrl = L"u";
  source.m_spareUrls = {L"a", L"b"};
  // Copying first shows that a copy leaves the source's list in place, ready for the move below.
  ZNDownloadXml copy(source);
  EXPECT_EQ(source.m_spareUrls, copy.m_spareUrls);
  ZNDownloadXml moved(std::move(source));
  EXPECT_EQ((std::vector<std::wstring>{L"a", L"b"}), moved.m_spareUrls);
  EXPECT_TRUE(source.m_spareUrls.empty());
  // The address arrives as well, though only the list is taken from the source.
  EXPECT_EQ(L"u", moved.m_downloadUrl);
  ZNDownloadXml assigned;
  assigned = std::move(moved);
  EXPECT_EQ(2u, assigned.m_spareUrls.size());
  EXPECT_TRUE(moved.m_spareUrls.empty());
}

QV_STARTS_THREADS("ZNDownloadXmlTest.FetchedFromAServer",
                  "Wine's WinINet may start its connection collector thread");
TEST(ZNDownloadXmlTest, FetchedFromAServer) {
  const int port = qvtest::PeerPort("net_nginx");
  // A port of 0 means the test server is not running, which fails the test at once instead of at
  // the fetch.
  ASSERT_NE(0, port) << "the net_nginx peer is not running";
  const std::wstring base = L"http://127.0.0.1:" + std::to_wstring(port);
  ZNDownloadXml record;
  // The values expected below are those of the list.xml that the server holds.
  ASSERT_TRUE(ZNInternetDownload::GetDownloadXML(base + L"/static/list.xml", record));
  EXPECT_EQ(L"http://h/a.bin", record.m_downloadUrl);
  EXPECT_EQ(L"ABC", record.m_md5);
  EXPECT_EQ(L"5000", record.m_fileSize);
  EXPECT_EQ(3u, record.m_installType);
  // A list the server does not have must come back as a failure.
  EXPECT_FALSE(ZNInternetDownload::GetDownloadXML(base + L"/static/missing.xml", record));
}

}  // namespace
