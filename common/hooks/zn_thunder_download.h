#ifndef COMMON_HOOKS_ZN_THUNDER_DOWNLOAD_H_
#define COMMON_HOOKS_ZN_THUNDER_DOWNLOAD_H_

#include <windows.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/foundation/zn_download_xml.h"
#include "common/foundation/zn_export.h"
#include "common/hooks/zn_down_wrapper.h"

namespace ZnLib {

// The engine's task information record; only these fields are read.
struct DownTaskInfo {
  enum { kSize = 1429, kTotalSizeAt = 1048, kDownloadedAt = 1056, kSpeedAt = 1152 };
  unsigned char bytes[1432];
};

// One download through the outside engine. The engine and the table from
// task ids to engine tasks are process-wide: objects with the same task id
// share one engine task, and a task stopped through one object (or by
// UnInit) is forgotten by every object, so its handle never reaches the
// engine again. Results: 0 success, 1 failure.
class ZN_API ZNThunderDownload {
 public:
  enum { kTaskRecordSize = 26564 };

  explicit ZNThunderDownload(std::uint64_t taskId);
  ~ZNThunderDownload();

  ZNThunderDownload(const ZNThunderDownload&) = delete;
  ZNThunderDownload& operator=(const ZNThunderDownload&) = delete;

  // Throws the wide text "can not load xldl.dll" when the file exists but
  // does not load.
  static bool Init(const std::wstring& enginePath);
  static void UnInit();

  // Texts that do not fit the task record give 1 before any engine call.
  long Start(const ZNDownloadXml& record, const std::wstring& targetPath);
  long Continue(const ZNDownloadXml& record, const std::wstring& targetPath);
  long Pause();
  long Stop();
  bool ClearCacheFile();
  bool DeleteFiles();
  std::uint64_t GetTotalSize();
  std::uint64_t GetCompletedSize();
  double GetAverageSpeed();
  const wchar_t* GetMD5() const;

  static bool GetDownLoadInfo(HANDLE task, DownTaskInfo& info);
  static void SetSpeedLimit(int downloadKilobytes, int uploadKilobytes);
  static DownWrapper* GetDownWrapper();
  static std::map<std::uint32_t, HANDLE> GetThunderDownTaskList();

  const unsigned char* TaskRecordForTesting() const { return m_taskRecord.data(); }

 private:
  // The handle this object may use: forgotten when its table entry is gone.
  HANDLE CurrentHandle();
  bool QueryInfo(DownTaskInfo& info);
  bool StopAndDelete();

  std::uint64_t m_taskId;
  std::vector<std::wstring> m_unusedLists[2];
  HANDLE m_task;
  std::vector<unsigned char> m_taskRecord;
};

}  // namespace ZnLib

#endif  // COMMON_HOOKS_ZN_THUNDER_DOWNLOAD_H_
