// The report against the stand-in web API: files parsed by Python's own
// multipart parser, the record by Python's form decoder.
#include "crashreport/qv_crash_report_sender.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "crashreport/testdata/crashlet_test_support.h"
#include "testing/ansi_code_page.h"
#include "testing/scoped_temp_dir.h"

namespace ZnLib {
namespace {

using crashlet_test::JournalCount;
using crashlet_test::RecordsWith;
using crashlet_test::StandinHost;

bool Exists(const std::wstring& path) {
  return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

class QVCrashReportSenderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(0, QVHttpClient::GlobalInit()); }

  void SetUp() override {
    ASSERT_NE(0, qvtest::PeerPort("standin_webapi")) << "the stand-in web API is not running";
    marker_ = crashlet_test::UniqueMarker();
    // Binary bytes, NULs and CR LF included: the upload must carry them whole.
    dump_bytes_ = std::string("MDMP\0\x01\r\n\xff", 9) + std::string(70000, 'd') + "end";
    log_bytes_ = "2026-12-14 12:00:00 DEBUG 崩溃程序启动\r\n";
    // A blank in the folder; the stand-in serves stored names without blanks only.
    // It is the temporary folder here, and the dump is named as the guardian
    // names them: the sender removes no other file.
    const std::wstring folder = dir_.Join(L"Temp files");
    CreateDirectoryW(folder.c_str(), nullptr);
    SetEnvironmentVariableW(L"TMP", (folder + L"\\").c_str());
    SetEnvironmentVariableW(L"TEMP", (folder + L"\\").c_str());
    dump_name_ = crashlet_test::DumpName();
    params_.dump_path = folder + L"\\" + dump_name_;
    params_.log_path = folder + L"\\qv-" + marker_ + L".log";
    ASSERT_TRUE(qvtest::WriteFileBytes(params_.dump_path, dump_bytes_));
    ASSERT_TRUE(qvtest::WriteFileBytes(params_.log_path, log_bytes_));
    params_.version = L"1.6.4.1084";
    params_.description = L"老师端崩溃！";
    params_.windows = L"Windows 7";
    params_.mac = L"MAC-" + marker_;
    params_.type = L"teacher";
  }

  // The edition's addresses on the stand-in; the marker rides in the upload
  // address so the journal tells this test's uploads apart.
  QVCrashletAddresses OnStandin(bool inner) const {
    QVCrashletAddresses addresses =
        QVCrashletAddresses::OnHosts(inner, StandinHost(), StandinHost());
    addresses.upload_url += L"&t=" + marker_;
    return addresses;
  }

  unsigned Uploads() const { return JournalCount("/api2", marker_); }

  // Both uploads and the record went through, and the stored files are
  // the files, as Python's multipart parser read them.
  void ExpectSentAndStored(const QVCrashReportResult& result) const {
    EXPECT_EQ(0, result.dump_upload);
    EXPECT_EQ(0, result.log_upload);
    EXPECT_EQ(0, result.record_post);
    ASSERT_FALSE(result.dump_url.empty());
    ASSERT_FALSE(result.log_url.empty());
    EXPECT_EQ(dump_bytes_,
              crashlet_test::Fetch(ZNStringConvert::ZNStringToZNStringA(result.dump_url)));
    EXPECT_EQ(log_bytes_,
              crashlet_test::Fetch(ZNStringConvert::ZNStringToZNStringA(result.log_url)));
  }

  void TearDown() override {
    SetEnvironmentVariableW(L"TMP", tmp_.c_str());
    SetEnvironmentVariableW(L"TEMP", temp_.c_str());
  }
  static std::wstring Variable(const wchar_t* name) {
    wchar_t value[MAX_PATH + 1] = {};
    const DWORD length = GetEnvironmentVariableW(name, value, MAX_PATH + 1);
    return length <= MAX_PATH ? std::wstring(value, length) : std::wstring();
  }

  const std::wstring tmp_ = Variable(L"TMP");
  const std::wstring temp_ = Variable(L"TEMP");
  qvtest::ScopedTempDir dir_;
  std::wstring marker_;
  std::wstring dump_name_;
  std::string dump_bytes_;
  std::string log_bytes_;
  CrashReportParams params_;
};

TEST_F(QVCrashReportSenderTest, UploadsBothFilesRecordsTheCrashAndDeletesTheDump) {
  for (const bool inner : {false, true}) {
    SCOPED_TRACE(inner ? "inner edition" : "normal edition");
    SetUp();
    // Values that would split the record if they were sent as they are.
    params_.windows = L"Windows 10 Pro & Co = 100% +1";
    const QVCrashReportResult result = QVCrashReportSender::Send(params_, OnStandin(inner));
    ExpectSentAndStored(result);
    // Ends the case where a check within ended it; ASSERT_NO_FATAL_FAILURE
    // would have GoogleTest start a thread for its per-thread reporter.
    if (HasFatalFailure()) return;
    EXPECT_NE(std::wstring::npos, result.dump_url.find(dump_name_));

    const std::vector<crashlet_test::Record> records = RecordsWith(marker_);
    ASSERT_EQ(1u, records.size());
    EXPECT_EQ(inner ? "/api2/clientUploadBreakdown" : "/api/clientUploadBreakdown",
              records[0].path);
    ASSERT_EQ(7u, records[0].fields.size()) << records[0].body;
    const char* names[] = {"version", "description", "windows", "dump_url",
                           "log_url", "mac",         "type"};
    for (size_t i = 0; i < 7; ++i) EXPECT_EQ(names[i], records[0].fields[i].first);
    std::map<std::string, std::string> fields = records[0].Map();
    EXPECT_EQ("1.6.4.1084", fields["version"]);
    EXPECT_EQ(crashlet_test::Utf8(L"老师端崩溃！"), fields["description"]);
    EXPECT_EQ("Windows 10 Pro & Co = 100% +1", fields["windows"]);
    EXPECT_EQ(ZNStringConvert::ZNStringToZNStringA(result.dump_url), fields["dump_url"]);
    EXPECT_EQ(ZNStringConvert::ZNStringToZNStringA(result.log_url), fields["log_url"]);
    EXPECT_EQ("teacher", fields["type"]);
    EXPECT_EQ(records[0].body, result.record_body);

    EXPECT_TRUE(result.dump_deleted);
    EXPECT_FALSE(Exists(params_.dump_path));
    EXPECT_TRUE(Exists(params_.log_path)) << "the log file is never deleted";
  }
}

TEST_F(QVCrashReportSenderTest, AReplyWithoutAStoredAddressKeepsTheDump) {
  const struct {
    const char* name;
    std::wstring upload_path;  // behind the host
  } cases[] = {
      {"img_path a number", L"/crashlet/odd-store?img=number"},
      {"img_path an object", L"/crashlet/odd-store?img=object"},
      {"no img_path", L"/crashlet/odd-store?img=missing"},
      {"not JSON", L"/api2?c=file&m=upFile&dataType=json&fault=notjson"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    QVCrashletAddresses addresses = OnStandin(false);
    addresses.upload_url = L"http://" + StandinHost() + c.upload_path;
    const QVCrashReportResult result = QVCrashReportSender::Send(params_, addresses);
    // A 2xx reply is a stored upload whatever its body holds: the report
    // goes on with empty addresses.
    EXPECT_EQ(0, result.dump_upload);
    EXPECT_EQ(0, result.log_upload);
    EXPECT_EQ(L"", result.dump_url);
    EXPECT_EQ(L"", result.log_url);
    EXPECT_EQ(0, result.record_post);
    const std::vector<crashlet_test::Record> records = RecordsWith(marker_);
    ASSERT_EQ(1u, records.size());
    EXPECT_EQ("", records[0].Map()["dump_url"]);
    // Nobody stored the dump: it stays for a later report.
    EXPECT_FALSE(result.dump_deleted);
    EXPECT_EQ(dump_bytes_, qvtest::ReadFileBytes(params_.dump_path));
  }
}

TEST_F(QVCrashReportSenderTest, AFailedUploadEndsTheReport) {
  struct Case {
    const char* name;
    bool drop_dump;
    bool drop_log;
    const wchar_t* upload;  // the file store's address, null: the stand-in's
    bool log_reached;
  } cases[] = {
      {"dump missing", true, false, nullptr, false},
      {"file store unreachable", false, false, L"http://127.0.0.1:1/api2?c=file&m=upFile&dataType=json",
       false},
      {"log missing", false, true, nullptr, true},
      // Error replies store nothing, whatever their body says.
      {"HTTP 502 page", false, false, L"/api2?c=file&m=upFile&dataType=json&fault=html", false},
      {"HTTP 500 naming a stored file", false, false, L"/crashlet/odd-store?img=server-error", false},
      {"connection closed without a reply", false, false, L"/api2?c=file&m=upFile&dataType=json&fault=close",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    if (c.drop_dump) DeleteFileW(params_.dump_path.c_str());
    if (c.drop_log) DeleteFileW(params_.log_path.c_str());
    QVCrashletAddresses addresses = OnStandin(false);
    if (c.upload != nullptr) {
      const std::wstring upload = c.upload;
      addresses.upload_url = upload[0] == L'/' ? L"http://" + StandinHost() + upload : upload;
    }
    const QVCrashReportResult result = QVCrashReportSender::Send(params_, addresses);
    if (c.log_reached) {
      EXPECT_EQ(0, result.dump_upload);
      EXPECT_NE(0, result.log_upload);
      EXPECT_EQ(1u, Uploads()) << "only the dump went up";
    } else {
      EXPECT_NE(0, result.dump_upload);
      EXPECT_EQ(-1, result.log_upload) << "the log is not uploaded";
      EXPECT_EQ(0u, Uploads());
    }
    EXPECT_EQ(-1, result.record_post);
    EXPECT_TRUE(RecordsWith(marker_).empty()) << "no record is posted";
    EXPECT_FALSE(result.dump_deleted);
    if (!c.drop_dump) {
      EXPECT_EQ(dump_bytes_, qvtest::ReadFileBytes(params_.dump_path));
    }
  }
}

// The files are stored but the crash record does not get through: the
// dump stays, since nothing names its stored copy.
TEST_F(QVCrashReportSenderTest, AFailedRecordKeepsTheDump) {
  const struct {
    const char* name;
    const wchar_t* fault;
  } cases[] = {
      {"HTTP 502 page", L"html"},
      {"HTTP 500 JSON", L"errorjson"},
      {"reply cut short", L"cut"},
      {"connection closed without a reply", L"close"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    QVCrashletAddresses addresses = OnStandin(false);
    addresses.record_url += std::wstring(L"fault=") + c.fault;
    const QVCrashReportResult result = QVCrashReportSender::Send(params_, addresses);
    EXPECT_EQ(0, result.dump_upload);
    EXPECT_EQ(0, result.log_upload);
    EXPECT_FALSE(result.dump_url.empty());
    EXPECT_NE(0, result.record_post);
    EXPECT_FALSE(result.dump_deleted);
    EXPECT_EQ(dump_bytes_, qvtest::ReadFileBytes(params_.dump_path));
  }
}

TEST_F(QVCrashReportSenderTest, WithoutAnySwitchNothingIsSent) {
  CrashReportParams empty;
  const QVCrashReportResult result = QVCrashReportSender::Send(empty, OnStandin(false));
  EXPECT_EQ(2, result.dump_upload);
  EXPECT_EQ(-1, result.log_upload);
  EXPECT_EQ(-1, result.record_post);
}

TEST_F(QVCrashReportSenderTest, TheAgentCarriesUploadsOnItsUploadPortAndTheRecordOnItsRequestPort) {
  // The deployed addresses (hosts ending in ".com") rerouted to the agent.
  const QVCrashletAddresses deployed = QVCrashletAddresses::OnHosts(
      false, L"upload.quavera.example.com", L"api.quavera.example.com");
  const int port = qvtest::PeerPort("standin_webapi");
  params_.enable_agent = 1;
  params_.agent_ip = L"127.0.0.1";
  params_.agent_download_port = 1;  // never used

  // Upload port served, request port refused: files stored, record lost.
  params_.agent_upload_port = port;
  params_.agent_req_port = 1;
  QVCrashReportResult result = QVCrashReportSender::Send(params_, deployed);
  EXPECT_EQ(0, result.dump_upload);
  EXPECT_EQ(0, result.log_upload);
  EXPECT_NE(std::wstring::npos, result.dump_url.find(dump_name_));
  EXPECT_NE(0, result.record_post);
  EXPECT_TRUE(RecordsWith(marker_).empty());
  // Nothing records the stored copy: the dump stays.
  EXPECT_FALSE(result.dump_deleted);
  EXPECT_EQ(dump_bytes_, qvtest::ReadFileBytes(params_.dump_path));

  // The other way round: nothing can be uploaded.
  SetUp();
  params_.enable_agent = 1;
  params_.agent_ip = L"127.0.0.1";
  params_.agent_upload_port = 1;
  params_.agent_req_port = port;
  result = QVCrashReportSender::Send(params_, deployed);
  EXPECT_NE(0, result.dump_upload);
  EXPECT_EQ(-1, result.record_post);

  // Both served: the record reaches the normal edition's path.
  SetUp();
  params_.enable_agent = 1;
  params_.agent_ip = L"127.0.0.1";
  params_.agent_upload_port = port;
  params_.agent_req_port = port;
  result = QVCrashReportSender::Send(params_, deployed);
  EXPECT_EQ(0, result.record_post);
  const std::vector<crashlet_test::Record> records = RecordsWith(marker_);
  ASSERT_EQ(1u, records.size());
  EXPECT_EQ("/api/clientUploadBreakdown", records[0].path);
}

// A report sent and recorded removes only a dump of ours: a path the command
// line names otherwise (another name in the temporary folder, another
// program's dump named by a GUID alone as Breakpad names them, the
// guardian's naming elsewhere) is sent but stays.
// The temporary folder lies in the user's profile: a profile whose name the
// ANSI code page cannot spell still has its dump and log sent whole, and
// the dump removed once the crash is recorded.
TEST_F(QVCrashReportSenderTest, AReportFromAProfileTheCodePageCannotSpellIsSent) {
  const std::wstring name = qvtest::FolderNameTheAnsiCodePageLacks();
  if (name.empty()) GTEST_SKIP() << "the ANSI code page spells every folder name tried";
  const std::wstring folder = dir_.Join(name);
  ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr));
  SetEnvironmentVariableW(L"TMP", (folder + L"\\").c_str());
  SetEnvironmentVariableW(L"TEMP", (folder + L"\\").c_str());
  params_.dump_path = folder + L"\\" + crashlet_test::DumpName();
  params_.log_path = folder + L"\\qv-" + marker_ + L".log";
  ASSERT_TRUE(qvtest::WriteFileBytes(params_.dump_path, dump_bytes_));
  ASSERT_TRUE(qvtest::WriteFileBytes(params_.log_path, log_bytes_));
  const QVCrashReportResult result = QVCrashReportSender::Send(params_, OnStandin(false));
  ExpectSentAndStored(result);
  // Ends the case where a check within ended it; ASSERT_NO_FATAL_FAILURE
  // would have GoogleTest start a thread for its per-thread reporter.
  if (HasFatalFailure()) return;
  EXPECT_TRUE(result.dump_deleted);
}

TEST_F(QVCrashReportSenderTest, ASentReportRemovesOnlyADumpOfOurs) {
  const std::wstring elsewhere = dir_.Join(L"elsewhere");
  CreateDirectoryW(elsewhere.c_str(), nullptr);
  const std::wstring temp = Variable(L"TMP");
  const std::wstring ours = crashlet_test::DumpName();
  const std::wstring guid_only = ours.substr(ours.find(L'-') + 1);
  for (const std::wstring& path : {temp + L"notes.dmp", temp + guid_only,
                                   elsewhere + L"\\" + crashlet_test::DumpName()}) {
    SCOPED_TRACE(std::string(path.begin(), path.end()));
    ASSERT_TRUE(qvtest::WriteFileBytes(path, dump_bytes_));
    params_.dump_path = path;
    const QVCrashReportResult result = QVCrashReportSender::Send(params_, OnStandin(false));
    EXPECT_EQ(0, result.record_post);
    EXPECT_FALSE(result.dump_deleted);
    EXPECT_TRUE(dump_bytes_ == qvtest::ReadFileBytes(path)) << "the file was removed or changed";
  }
}

}  // namespace
}  // namespace ZnLib
