#include "common/hooks/zn_secret_download.h"

#include <windows.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/foundation/zn_download_xml.h"
#include "common/foundation/zn_internet_download.h"
#include "common/foundation/zn_internet_session.h"
#include "testing/scoped_temp_dir.h"
#include "testing/starts_threads.h"
#include "testing/test_env.h"

namespace {

using ZnLib::ZNBuffer;
using ZnLib::ZNKeyTypes;
using ZnLib::ZNSecretDownload;

// Lets the tests give a key type as a plain number, the same one that stands in the peer's paths:
// Key(5) goes with /secret/5/.
ZNKeyTypes Key(int value) { return static_cast<ZNKeyTypes>(value); }

// Cuts the program's full path at its last backslash, so C:\t\a.exe gives C:\t. The result has no
// trailing separator; callers add their own.
std::wstring TestFolder() {
  wchar_t exe[MAX_PATH];
  GetModuleFileNameW(nullptr, exe, MAX_PATH);
  std::wstring folder(exe);
  return folder.substr(0, folder.find_last_of(L'\\'));
}

// How often the stand-in library's entry points were called in this process.
int Calls(int which) {
  // Looks the library up without loading it, so counting has no side effect. Before the library is
  // loaded the answer is -1, which is why a test that compares counts calls Init first.
  HMODULE library = GetModuleHandleW(L"Q5UrlEncrypt.dll");
  if (library == nullptr) return -1;
  // The step through void* keeps compilers from warning about a cast between unrelated function
  // types.
  auto calls = reinterpret_cast<int (*)(int)>(
      reinterpret_cast<void*>(GetProcAddress(library, "StandIn_Calls")));
  return calls ? calls(which) : -1;
}
enum { kDecodeDataCalls = 3 };

// Takes the length from the caller instead of looking for a zero byte, so zeros inside the data
// survive and the one behind it stays out.
std::string Text(const ZNBuffer<unsigned char>& buffer, unsigned length) {
  return std::string(reinterpret_cast<const char*>(buffer.data()), length);
}

ZNBuffer<unsigned char> Bytes(const std::string& bytes) {
  ZNBuffer<unsigned char> buffer(static_cast<unsigned>(bytes.size()));
  for (size_t i = 0; i < bytes.size(); ++i) buffer.data()[i] = static_cast<unsigned char>(bytes[i]);
  // The bytes were written through the raw pointer, which tells the buffer nothing about how many
  // are valid, so the length is recorded here.
  buffer.SetDataLength(static_cast<unsigned>(bytes.size()));
  return buffer;
}

TEST(ZNSecretDownloadTest, TransformsTextsAndDataThroughTheLibraryByKey) {
  ASSERT_TRUE(ZNSecretDownload::Init()) << "Q5UrlEncrypt.dll beside the test program";
  struct Case {
    const wchar_t* text;
    int key;
    const wchar_t* encoded;  // null: only the round trip is checked
  };
  // The fixed result shows the shape of an encoded address: everything up to the question mark
  // stays, and the single character A becomes four hex digits, two for each of its two bytes. A
  // text without a question mark must change as well.
  const Case cases[] = {
      {L"http://h/p?A", 0, L"http://h/p?9e76"},
      {L"http://127.0.0.1/p?a=1&b=2", 0, nullptr},
      {L"http://127.0.0.1/p?a=1&b=2", 7, nullptr},
      {L"no query at all", 3, nullptr},
      {L"http://h/p?\x540d=\xff10", 9, nullptr},
      {L"", 1, L""},
  };
  for (const Case& c : cases) {
    std::wstring encoded, decoded;
    ASSERT_TRUE(ZNSecretDownload::EncodeUrl(c.text, Key(c.key), encoded)) << c.text;
    if (c.encoded) {
      EXPECT_EQ(c.encoded, encoded);
    }
    // The empty text encodes to itself, so only other texts must differ from their encoded form.
    if (*c.text) {
      EXPECT_NE(c.text, encoded);
    }
    ASSERT_TRUE(ZNSecretDownload::DecodeUrl(encoded, Key(c.key), decoded)) << c.text;
    EXPECT_EQ(c.text, decoded);
  }
  std::wstring key0, key7, out = L"untouched";
  ASSERT_TRUE(ZNSecretDownload::EncodeUrl(L"http://h/?x=1", Key(0), key0));
  ASSERT_TRUE(ZNSecretDownload::EncodeUrl(L"http://h/?x=1", Key(7), key7));
  EXPECT_NE(key0, key7) << "the key type reaches the library";
  // The text put into `out` beforehand shows that a failed decode leaves the caller's string
  // alone.
  EXPECT_FALSE(ZNSecretDownload::DecodeUrl(L"http://h/?not-hex", Key(0), out));
  EXPECT_EQ(L"untouched", out);

  // Data: known output, then the way back into an empty buffer, which grows
  // to hold the bytes and the zero byte behind them.
  std::wstring wide;
  // The length 2 is given because the literal begins with a zero byte, which would otherwise end
  // the string at once. Two bytes come out as four hex digits.
  ASSERT_TRUE(ZNSecretDownload::EncodeData(Bytes(std::string("\x00\xff", 2)), Key(0), wide));
  EXPECT_EQ(L"370f", wide);
  ZNBuffer<unsigned char> decoded;
  ASSERT_TRUE(ZNSecretDownload::DecodeData(Bytes("370f"), Key(0), decoded));
  EXPECT_EQ(std::string("\x00\xff", 2), Text(decoded, decoded.GetDataLength()));
  ASSERT_GE(decoded.GetCapacity(), 3u);
  EXPECT_EQ(0, decoded.data()[2]);
  const std::string longText(100000, 'q');
  std::string narrow, back;
  ASSERT_TRUE(ZNSecretDownload::EncodeData(longText, Key(4), narrow));
  // Each byte takes two hex digits, so 100000 bytes give 200000.
  EXPECT_EQ(200000u, narrow.size());
  ASSERT_TRUE(ZNSecretDownload::DecodeString(narrow, Key(4), back));
  // A plain comparison keeps a failure from printing both long texts.
  EXPECT_TRUE(back == longText);
  EXPECT_FALSE(ZNSecretDownload::DecodeString("37f", Key(0), back)) << "odd digit count";
  // "zz" has an even number of characters, so here the characters themselves must be refused, not
  // the count.
  EXPECT_FALSE(ZNSecretDownload::DecodeData(Bytes("zz"), Key(0), decoded));
}

class ZNSecretDownloadPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = qvtest::PeerPort("transfer_py");
    // A fatal failure in SetUp skips the test body, but TearDown still runs.
    ASSERT_NE(0, port_) << "the transfer_py peer is not running";
    ZnLib::ZNInternetDownload::SetPostPortForTesting(static_cast<unsigned short>(port_));
  }
  // Runs even when a test stops at a failed ASSERT, so a test that switches encryption off can't
  // affect the ones after it.
  void TearDown() override {
    ZnLib::ZNInternetDownload::SetPostPortForTesting(80);
    ZNSecretDownload::SetEncrypted(true);
  }
  std::wstring Url(const std::wstring& path) const {
    return L"http://127.0.0.1:" + std::to_wstring(port_) + path;
  }
  int port_ = 0;
};

QV_STARTS_THREADS("ZNSecretDownloadPeerTest.*",
                  "Wine's WinINet may start its connection collector thread");
TEST_F(ZNSecretDownloadPeerTest, EveryTransferEncodesTheAddressAndDecodesTheReply) {
  // The peer decodes the query with the key named in the path and echoes
  // the request encoded with it.
  ZNBuffer<unsigned char> buffer;
  unsigned length = 0;
  // One comparison covers both directions: the peer can echo a=1&b=2 only after decoding the query
  // with key 5, and the echo is readable only after the reply was decoded with it.
  ASSERT_TRUE(ZNSecretDownload::DownloadToBuffer(Key(5), Url(L"/secret/5/echo?a=1&b=2"), buffer,
                                                 length, 0, nullptr));
  EXPECT_EQ("GET /secret/5/echo?a=1&b=2", Text(buffer, length));
  // The zero byte lies behind the counted length, so the reply can also be read as a C string.
  EXPECT_EQ(0, buffer.data()[length]);

  ZnLib::ZNInternetSession session;
  // The buffer still holds the 26 characters of the first reply. This reply has 22, so the
  // comparison also depends on the length being set anew.
  ASSERT_TRUE(ZNSecretDownload::DownloadToBufferSameSession(Key(5), session,
                                                            Url(L"/secret/5/echo?s=1"), buffer,
                                                            length, 0));
  EXPECT_EQ("GET /secret/5/echo?s=1", Text(buffer, length));

  ASSERT_TRUE(ZNSecretDownload::DownloadToBuffer(Key(3), Url(L"/secret/3/echo?p=1"), L"body=x y",
                                                 buffer, length, 0));
  EXPECT_EQ("POST /secret/3/echo?p=1 body=x y", Text(buffer, length)) << "the body goes unchanged";

  ZnLib::ZNDownloadXml record;
  // The same list is read in both forms: the single-record form yields a.bin, the vector form two
  // records with b.bin as the second.
  ASSERT_TRUE(ZNSecretDownload::GetDownloadXML(Key(2), Url(L"/secret/2/list?v=1"), record));
  EXPECT_EQ(L"http://h/a.bin", record.m_downloadUrl);
  EXPECT_EQ(L"ABC", record.m_md5);
  std::vector<ZnLib::ZNDownloadXml> records;
  ASSERT_TRUE(ZNSecretDownload::GetDownloadXML(Key(2), Url(L"/secret/2/list?v=1"), records));
  ASSERT_EQ(2u, records.size());
  EXPECT_EQ(L"http://h/b.bin", records[1].m_downloadUrl);

  EXPECT_TRUE(ZNSecretDownload::OpenUrl(Key(5), Url(L"/secret/5/echo?o=1")));
  EXPECT_TRUE(ZNSecretDownload::OpenUrl(Key(5), Url(L"/secret/5/echo?o=1"), L"b=1"));
  EXPECT_FALSE(ZNSecretDownload::OpenUrl(Key(5), Url(L"/not-secret?o=1"), L"b=1"))
      << "the peer answers 400 to a query it cannot decode";
}

TEST_F(ZNSecretDownloadPeerTest, RepliesThatDoNotDecodeAndEncodingOff) {
  // Loads the library before the first count is taken; otherwise Calls would give -1 instead of a
  // number of calls.
  ASSERT_TRUE(ZNSecretDownload::Init());
  ZNBuffer<unsigned char> buffer;
  // Starts at a value that no reply here has, so the 0 expected below must have been written by
  // the transfer.
  unsigned length = 99;
  const int decodes = Calls(kDecodeDataCalls);
  ASSERT_TRUE(ZNSecretDownload::DownloadToBuffer(Key(5), Url(L"/secret/5/empty?e=1"), buffer,
                                                 length, 0, nullptr));
  EXPECT_EQ(0u, length);
  EXPECT_EQ(decodes, Calls(kDecodeDataCalls)) << "zero bytes are not decoded";
  ZnLib::ZNDownloadXml record;
  // The transfer of an empty reply succeeds, but there is no record to read in it, so the XML form
  // reports failure.
  EXPECT_FALSE(ZNSecretDownload::GetDownloadXML(Key(5), Url(L"/secret/5/empty?e=1"), record));

  // A reply that does not decode stays as it came.
  ASSERT_TRUE(ZNSecretDownload::DownloadToBuffer(Key(5), Url(L"/secret/5/plain?e=1"), buffer,
                                                 length, 0, nullptr));
  EXPECT_EQ("plain reply", Text(buffer, length));

  ZNSecretDownload::SetEncrypted(false);
  std::wstring same, untouched = L"untouched";
  EXPECT_TRUE(ZNSecretDownload::EncodeUrl(L"http://h/?x=1", Key(0), same));
  EXPECT_EQ(L"http://h/?x=1", same);
  // With encoding off, EncodeUrl hands the address through, while EncodeData reports success
  // without writing its output. A caller must not take true to mean that the output was filled.
  EXPECT_TRUE(ZNSecretDownload::EncodeData(Bytes("ab"), Key(0), untouched));
  EXPECT_EQ(L"untouched", untouched);
  ASSERT_TRUE(ZNSecretDownload::DownloadToBuffer(Key(5), Url(L"/ignore-range/file/300"), buffer, length, 0,
                                                 nullptr));
  ASSERT_EQ(300u, length) << "the plain transfer, not decoded";
  // The expected bytes count from 0 to 250 and start again, so byte 251 is 0 again. The ASSERT
  // stops at the first wrong byte instead of reporting up to 300.
  for (unsigned i = 0; i < length; ++i) ASSERT_EQ(i % 251, buffer.data()[i]) << i;
}

// The library is bound once per process, so the cases of where it lies run
// in a child program copied into folders prepared for each.
TEST_F(ZNSecretDownloadPeerTest, FindsTheLibraryBesideOrAboveTheProgramOnly) {
  // These lines are the same in each case: with encoding off the calls succeed wherever the
  // library lies, and it is not even loaded.
  const std::string off = "off.EncodeUrl=1\noff.DecodeData=1\noff.Download=1\noff.loaded=0\n";
  struct Case {
    const char* name;
    const wchar_t* library;  // the build to use, or null for none
    const wchar_t* where;    // relative to the program's folder
    std::string expected;
  };
  // Init tells only that the library was loaded: without Encode it gives 1, yet the calls after it
  // fail. Without DecodeData the encoding calls and transfers still work, but the replies stay
  // undecoded, so they read "other" instead of "echo" and hold no XML records.
  const Case cases[] = {
      {"one folder up", L"Q5UrlEncrypt.dll", L"..",
       off + "EncodeUrl=1\nInit=1\nDecodeUrl=1\nEncodeData=1\nEncodeDataText=1\nDecodeData=1\n"
             "DecodeString=1\nGet=1 echo\nPost=1 echo\nSameSession=1 echo\nXmlOne=1\nXmlList=1\n"
             "OpenGet=1\nOpenPost=1\nloaded=1\n"},
      {"none", nullptr, L".",
       off + "EncodeUrl=0\nInit=0\nDecodeUrl=0\nEncodeData=0\nEncodeDataText=0\nDecodeData=0\n"
             "DecodeString=0\nGet=0\nPost=0\nSameSession=0\nXmlOne=0\nXmlList=0\n"
             "OpenGet=0\nOpenPost=0\nloaded=0\n"},
      {"lacking Encode", L"urlencrypt_no_encode\\Q5UrlEncrypt.dll", L".",
       off + "EncodeUrl=0\nInit=1\nDecodeUrl=0\nEncodeData=0\nEncodeDataText=0\nDecodeData=0\n"
             "DecodeString=0\nGet=0\nPost=0\nSameSession=0\nXmlOne=0\nXmlList=0\n"
             "OpenGet=0\nOpenPost=0\nloaded=1\n"},
      {"lacking DecodeData", L"urlencrypt_no_decode_data\\Q5UrlEncrypt.dll", L".",
       off + "EncodeUrl=1\nInit=1\nDecodeUrl=1\nEncodeData=1\nEncodeDataText=1\nDecodeData=0\n"
             "DecodeString=0\nGet=1 other\nPost=1 other\nSameSession=1 other\nXmlOne=0\n"
             "XmlList=0\nOpenGet=1\nOpenPost=1\nloaded=1\n"},
  };
  for (const Case& c : cases) {
    qvtest::ScopedTempDir dir;
    // The program gets a subfolder, so that ".." still lies inside this case's own temporary
    // folder and no case sees a library left by another.
    const std::wstring folder = dir.Join(L"program");
    ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr));
    const std::wstring probe = folder + L"\\zn_secret_probe.exe";
    ASSERT_TRUE(CopyFileW((TestFolder() + L"\\zn_secret_probe.exe").c_str(), probe.c_str(), FALSE));
    if (c.library) {
      // The copy is named Q5UrlEncrypt.dll whichever build it comes from; only the source path
      // tells the builds apart.
      ASSERT_TRUE(CopyFileW((TestFolder() + L"\\" + c.library).c_str(),
                            (folder + L"\\" + c.where + L"\\Q5UrlEncrypt.dll").c_str(), FALSE))
          << c.name;
    }
    const std::wstring output = dir.Join(L"out.txt");
    // The paths are quoted because they may contain spaces. CreateProcessW may write into the
    // command line, so it gets a modifiable string and not a literal.
    std::wstring line = L"\"" + probe + L"\" " + std::to_wstring(port_) + L" \"" + output + L"\"";
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process = {};
    // The child also starts in its own folder. With this program's current directory it could come
    // upon the library that lies beside the test program.
    ASSERT_TRUE(CreateProcessW(nullptr, &line[0], nullptr, nullptr, FALSE, 0, nullptr,
                               folder.c_str(), &startup, &process))
        << c.name;
    CloseHandle(process.hThread);
    // A child that hangs is ended after 60 s. The checks come only after the handle is closed,
    // since a failed ASSERT leaves the test at once.
    const DWORD waited = WaitForSingleObject(process.hProcess, 60000);
    if (waited != WAIT_OBJECT_0) TerminateProcess(process.hProcess, 1);
    DWORD code = 1;
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hProcess);
    ASSERT_EQ(WAIT_OBJECT_0, waited) << c.name;
    ASSERT_EQ(0u, code) << c.name;
    EXPECT_EQ(c.expected, qvtest::ReadFileBytes(output)) << c.name;
  }
}

}  // namespace
