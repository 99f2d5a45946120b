// The uninstall record of a large installation: recording 50,000 entries one
// by one and writing the record, beside writing the same record's bytes to
// a file in one go (the anchor), and in one go with the flush the record's
// writer makes before it puts the record in place (the anchor of the same
// durability).
#include <windows.h>

#include <chrono>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "common/archive/zn_uninstall_record.h"
#include "common/foundation/zn_file.h"
#include "common/foundation/zn_temp_directory.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

constexpr int kEntries = 50000;

std::wstring EntryName(int i) {
  return L"data\\folder" + std::to_wstring(i / 100) + L"\\score-" + std::to_wstring(i) + L".bin";
}

void BM_RecordEntriesBesideOneWrite(benchmark::State& state) {
  ZnLib::ZNTempDirectory dir;
  dir.CreateTempDirectory();
  const std::wstring ours = dir.GetPath() + L"ours.dat";
  const std::wstring anchor = dir.GetPath() + L"anchor.dat";
  double recordTime = 0, writeTime = 0, anchorTime = 0, flushedTime = 0;
  unsigned long long bytes = 0;
  std::vector<std::wstring> names;
  for (int i = 0; i < kEntries; ++i) names.push_back(EntryName(i));
  for (auto _ : state) {
    auto start = Clock::now();
    ZnLib::ZNUninstallRecord record;
    for (const std::wstring& name : names) ZnLib::ZNUninstallRecord::AppendEntry(record.entries, name);
    recordTime += Seconds(start);
    const auto written = Clock::now();
    if (!record.Write(ours)) {
      state.SkipWithError("the record could not be written");
      return;
    }
    writeTime += Seconds(written);

    // The same bytes, made without timing, then written once.
    std::string image;
    {
      ZnLib::ZNFile in;
      unsigned long long size = 0;
      DWORD got = 0;
      if (!in.Create(ours, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL) ||
          !in.GetSize(size) || (image.resize(static_cast<size_t>(size)), !in.Read(&image[0], static_cast<DWORD>(size), got)) ||
          got != size) {
        state.SkipWithError("the record could not be read back");
        return;
      }
    }
    bytes = image.size();
    start = Clock::now();
    ZnLib::ZNFile out;
    DWORD done = 0;
    if (!out.Create(anchor, GENERIC_WRITE, FILE_SHARE_READ, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL) ||
        !out.Write(image.data(), static_cast<DWORD>(image.size()), done)) {
      state.SkipWithError("the anchor could not be written");
      return;
    }
    out.Close();
    anchorTime += Seconds(start);

    // The same bytes written once and flushed, as Write flushes the record
    // before it puts it in place: the anchor of the same durability.
    start = Clock::now();
    ZnLib::ZNFile flushed;
    if (!flushed.Create(anchor, GENERIC_WRITE, FILE_SHARE_READ, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL) ||
        !flushed.Write(image.data(), static_cast<DWORD>(image.size()), done) || !FlushFileBuffers(flushed.GetHandle())) {
      state.SkipWithError("the flushed anchor could not be written");
      return;
    }
    flushed.Close();
    flushedTime += Seconds(start);
  }
  const double rounds = static_cast<double>(state.iterations());
  state.counters["entries"] = kEntries;
  state.counters["record_MB"] = static_cast<double>(bytes) / 1048576.0;
  state.counters["append_ms"] = recordTime * 1000.0 / rounds;
  state.counters["append_write_ms"] = (recordTime + writeTime) * 1000.0 / rounds;
  state.counters["one_write_ms"] = anchorTime * 1000.0 / rounds;
  // Ours over the anchor: 1.0 is as fast as writing the bytes once.
  state.counters["ratio"] = (recordTime + writeTime) / anchorTime;
  state.counters["write_ms"] = writeTime * 1000.0 / rounds;
  state.counters["one_write_flush_ms"] = flushedTime * 1000.0 / rounds;
  // Against writing the bytes once with the same flush.
  state.counters["ratio_flushed"] = (recordTime + writeTime) / flushedTime;
}

}  // namespace

BENCHMARK(BM_RecordEntriesBesideOneWrite)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
