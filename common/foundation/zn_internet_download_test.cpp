/*
 * Runs the download functions against two local HTTP peers and checks the bytes, lengths, names
 * and return values they hand back. SetUp fetches the peers' ports, Nginx() and Py() turn a path
 * into an address on one of them, and Pattern() recomputes the served bytes so that no expected
 * data has to be stored. The tests go from memory buffers through POST forms to named files, files
 * already open and folders. The POST port and the current directory belong to the whole process,
 * so the tests that change them put them back.
 */
#include "common/foundation/zn_internet_download.h"

#include <windows.h>
#include <wininet.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/foundation/zn_base_event.h"
#include "common/foundation/zn_file.h"
#include "common/foundation/zn_file_path_utils.h"
#include "common/foundation/zn_internet_info.h"
#include "common/foundation/zn_internet_session.h"
#include "testing/scoped_temp_dir.h"
#include "testing/starts_threads.h"
#include "testing/test_env.h"

namespace {

using ZnLib::ZNBuffer;
using ZnLib::ZNInternetDownload;
using ZnLib::ZNInternetInfo;

// 10485760 bytes, the size assumed for a reply without a length. It serves as the largest chunked
// reply that must succeed and as the limit on what a failed download may allocate.
const unsigned kTenMiB = 10 * 1024 * 1024;

// The peers' test data: byte i is i % 251.
std::string Pattern(size_t size) {
  // 251 is prime, so the pattern never lines up with power-of-two blocks: 4096 % 251 is 80, and a
  // lost or repeated 4096-byte block therefore shifts all that follows and fails the comparison.
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i % 251);
  return bytes;
}

// The length is passed separately because the buffer is larger than its data, and the text can't
// be measured by its NUL because the pattern itself starts with a zero byte. `length` must not
// exceed the buffer's capacity.
std::string Bytes(const ZNBuffer<unsigned char>& buffer, unsigned length) {
  return std::string(reinterpret_cast<const char*>(buffer.data()), length);
}

// Cuts the entries down to their last path component, so that tests can compare them with bare
// file names.
std::vector<std::wstring> Entries(const std::wstring& folder) {
  std::vector<std::wstring> names;
  ZnLib::ZNFilePathUtils::GetAllSons(folder, names);
  for (std::wstring& name : names) name = ZnLib::ZNFilePathUtils::FileName(name);
  return names;
}

// Against nginx (net_nginx: Content-Length, chunked replies, redirects,
// Content-Disposition) and the Python peer (net_py: short, slow and odd
// replies, POST bodies).
class ZNInternetDownloadTest : public ::testing::Test {
 protected:
  // A port of 0 stands for a peer that isn't running. A failed ASSERT here keeps googletest from
  // running the test body, so no request goes to port 0.
  void SetUp() override {
    nginx_ = qvtest::PeerPort("net_nginx");
    py_ = qvtest::PeerPort("net_py");
    ASSERT_NE(0, nginx_) << "the net_nginx peer is not running";
    ASSERT_NE(0, py_) << "the net_py peer is not running";
  }

  std::wstring Nginx(const std::wstring& path) const {
    return L"http://127.0.0.1:" + std::to_wstring(nginx_) + path;
  }
  std::wstring Py(const std::wstring& path) const {
    return L"http://127.0.0.1:" + std::to_wstring(py_) + path;
  }

  // INTERNET_FLAG_RELOAD makes WinINet fetch from the peer instead of its cache; a cached copy
  // would hide the failures and delays these tests depend on.
  bool ToBuffer(const std::wstring& url, ZNBuffer<unsigned char>& buffer, unsigned& length,
                void* cancel = nullptr, unsigned long timeoutMs = 0) {
    return ZNInternetDownload::DownloadToBuffer(url, buffer, length, INTERNET_FLAG_RELOAD, cancel,
                                                timeoutMs);
  }

  int nginx_ = 0;
  int py_ = 0;
  // googletest builds a new fixture for each test, so files from one test are not seen by the
  // next.
  qvtest::ScopedTempDir dir_;
};

QV_STARTS_THREADS("ZNInternetDownloadTest.*",
                  "Wine's WinINet may start its connection collector thread");
TEST_F(ZNInternetDownloadTest, BufferWithContentLength) {
  ZNBuffer<unsigned char> buffer;
  unsigned length = 0;
  ASSERT_TRUE(ToBuffer(Nginx(L"/static/data5000.bin"), buffer, length));
  EXPECT_EQ(5000u, length);
  // One byte more than the data: the extra one holds the zero checked at index 5000 and is not
  // counted in `length`.
  EXPECT_EQ(5001u, buffer.GetCapacity());
  EXPECT_EQ(Pattern(5000), Bytes(buffer, length));
  EXPECT_EQ(0, buffer[5000]);

  // Two downloads on one session show that the first leaves it usable. The buffer still holds the
  // 5000 bytes from above, so the comparison only passes if `length` comes back as 200.
  ZnLib::ZNInternetSession session;
  ASSERT_TRUE(session.IsOpen());
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(ZNInternetDownload::DownloadToBufferSameSession(
        session, Nginx(L"/static/data200.bin"), buffer, length, INTERNET_FLAG_RELOAD, nullptr,
        10000));
    EXPECT_EQ(Pattern(200), Bytes(buffer, length));
  }
}

// A chunked reply has no Content-Length, so its size is known only when the data ends. The replies
// lie well below the assumed 10485760 bytes, exactly at it, and above it.
TEST_F(ZNInternetDownloadTest, BufferWithoutContentLength) {
  ZNBuffer<unsigned char> buffer;
  unsigned length = 0;
  ASSERT_TRUE(ToBuffer(Nginx(L"/chunked/data5000.bin"), buffer, length));
  EXPECT_EQ(5000u, length);
  EXPECT_EQ(Pattern(5000), Bytes(buffer, length));
  EXPECT_EQ(0, buffer[5000]);

  // Exactly the size assumed for an unknown length still ends in time...
  ASSERT_TRUE(ToBuffer(Nginx(L"/chunked/exact10m.bin"), buffer, length));
  EXPECT_EQ(kTenMiB, length);
  EXPECT_EQ(Pattern(kTenMiB), Bytes(buffer, length));
  // ...while a longer reply would be cut: that is a failure, not a result.
  EXPECT_FALSE(ToBuffer(Nginx(L"/chunked/big11m.bin"), buffer, length));
}

TEST_F(ZNInternetDownloadTest, BufferFailures) {
  // 4294967295 is the largest 32-bit value, so adding one byte for the closing zero would wrap it
  // to 0. 3000000000 does not wrap but is far above the assumed size.
  const std::wstring urls[] = {
      Nginx(L"/missing.bin"),
      Nginx(L"/status/500"),
      Nginx(L"/static/empty.bin"),  // Content-Length 0
      // Announces 1000 bytes, sends 600, closes.
      Py(L"/short?announce=1000&send=600"),
      // A length no buffer can take, and far more than arrives.
      Py(L"/length?value=4294967295&send=10"),
      Py(L"/length?value=3000000000&send=10"),
      L"http://127.0.0.1:1/nothing-listens",
  };
  for (const std::wstring& url : urls) {
    ZNBuffer<unsigned char> buffer;
    // A marker that matches none of the replies: finding it unchanged proves that a failed
    // download leaves the caller's length alone.
    unsigned length = 12345;
    EXPECT_FALSE(ToBuffer(url, buffer, length)) << url;
    EXPECT_EQ(12345u, length) << url;
    // Never allocated from the claim alone.
    EXPECT_LE(buffer.GetCapacity(), kTenMiB + 1) << url;
  }
}

TEST_F(ZNInternetDownloadTest, BufferCancelAndTimeout) {
  ZnLib::ZNBaseEvent cancel;
  // The event starts signalled and stays so until Reset, which is why both downloads below fail.
  ASSERT_EQ(0u, cancel.Create(true, true));
  ZNBuffer<unsigned char> buffer;
  unsigned length = 0;
  EXPECT_FALSE(ToBuffer(Nginx(L"/static/data5000.bin"), buffer, length, cancel));
  EXPECT_FALSE(ToBuffer(Nginx(L"/chunked/data5000.bin"), buffer, length, cancel));
  ASSERT_EQ(0u, cancel.Reset());
  // The same event, now reset, lets the same address through, so the failures above came from the
  // signal and not from the peer.
  EXPECT_TRUE(ToBuffer(Nginx(L"/chunked/data5000.bin"), buffer, length, cancel, 10000));

  // 20 pieces 100 ms apart against a time-out of 300 ms, with and without a
  // Content-Length.
  for (const wchar_t* query : {L"", L"&nolength=1"}) {
    // The whole reply would take about 2 seconds (20 x 100 ms), so ending below 1500 ms means the
    // time-out stopped it. No single gap reaches 300 ms, so a limit on each read would not fire;
    // the time-out has to cover the whole transfer.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(ToBuffer(Py(std::wstring(L"/slow?size=20000&chunk=1000&delay=100") + query),
                          buffer, length, nullptr, 300))
        << query;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
  }
}

TEST_F(ZNInternetDownloadTest, PostForms) {
  // The form calls take a server name without a port, so the peer's port has to be set on the
  // class, where it affects every later form call in the process.
  ZNInternetDownload::SetPostPortForTesting(static_cast<unsigned short>(py_));
  ZNBuffer<unsigned char> buffer;
  unsigned length = 0;
  EXPECT_TRUE(ZNInternetDownload::DownloadToBuffer(L"127.0.0.1", L"/echo", L"name=x&v=1", buffer,
                                                   length, 0));
  EXPECT_EQ("got:name=x&v=1", Bytes(buffer, length));
  // The peer does reply here, but a status of 404 makes the form call fail.
  EXPECT_FALSE(ZNInternetDownload::DownloadToBuffer(L"127.0.0.1", L"/echo?status=404", L"a=1",
                                                    buffer, length, 0));
  EXPECT_TRUE(ZNInternetDownload::OpenUrlA(L"127.0.0.1", L"/echo", L"a=1"));
  EXPECT_FALSE(ZNInternetDownload::OpenUrlA(L"127.0.0.1", L"/echo?status=404", L"a=1"));
  // Only EXPECT checks stand between the two port calls, so a failed one still reaches this line.
  // An ASSERT would leave the test early with the peer's port still set.
  ZNInternetDownload::SetPostPortForTesting(80);

  // Opening is all that counts for the URL form.
  const std::string missing = "http://127.0.0.1:" + std::to_string(nginx_) + "/missing.bin";
  EXPECT_TRUE(ZNInternetDownload::OpenUrlA(missing));
  EXPECT_FALSE(ZNInternetDownload::OpenUrlA("http://127.0.0.1:1/"));
}

TEST_F(ZNInternetDownloadTest, ToFile) {
  // Neither `a` nor `a\b` exists yet, so the download has to create the folders on the way.
  const std::wstring path = dir_.Join(L"a\\b\\data.bin");
  ZNInternetInfo info;
  ASSERT_TRUE(
      ZNInternetDownload::DownloadToFile(Nginx(L"/static/data5000.bin"), path, nullptr, &info, 0));
  EXPECT_EQ(Pattern(5000), qvtest::ReadFileBytes(path));
  EXPECT_EQ(5000u, info.GetTotalRead());
  EXPECT_EQ(5000u, info.GetTotalLength());

  // An existing file is replaced, not overwritten in part.
  ASSERT_TRUE(ZNInternetDownload::DownloadToFile(Nginx(L"/static/data200.bin"), path, nullptr,
                                                 nullptr, 200));
  // 200 bytes replace 5000; without truncation the last 4800 old bytes would still be there.
  EXPECT_EQ(Pattern(200), qvtest::ReadFileBytes(path));

  // The caller's length against the reply's.
  const std::wstring other = dir_.Join(L"other.bin");
  // The last argument is the length the caller expects: 200 arriving against 100 expected is a
  // failure and leaves no file. An argument of 0, as used further down, expects nothing in
  // particular.
  EXPECT_FALSE(ZNInternetDownload::DownloadToFile(Nginx(L"/static/data200.bin"), other, nullptr,
                                                  nullptr, 100));
  EXPECT_FALSE(ZnLib::ZNFilePathUtils::IsExists(other));
  EXPECT_FALSE(ZNInternetDownload::DownloadToFile(Nginx(L"/chunked/data200.bin"), other, nullptr,
                                                  nullptr, 100));
  ASSERT_TRUE(ZNInternetDownload::DownloadToFile(Nginx(L"/chunked/data200.bin"), other, nullptr,
                                                 nullptr, 200));
  EXPECT_EQ(Pattern(200), qvtest::ReadFileBytes(other));
  ASSERT_TRUE(ZNInternetDownload::DownloadToFile(Nginx(L"/chunked/data5000.bin"), other, nullptr,
                                                 nullptr, 0));
  EXPECT_EQ(Pattern(5000), qvtest::ReadFileBytes(other));

  // A bare name means the current folder.
  wchar_t current[MAX_PATH] = {};
  // The current directory belongs to the process. The result is kept in `bare` and the directory
  // restored before any check, because an ASSERT in between would leave later tests in the
  // temporary folder, which Windows can't delete while it is current.
  ASSERT_NE(0u, GetCurrentDirectoryW(MAX_PATH, current));
  ASSERT_TRUE(SetCurrentDirectoryW(dir_.Path().c_str()));
  const bool bare = ZNInternetDownload::DownloadToFile(Nginx(L"/static/data200.bin"), L"bare.bin",
                                                       nullptr, nullptr, 0);
  SetCurrentDirectoryW(current);
  ASSERT_TRUE(bare);
  // Guards against the bare name being taken for a folder to create.
  EXPECT_FALSE(ZnLib::ZNFilePathUtils::IsDirectory(dir_.Join(L"bare.bin")));
  EXPECT_EQ(Pattern(200), qvtest::ReadFileBytes(dir_.Join(L"bare.bin")));

  EXPECT_FALSE(ZNInternetDownload::DownloadToFile(Nginx(L"/missing.bin"), dir_.Join(L"m.bin"),
                                                  nullptr, nullptr, 0));
  EXPECT_FALSE(ZNInternetDownload::DownloadToFile(Py(L"/short?announce=1000&send=600"),
                                                  dir_.Join(L"short.bin"), nullptr, nullptr, 0));
}

TEST_F(ZNInternetDownloadTest, ToFileCancelledFromAnotherThread) {
  ZnLib::ZNBaseEvent cancel;
  ASSERT_EQ(0u, cancel.Create(true, false));
  // The full reply would take about 5 seconds (100 x 50 ms). Cancelling after 400 ms leaves time
  // for some pieces to arrive, but far from all.
  std::thread canceller([&cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    cancel.Set();
  });
  // 100 pieces 50 ms apart and no Content-Length: only the cancel ends it.
  const bool done = ZNInternetDownload::DownloadToFile(
      Py(L"/slow?size=100000&chunk=1000&delay=50&nolength=1"), dir_.Join(L"slow.bin"), cancel,
      nullptr, 0);
  // Joined before any check: destroying a joinable std::thread ends the process, and the thread
  // uses `cancel` by reference.
  canceller.join();
  EXPECT_FALSE(done);
  // A cancelled download keeps the part already written, so the file is neither empty nor
  // complete.
  const size_t kept = qvtest::ReadFileBytes(dir_.Join(L"slow.bin")).size();
  EXPECT_GT(kept, 0u);
  EXPECT_LT(kept, 100000u);
}

TEST_F(ZNInternetDownloadTest, ToOpenFileWithLength) {
  const std::wstring path = dir_.Join(L"open.bin");
  ZnLib::ZNFile file;
  ASSERT_TRUE(file.Create(path, GENERIC_WRITE, FILE_SHARE_READ, CREATE_ALWAYS,
                          FILE_ATTRIBUTE_NORMAL));
  DWORD written = 0;
  // These four bytes show that the downloads write from the file's current position and not from
  // its start.
  ASSERT_TRUE(file.Write("HEAD", 4, written));
  ZNInternetInfo info;
  // Here the length is a limit, unlike in DownloadToFile: a 200-byte reply with 100 asked for
  // succeeds and writes the first 100 bytes. 0 takes the whole reply.
  ASSERT_TRUE(ZNInternetDownload::DownloadToFileWithLen(Nginx(L"/static/data200.bin"), file,
                                                        nullptr, &info, 100));
  EXPECT_EQ(100u, info.GetTotalRead());
  EXPECT_EQ(100u, info.GetTotalLength());
  ASSERT_TRUE(ZNInternetDownload::DownloadToFileWithLen(Nginx(L"/chunked/data200.bin"), file,
                                                        nullptr, nullptr, 50));
  ASSERT_TRUE(ZNInternetDownload::DownloadToFileWithLen(Nginx(L"/chunked/data200.bin"), file,
                                                        nullptr, nullptr, 0));
  EXPECT_FALSE(ZNInternetDownload::DownloadToFileWithLen(Nginx(L"/missing.bin"), file, nullptr,
                                                         nullptr, 0));
  EXPECT_TRUE(file.IsOpen());
  ASSERT_TRUE(file.Close());
  // 4 + 100 + 50 + 200 = 354 bytes: the 404 in between added nothing and left the file open.
  EXPECT_EQ("HEAD" + Pattern(100) + Pattern(50) + Pattern(200), qvtest::ReadFileBytes(path));
}

TEST_F(ZNInternetDownloadTest, ToFolderTakesOnlyPlainNames) {
  // The extension is added to a name taken from the address when it lacks it: `parent` with .bin
  // becomes parent.bin. `setup.EXE` stays as it is because case is ignored, and report.zip, a name
  // from the reply's header, doesn't get .bin. After a redirect the name comes from the final
  // address.
  const struct {
    const wchar_t* path;
    const wchar_t* extension;
    const wchar_t* name;
    size_t size;
  } cases[] = {
      {L"/disposition/plain", L".bin", L"report.zip", 200},
      {L"/disposition/quoted", L"", L"quoted report.zip", 200},
      {L"/disposition/params", L"", L"list.txt", 200},
      // Names that would leave the folder, name a drive or a device fall
      // back to the address's own name.
      {L"/disposition/parent", L".bin", L"parent.bin", 200},
      {L"/disposition/slash", L"", L"slash", 200},
      {L"/disposition/drive", L"", L"drive", 200},
      {L"/disposition/dots", L"", L"dots", 200},
      {L"/disposition/device", L"", L"device", 200},
      {L"/static/setup", L".exe", L"setup.exe", 300},
      {L"/static/setup.EXE", L".exe", L"setup.EXE", 301},
      {L"/redirect/data5000.bin", L"", L"data5000.bin", 5000},
      {L"/redirect/relative", L"", L"data200.bin", 200},
      // Ten redirects are followed.
      {L"/hop/9", L"", L"data200.bin", 200},
  };
  for (const auto& c : cases) {
    qvtest::ScopedTempDir dir;
    // The target is one level below the temporary folder, so a name that climbed out of it would
    // show up in the listing of the parent below.
    const std::wstring folder = dir.Join(L"in");
    // An empty name asks the function to choose one and return it here.
    std::wstring name;
    ZNInternetInfo info;
    ASSERT_TRUE(ZNInternetDownload::DownloadToFileEx(Nginx(c.path), folder, name, c.extension,
                                                     nullptr, &info, 0))
        << c.path;
    EXPECT_EQ(c.name, name) << c.path;
    // For the redirected rows too, the info holds the status of the final reply and not the 302
    // before it.
    EXPECT_EQ(200u, info.GetHttpResponseCode()) << c.path;
    EXPECT_EQ(Pattern(c.size), qvtest::ReadFileBytes(folder + L"\\" + c.name)) << c.path;
    EXPECT_EQ(std::vector<std::wstring>{c.name}, Entries(folder)) << c.path;
    EXPECT_EQ(std::vector<std::wstring>{L"in"}, Entries(dir.Path())) << c.path;
  }
}

TEST_F(ZNInternetDownloadTest, ToFolderWithCallersOrTemporaryName) {
  const std::wstring folder = dir_.Join(L"in");
  // A name given by the caller wins over the one in the reply's header and doesn't get the
  // extension added.
  std::wstring name = L"mine.dat";
  ASSERT_TRUE(ZNInternetDownload::DownloadToFileEx(Nginx(L"/disposition/plain"), folder, name,
                                                   L".bin", nullptr, nullptr, 200));
  EXPECT_EQ(L"mine.dat", name);
  EXPECT_EQ(Pattern(200), qvtest::ReadFileBytes(folder + L"\\mine.dat"));

  for (const wchar_t* extension : {L".bin", L""}) {
    qvtest::ScopedTempDir dir;
    // Must be emptied on each round, or the previous name would count as the caller's choice.
    name.clear();
    // The address ends in a slash and offers no file name, so a temporary one starting with ZN_ is
    // made up, with .tmp when no extension is given.
    ASSERT_TRUE(ZNInternetDownload::DownloadToFileEx(Nginx(L"/"), dir.Path(), name, extension,
                                                     nullptr, nullptr, 0));
    EXPECT_EQ(L"ZN_", name.substr(0, 3)) << name;
    const std::wstring expected = *extension ? extension : L".tmp";
    EXPECT_EQ(0, _wcsicmp(expected.c_str(), ZnLib::ZNFilePathUtils::Extension(name).c_str()))
        << name;
    EXPECT_EQ(Pattern(200), qvtest::ReadFileBytes(dir.Join(name)));
    // A single entry shows that no placeholder with another extension stays behind.
    EXPECT_EQ(std::vector<std::wstring>{name}, Entries(dir.Path()));
  }
}

TEST_F(ZNInternetDownloadTest, ToFolderFailures) {
  const struct {
    const wchar_t* path;
    unsigned status;
  } cases[] = {
      {L"/hop/10", 302},  // an eleventh redirect
      {L"/redirect/loop", 302},
      {L"/redirect/nolocation", 302},
      {L"/redirect/301", 301},  // only 302 is followed
      {L"/missing.bin", 404},
      {L"/status/500", 500},
  };
  for (const auto& c : cases) {
    // The rows share this folder, so a file left by one row would also fail the rows after it.
    const std::wstring folder = dir_.Join(L"in");
    std::wstring name;
    ZNInternetInfo info;
    EXPECT_FALSE(ZNInternetDownload::DownloadToFileEx(Nginx(c.path), folder, name, L"", nullptr,
                                                      &info, 0))
        << c.path;
    // The status of the last reply stays readable after a failure, so a caller can tell a redirect
    // that was not followed (302) from a missing file (404).
    EXPECT_EQ(c.status, info.GetHttpResponseCode()) << c.path;
    EXPECT_TRUE(name.empty()) << c.path;
    EXPECT_TRUE(Entries(folder).empty()) << c.path;
  }
}

}  // namespace
