// A child program for the kill case of ZNHttpDownload's tests: it downloads
// one file in 4 blocks from two mirrors and sets a named event once a given
// number of bytes has arrived in this run, so that the test kills it while
// the blocks are writing. Its exit code is the download's result.
//   zn_download_child start <mirror 1> <mirror 2> <target> <bytes> <event>
//   zn_download_child continue <mirror 1> <mirror 2> <log> <bytes> <event>
#include <windows.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include "common/foundation/zn_download_xml.h"
#include "common/hooks/zn_http_download.h"

namespace {

class Signaller : public ZnLib::ZNHttpDownloadCallback {
 public:
  Signaller(long long threshold, HANDLE event) : threshold_(threshold), event_(event) {}
  void OnTotalSize(long long) override {}
  void OnProgress(long long bytes, bool increment) override {
    if (increment && (arrived_ += bytes) >= threshold_) SetEvent(event_);
  }
  bool IsStopRequested() override { return false; }
  void OnLogFile(const wchar_t*) override {}
  void OnCacheFile(const wchar_t*) override {}
  void OnTargetFile(const wchar_t*) override {}
  void OnState(int) override {}
  int GetSpeedLimit(int&) override { return 1; }

 private:
  const long long threshold_;
  HANDLE event_;
  std::atomic<long long> arrived_{0};
};

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 7) return 2;
  HANDLE event = OpenEventW(EVENT_MODIFY_STATE, FALSE, argv[6]);
  if (event == nullptr) return 3;
  ZnLib::ZNDownloadXml record;
  record.m_downloadUrl = argv[2];
  record.m_spareUrls.push_back(argv[3]);
  record.m_realUrl = true;
  Signaller signaller(std::wcstoll(argv[5], nullptr, 10), event);
  ZnLib::ZNHttpDownload download;
  download.SetThreadNums(4);
  const std::wstring mode = argv[1];
  const long result = mode == L"start" ? download.Start(record, argv[4], &signaller)
                                       : download.Continue(record, argv[4], &signaller);
  CloseHandle(event);
  return static_cast<int>(result);
}
