#ifndef CRASHREPORT_TESTDATA_CRASHLET_TEST_SUPPORT_H_
#define CRASHREPORT_TESTDATA_CRASHLET_TEST_SUPPORT_H_

// What the crash report tests read back from the stand-in web API.

#include <cwchar>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "common/foundation/zn_guid.h"
#include "common/foundation/zn_json_reader.h"
#include "common/foundation/zn_json_value.h"
#include "common/foundation/zn_string_convert.h"
#include "src/client/qv_http_client.h"
#include "testing/test_env.h"

namespace crashlet_test {

inline std::string StandinBase() {
  return "http://127.0.0.1:" + std::to_string(qvtest::PeerPort("standin_webapi"));
}

inline std::wstring StandinHost() {
  return L"127.0.0.1:" + std::to_wstring(qvtest::PeerPort("standin_webapi"));
}

// A text no other test sends: tests share one stand-in.
inline std::wstring UniqueMarker() {
  std::wstring guid = ZnLib::ZNGuid::CreateGUID();
  std::wstring marker;
  for (wchar_t c : guid) {
    if (iswalnum(c)) marker += c;
  }
  return marker;
}

// The name the guardian gives a dump ("QVTeacher-", "8-4-4-4-12" hex
// digits, ".dmp").
inline std::wstring DumpName() {
  std::wstring name = L"QVTeacher-";
  for (wchar_t c : ZnLib::ZNGuid::CreateGUID()) {
    if (c != L'{' && c != L'}') name += c;
  }
  return name + L".dmp";
}

// The same from a search's generator, so that its seed gives the name again;
// the GUID spelled as ZNGuid::CreateGUID spells one.
inline std::wstring DumpName(std::mt19937_64& random) {
  wchar_t name[64] = {};
  swprintf(name, 64, L"QVTeacher-%08X-%04X-%04x-%04X-%04X%08X.dmp", static_cast<unsigned>(random()),
           static_cast<unsigned>(random() & 0xFFFF), static_cast<unsigned>(random() & 0xFFFF),
           static_cast<unsigned>(random() & 0xFFFF), static_cast<unsigned>(random() & 0xFFFF),
           static_cast<unsigned>(random()));
  return name;
}

// The temporary folder as GetTempPath gives it, with its backslash: where
// the guardian writes its dumps, for the sender it starts too.
inline std::wstring TempFolder() {
  wchar_t temp[MAX_PATH + 1] = {};
  const DWORD length = GetTempPathW(MAX_PATH + 1, temp);
  return std::wstring(temp, length);
}

// A dump file where and as the guardian writes them; removed with the
// object when it is still there.
class TempDump {
 public:
  TempDump() : path_(TempFolder() + DumpName()) {}
  ~TempDump() { DeleteFileW(path_.c_str()); }
  TempDump(const TempDump&) = delete;
  TempDump& operator=(const TempDump&) = delete;
  const std::wstring& path() const { return path_; }

 private:
  std::wstring path_;
};

inline std::string Fetch(const std::string& url) {
  std::string reply;
  ZnLib::QVHttpClient client;
  if (client.Get(url, &reply, 5, 10) != 0) return "<transfer failed>";
  return reply;
}

struct Record {
  std::string path;
  std::string body;
  // Fields as Python's form decoder reads them, UTF-8, in body order.
  std::vector<std::pair<std::string, std::string>> fields;

  std::map<std::string, std::string> Map() const {
    return std::map<std::string, std::string>(fields.begin(), fields.end());
  }
};

// The crash records whose body contains `marker` (ASCII), oldest first.
inline std::vector<Record> RecordsWith(const std::wstring& marker) {
  std::vector<Record> records;
  const std::string reply = Fetch(StandinBase() + "/crashlet/records?contains=" +
                                  ZnLib::ZNStringConvert::ZNStringToZNStringA(marker));
  ZnLib::ZNJsonValue root;
  if (!ZnLib::ZNJsonReader().Parse(reply, root, false) || !root.IsObject()) return records;
  const ZnLib::ZNJsonValue data = root["data"];
  for (unsigned i = 0; i < data.Size(); ++i) {
    const ZnLib::ZNJsonValue entry = data[i];
    Record record;
    record.path = entry["path"].AsString();
    record.body = entry["body"].AsString();
    const ZnLib::ZNJsonValue fields = entry["fields"];
    for (unsigned j = 0; j < fields.Size(); ++j) {
      record.fields.emplace_back(fields[j][0u].AsString(), fields[j][1u].AsString());
    }
    records.push_back(record);
  }
  return records;
}

// Requests of the journal to `path` that carry `marker` somewhere.
inline unsigned JournalCount(const std::string& path, const std::wstring& marker) {
  const std::string reply = Fetch(StandinBase() + "/_standin/requests?path=" + path + "&contains=" +
                                  ZnLib::ZNStringConvert::ZNStringToZNStringA(marker));
  ZnLib::ZNJsonValue root;
  if (!ZnLib::ZNJsonReader().Parse(reply, root, false) || !root.IsObject()) return 9999;
  return root["data"].Size();
}

inline std::string Utf8(const std::wstring& text) {
  std::string out;
  ZnLib::ZNStringConvert::ConvertUnicodeToUTF8(text.c_str(), static_cast<unsigned>(text.size()),
                                               out);
  return out;
}

}  // namespace crashlet_test

#endif  // CRASHREPORT_TESTDATA_CRASHLET_TEST_SUPPORT_H_
