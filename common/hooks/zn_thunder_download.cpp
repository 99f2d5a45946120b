/*
 * Runs downloads through the function pointers of an engine loaded at run time, handing it a flat
 * byte record filled at fixed offsets. Init must come first, since without g_wrapper the engine
 * calls just report failure or do nothing. Start creates or reuses the engine task filed in
 * g_tasks under the low 32 bits of the id. Pause, Stop, the queries and the deletions go through
 * CurrentHandle, which drops a handle whose table entry is gone. UnInit ends every task in the
 * table and then the engine itself.
 */
#include "common/hooks/zn_thunder_download.h"

#include <cstring>
#include <memory>

namespace ZnLib {

namespace {

// Offsets count bytes, sizes count wide characters with the terminator. With two-byte characters
// the file name fills bytes 16532 to 17051, and the longest address that fits has 2083 characters.
constexpr size_t kAddressAt = 4;
constexpr size_t kAddressChars = 2084;
constexpr size_t kFileNameAt = 16532;
constexpr size_t kFolderAt = 17572;
constexpr size_t kPathChars = 260;

// The one engine of the process and its task table (task id -> engine task).
DownWrapper* g_wrapper = nullptr;
// A null value means that creating the task failed; the next Start for that id tries again.
std::map<std::uint32_t, HANDLE> g_tasks;

// Copies the terminator too and checks no length, so the caller must make sure that the text fits.
void PutWide(std::vector<unsigned char>& record, size_t at, const std::wstring& text) {
  std::memcpy(&record[at], text.c_str(), (text.size() + 1) * sizeof(wchar_t));
}

void PutInt(std::vector<unsigned char>& record, size_t at, std::int32_t value) {
  std::memcpy(&record[at], &value, sizeof(value));
}

// Copied out bytewise, so the offset needs no alignment for T.
template <class T>
T Read(const DownTaskInfo& info, size_t at) {
  T value;
  std::memcpy(&value, &info.bytes[at], sizeof(value));
  return value;
}

}  // namespace

ZNThunderDownload::ZNThunderDownload(std::uint64_t taskId)
    : m_taskId(taskId), m_task(nullptr), m_taskRecord(kTaskRecordSize, 0) {
  PutInt(m_taskRecord, 18096, 0);
  PutInt(m_taskRecord, 18356, 0);
  PutInt(m_taskRecord, 18360, 5);
  PutInt(m_taskRecord, 18364, 0);
  PutInt(m_taskRecord, 18368, 1);
}

ZNThunderDownload::~ZNThunderDownload() = default;

// Once an engine is loaded, enginePath is ignored and just XL_Init runs again. The wrapper stays
// in the unique_ptr until it has loaded, so the throw destroys it and g_wrapper remains null.
bool ZNThunderDownload::Init(const std::wstring& enginePath) {
  if (g_wrapper == nullptr) {
    if (GetFileAttributesW(enginePath.c_str()) == INVALID_FILE_ATTRIBUTES) return false;
    std::unique_ptr<DownWrapper> wrapper(new DownWrapper(enginePath));
    if (!wrapper->IsLoaded()) throw L"can not load xldl.dll";
    g_wrapper = wrapper.release();
  }
  return g_wrapper->XL_Init != nullptr && g_wrapper->XL_Init() != FALSE;
}

// Tasks end before XL_UnInit, and the wrapper goes last because every call here is made through
// it. Objects still holding a handle lose it at their next CurrentHandle, as the table is then
// empty.
void ZNThunderDownload::UnInit() {
  if (g_wrapper == nullptr) return;
  for (auto& entry : g_tasks) {
    if (entry.second == nullptr) continue;
    if (g_wrapper->XL_StopTask != nullptr) g_wrapper->XL_StopTask(entry.second);
    if (g_wrapper->XL_DeleteTask != nullptr) g_wrapper->XL_DeleteTask(entry.second);
  }
  g_tasks.clear();
  if (g_wrapper->XL_UnInit != nullptr) g_wrapper->XL_UnInit();
  delete g_wrapper;
  g_wrapper = nullptr;
}

// Follows the table if another object has replaced the task. An object with no handle yet gets
// none here even when its id is in the table; it takes the shared one in Start.
HANDLE ZNThunderDownload::CurrentHandle() {
  auto found = g_tasks.find(static_cast<std::uint32_t>(m_taskId));
  if (found == g_tasks.end() || found->second == nullptr) {
    m_task = nullptr;
  } else if (m_task != nullptr && m_task != found->second) {
    m_task = found->second;
  }
  return m_task;
}

long ZNThunderDownload::Start(const ZNDownloadXml& record, const std::wstring& targetPath) {
  if (g_wrapper == nullptr) return 1;
  // Keeps the trailing separator: "C:\downloads\file.bin" gives "C:\downloads\". Without any
  // separator npos + 1 wraps to 0 and the folder is empty.
  const std::wstring folder = targetPath.substr(0, targetPath.find_last_of(L"\\/") + 1);
  if (record.m_downloadUrl.size() >= kAddressChars || record.m_fileName.size() >= kPathChars ||
      folder.size() >= kPathChars) {
    return 1;
  }
  // Cleared first, so that a shorter text leaves no tail of an earlier, longer one in the record.
  std::memset(&m_taskRecord[kAddressAt], 0, kAddressChars * sizeof(wchar_t));
  std::memset(&m_taskRecord[kFileNameAt], 0, kPathChars * sizeof(wchar_t));
  std::memset(&m_taskRecord[kFolderAt], 0, kPathChars * sizeof(wchar_t));
  PutWide(m_taskRecord, kAddressAt, record.m_downloadUrl);
  PutWide(m_taskRecord, kFileNameAt, record.m_fileName);
  PutWide(m_taskRecord, kFolderAt, folder);
  PutInt(m_taskRecord, 18364, 0);
  PutInt(m_taskRecord, 18368, 1);

  const std::uint32_t key = static_cast<std::uint32_t>(m_taskId);
  auto found = g_tasks.find(key);
  // Drops a stale handle before the branches below test m_task. It leaves the table alone, so
  // found stays valid.
  CurrentHandle();
  if (found == g_tasks.end()) {
    m_task = g_wrapper->XL_CreateTask != nullptr ? g_wrapper->XL_CreateTask(m_taskRecord.data())
                                                 : nullptr;
    g_tasks[key] = m_task;
  } else if (m_task == nullptr) {
    if (found->second == nullptr && g_wrapper->XL_CreateTask != nullptr) {
      found->second = g_wrapper->XL_CreateTask(m_taskRecord.data());
    }
    m_task = found->second;
  }
  if (m_task == nullptr || g_wrapper->XL_StartTask == nullptr) return 1;
  g_wrapper->XL_StartTask(m_task);
  return 0;
}

// Pause leaves the table entry in place, so this restarts the same engine task; after Stop it
// creates a new one.
long ZNThunderDownload::Continue(const ZNDownloadXml& record, const std::wstring& targetPath) {
  return Start(record, targetPath);
}

long ZNThunderDownload::Pause() {
  if (g_wrapper == nullptr || CurrentHandle() == nullptr || g_wrapper->XL_StopTask == nullptr) {
    return 1;
  }
  return g_wrapper->XL_StopTask(m_task) != FALSE ? 0 : 1;
}

// Callers must have checked g_wrapper and refreshed m_task. Both entry points are tested before
// either is called, and the table entry survives a failure, so the call can be repeated.
bool ZNThunderDownload::StopAndDelete() {
  if (g_wrapper->XL_StopTask == nullptr || g_wrapper->XL_DeleteTask == nullptr ||
      g_wrapper->XL_StopTask(m_task) == FALSE || g_wrapper->XL_DeleteTask(m_task) == FALSE) {
    return false;
  }
  g_tasks.erase(static_cast<std::uint32_t>(m_taskId));
  m_task = nullptr;
  return true;
}

long ZNThunderDownload::Stop() {
  if (g_wrapper == nullptr || CurrentHandle() == nullptr) return 1;
  return StopAndDelete() ? 0 : 1;
}

bool ZNThunderDownload::ClearCacheFile() {
  if (g_wrapper == nullptr) return false;
  // Having no task is no failure: the temporary files are then deleted by the record alone.
  if (CurrentHandle() != nullptr && !StopAndDelete()) return false;
  return g_wrapper->XL_DelTempFile != nullptr &&
         g_wrapper->XL_DelTempFile(m_taskRecord.data()) != FALSE;
}

bool ZNThunderDownload::DeleteFiles() {
  if (g_wrapper == nullptr || CurrentHandle() == nullptr) return false;
  DownTaskInfo info;
  QueryInfo(info);
  if (g_wrapper->XL_DeleteTask != nullptr) g_wrapper->XL_DeleteTask(m_task);
  // The entry goes before UnInit, which would otherwise stop and delete the same handle again.
  g_tasks.erase(static_cast<std::uint32_t>(m_taskId));
  m_task = nullptr;
  const bool removed = g_wrapper->XL_DelTempFile != nullptr &&
                       g_wrapper->XL_DelTempFile(m_taskRecord.data()) != FALSE;
  // Shuts the engine down for every object, not just this one; Init is needed before the next
  // download.
  UnInit();
  return removed;
}

// The record is zeroed and its first four bytes set to 2 before the engine sees it. On false the
// getters return 0, which therefore does not tell a failed query from an empty result.
bool ZNThunderDownload::QueryInfo(DownTaskInfo& info) {
  std::memset(&info, 0, sizeof(info));
  const std::int32_t version = 2;
  std::memcpy(info.bytes, &version, sizeof(version));
  return g_wrapper != nullptr && CurrentHandle() != nullptr && GetDownLoadInfo(m_task, info);
}

std::uint64_t ZNThunderDownload::GetTotalSize() {
  DownTaskInfo info;
  return QueryInfo(info) ? Read<std::uint64_t>(info, DownTaskInfo::kTotalSizeAt) : 0;
}

std::uint64_t ZNThunderDownload::GetCompletedSize() {
  DownTaskInfo info;
  return QueryInfo(info) ? Read<std::uint64_t>(info, DownTaskInfo::kDownloadedAt) : 0;
}

double ZNThunderDownload::GetAverageSpeed() {
  DownTaskInfo info;
  return QueryInfo(info) ? static_cast<double>(Read<std::int32_t>(info, DownTaskInfo::kSpeedAt))
                         : 0.0;
}

const wchar_t* ZNThunderDownload::GetMD5() const { return nullptr; }

bool ZNThunderDownload::GetDownLoadInfo(HANDLE task, DownTaskInfo& info) {
  return g_wrapper != nullptr && g_wrapper->XL_QueryTaskInfoEx != nullptr &&
         g_wrapper->XL_QueryTaskInfoEx(task, &info) != FALSE;
}

// Zero is passed on as -1 and other values unchanged: (100, 0) gives 100 for the download and -1
// for both upload arguments.
void ZNThunderDownload::SetSpeedLimit(int downloadKilobytes, int uploadKilobytes) {
  if (g_wrapper == nullptr) return;
  if (g_wrapper->XL_SetSpeedLimit != nullptr) {
    g_wrapper->XL_SetSpeedLimit(downloadKilobytes != 0 ? downloadKilobytes : -1);
  }
  if (g_wrapper->XL_SetUploadSpeedLimit != nullptr) {
    const int upload = uploadKilobytes != 0 ? uploadKilobytes : -1;
    g_wrapper->XL_SetUploadSpeedLimit(upload, upload);
  }
}

DownWrapper* ZNThunderDownload::GetDownWrapper() { return g_wrapper; }

// Returns a copy: changing it does not touch the table, and its handles go stale once their tasks
// are deleted.
std::map<std::uint32_t, HANDLE> ZNThunderDownload::GetThunderDownTaskList() { return g_tasks; }

}  // namespace ZnLib
