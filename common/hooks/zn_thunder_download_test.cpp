/*
 * Tests the download class against recording engines, libraries in folders beside the test program
 * that count calls and keep what they were given. Engine reads those recordings from the same
 * loaded module that the wrapper uses. Because the wrapper and task table belong to the whole
 * process, each test has to leave no engine behind: the first never gets one loaded, the second
 * ends through DeleteFiles and the third through UnInit.
 */
#include "common/hooks/zn_thunder_download.h"

#include <windows.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "testing/scoped_temp_dir.h"

namespace {

using ZnLib::DownTaskInfo;
using ZnLib::ZNDownloadXml;
using ZnLib::ZNThunderDownload;

// The values are passed to Recorder_Count as call numbers, so their order must agree with the
// recorder's.
enum { kInit, kUnInit, kCreate, kDelete, kStart, kStop, kQueryEx, kSpeed, kUpload, kDelTemp };

// The variant picks the folder: "full" gives engine_full\xldl.dll beside the executable.
std::wstring EnginePath(const wchar_t* variant) {
  wchar_t exe[MAX_PATH];
  GetModuleFileNameW(nullptr, exe, MAX_PATH);
  std::wstring folder(exe);
  folder.resize(folder.find_last_of(L'\\') + 1);
  return folder + L"engine_" + variant + L"\\xldl.dll";
}

// The recorder's own functions, read from the engine the wrapper loaded.
class Engine {
 public:
  // GetModuleHandleW finds a module that is already loaded and adds no reference. Build this after
  // Init, and do not use it once the engine is shut down.
  explicit Engine(const std::wstring& path) : module_(GetModuleHandleW(path.c_str())) {}
  bool found() const { return module_ != nullptr; }
  int Count(int call) const { return Call<int (*)(int)>("Recorder_Count")(call); }
  const unsigned char* Record() const {
    return Call<const unsigned char* (*)()>("Recorder_Record")();
  }
  int Limit(int which) const { return Call<int (*)(int)>("Recorder_Limit")(which); }
  int InfoVersion() const { return Call<int (*)()>("Recorder_InfoVersion")(); }
  void SetInfo(unsigned long long total, unsigned long long done, int speed) const {
    Call<void (*)(unsigned long long, unsigned long long, int)>("Recorder_SetInfo")(total, done,
                                                                                   speed);
  }

 private:
  // Fn must match the exported function's real signature, since the casts switch off any checking.
  // A name that is not exported would end in a call through null.
  template <class Fn>
  Fn Call(const char* name) const {
    return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module_, name)));
  }
  HMODULE module_;
};

// Reads up to the first zero character, so it relies on the terminator stored with each text.
std::wstring WideAt(const unsigned char* record, size_t at) {
  return std::wstring(reinterpret_cast<const wchar_t*>(record + at));
}
int IntAt(const unsigned char* record, size_t at) {
  int value;
  std::memcpy(&value, record + at, sizeof(value));
  return value;
}

ZNDownloadXml Record() {
  ZNDownloadXml record;
  record.m_downloadUrl = L"http://127.0.0.1/file.bin";
  record.m_fileName = L"file.bin";
  return record;
}

TEST(ZNThunderDownloadTest, NothingReachesAnEngineThatIsNotThere) {
  ZNThunderDownload download(7);
  EXPECT_EQ(1, download.Start(Record(), L"C:\\t\\file.bin"));
  EXPECT_EQ(1, download.Stop());
  EXPECT_EQ(1, download.Pause());
  EXPECT_FALSE(download.ClearCacheFile());
  EXPECT_EQ(0u, download.GetTotalSize());
  // A path with no file gives false, whereas the existing file below that is no library throws.
  // Neither may leave a wrapper behind.
  EXPECT_FALSE(ZNThunderDownload::Init(L"C:\\no\\such\\xldl.dll"));
  EXPECT_EQ(nullptr, ZNThunderDownload::GetDownWrapper());

  qvtest::ScopedTempDir dir;
  const std::wstring notALibrary = dir.Join(L"xldl.dll");
  ASSERT_TRUE(qvtest::WriteFileBytes(notALibrary, "not a library"));
  bool thrown = false;
  try {
    ZNThunderDownload::Init(notALibrary);
  } catch (const wchar_t* text) {
    thrown = std::wstring(text) == L"can not load xldl.dll";
  }
  EXPECT_TRUE(thrown);
  EXPECT_EQ(nullptr, ZNThunderDownload::GetDownWrapper());
}

TEST(ZNThunderDownloadTest, PassesTheTaskRecordAndSharesTasksById) {
  const std::wstring path = EnginePath(L"full");
  ASSERT_TRUE(ZNThunderDownload::Init(path));
  Engine engine(path);
  ASSERT_TRUE(engine.found());
  EXPECT_EQ(1, engine.Count(kInit));

  ZNThunderDownload first(0x100000005ull);  // the table key is the low 32 bits
  ASSERT_EQ(0, first.Start(Record(), L"C:\\downloads\\file.bin"));
  const unsigned char* record = engine.Record();
  EXPECT_EQ(L"http://127.0.0.1/file.bin", WideAt(record, 4));
  EXPECT_EQ(L"file.bin", WideAt(record, 16532));
  EXPECT_EQ(L"C:\\downloads\\", WideAt(record, 17572));
  EXPECT_EQ(5, IntAt(record, 18360));
  EXPECT_EQ(1, IntAt(record, 18368));
  EXPECT_EQ(0, IntAt(record, 18364));
  // The address starts at byte 4, and nothing writes the four bytes before it.
  EXPECT_EQ(0, IntAt(record, 0));
  EXPECT_EQ(1, engine.Count(kCreate));
  EXPECT_EQ(1, engine.Count(kStart));
  ASSERT_EQ(1u, ZNThunderDownload::GetThunderDownTaskList().count(5));

  // 5 is also the low half of the first object's id, so this Start finds the existing entry and
  // takes over its handle.
  ZNThunderDownload second(5);
  ASSERT_EQ(0, second.Start(Record(), L"C:\\downloads\\file.bin"));
  EXPECT_EQ(1, engine.Count(kCreate)) << "the same id shares the engine task";

  // The three values differ, so a getter reading the wrong offset would show. The version is the 2
  // that QueryInfo writes before asking.
  engine.SetInfo(1000, 250, 42);
  EXPECT_EQ(1000u, second.GetTotalSize());
  EXPECT_EQ(250u, second.GetCompletedSize());
  EXPECT_EQ(42.0, second.GetAverageSpeed());
  EXPECT_EQ(2, engine.InfoVersion());

  EXPECT_EQ(0, second.Stop());
  EXPECT_EQ(0u, ZNThunderDownload::GetThunderDownTaskList().size());
  // The first object still holds the old handle here. Its Pause and Stop must find the table entry
  // gone and fail without raising this count.
  const int stops = engine.Count(kStop);
  EXPECT_EQ(1, first.Pause()) << "the task stopped through the other object is gone";
  EXPECT_EQ(1, first.Stop());
  EXPECT_EQ(stops, engine.Count(kStop)) << "its handle never reaches the engine again";

  // Texts that do not fit the record are refused before any engine call.
  ZNDownloadXml tooLong = Record();
  // 2084 and 260 are the shortest lengths refused: one place is kept for the terminator, so 2083
  // and 259 would fit.
  tooLong.m_downloadUrl.assign(2084, L'u');
  EXPECT_EQ(1, first.Start(tooLong, L"C:\\d\\f.bin"));
  ZNDownloadXml longName = Record();
  longName.m_fileName.assign(260, L'n');
  EXPECT_EQ(1, first.Start(longName, L"C:\\d\\f.bin"));
  EXPECT_EQ(1, engine.Count(kCreate));

  // Limit 0 is the download value, 1 and 2 are the two upload arguments, which get the same
  // number.
  ZNThunderDownload::SetSpeedLimit(0, 0);
  EXPECT_EQ(-1, engine.Limit(0));
  EXPECT_EQ(-1, engine.Limit(1));
  EXPECT_EQ(-1, engine.Limit(2));
  ZNThunderDownload::SetSpeedLimit(100, 20);
  EXPECT_EQ(100, engine.Limit(0));
  EXPECT_EQ(20, engine.Limit(1));
  EXPECT_EQ(20, engine.Limit(2));

  ZNThunderDownload third(9);
  ASSERT_EQ(0, third.Start(Record(), L"C:\\x\\file.bin"));
  // The task is still in the table, so it is stopped and deleted before the temporary files are.
  EXPECT_TRUE(third.ClearCacheFile());
  EXPECT_EQ(1, engine.Count(kDelTemp));
  EXPECT_EQ(nullptr, third.GetMD5());

  ZNThunderDownload fourth(10);
  ASSERT_EQ(0, fourth.Start(Record(), L"C:\\x\\file.bin"));
  // The checks after this use the class alone, because the engine that the recorder lives in has
  // been shut down.
  EXPECT_TRUE(fourth.DeleteFiles()) << "deletes and shuts the engine down";
  EXPECT_EQ(nullptr, ZNThunderDownload::GetDownWrapper());
  EXPECT_EQ(0u, ZNThunderDownload::GetThunderDownTaskList().size());
  EXPECT_EQ(1, fourth.Stop());
}

TEST(ZNThunderDownloadTest, MissingEntryPointsCountAsFailures) {
  const std::wstring path = EnginePath(L"partial");
  ASSERT_TRUE(ZNThunderDownload::Init(path));
  ASSERT_NE(nullptr, ZNThunderDownload::GetDownWrapper());
  // Shows that the engine loads although an entry point is null; the calls that need it must then
  // fail rather than crash.
  EXPECT_EQ(nullptr, ZNThunderDownload::GetDownWrapper()->XL_StartTask);
  ZNThunderDownload download(3);
  EXPECT_EQ(1, download.Start(Record(), L"C:\\x\\file.bin")) << "no XL_StartTask";
  EXPECT_EQ(0u, download.GetTotalSize()) << "no XL_QueryTaskInfoEx";
  EXPECT_FALSE(download.ClearCacheFile()) << "no XL_DelTempFile";
  // Removes the engine, so that a test run later in this process starts without one.
  ZNThunderDownload::UnInit();
  EXPECT_EQ(nullptr, ZNThunderDownload::GetDownWrapper());
  EXPECT_EQ(0u, ZNThunderDownload::GetThunderDownTaskList().size());
}

}  // namespace
