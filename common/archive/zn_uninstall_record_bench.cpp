// The uninstall record of a large installation: recording entries one by
// one and writing the record, beside anchors that write the same bytes,
// made beforehand, to a file in one go:
//   - "one_write": the bytes written once, nothing more;
//   - "flushed": written once and flushed, as the record's writer flushes;
//   - "replaced": written once to a file of its own beside, flushed, and
//     moved over the previous one: the steps any writer that puts a record
//     in place only when whole must take;
//   - "same_work": the bytes made from the same names by appending to a
//     string, then written as "replaced": everything ours does, done the
//     plain way, with no checks.
// Every side writes over a file of the previous round, and the sides take
// turns (the first moving on each round) so that a burst of load on this
// shared machine does not always fall on one; figures are medians of the
// rounds. After each round, outside the clocks, the record's bytes are
// compared with the bytes of its format made here from the same names.
// Run at three sizes: the cost per entry should not grow with the list.
#include <windows.h>

#include <chrono>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "common/archive/zn_uninstall_record.h"
#include "common/foundation/zn_file.h"
#include "common/foundation/zn_temp_directory.h"
#include "testing/bench_rounds.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::wstring EntryName(int i) {
  return L"data\\folder" + std::to_wstring(i / 100) + L"\\score-" + std::to_wstring(i) + L".bin";
}

void PutNumber(std::string& out, unsigned value) { out.append(reinterpret_cast<const char*>(&value), 4); }

// The record of `names` alone, as its format lays it out: "ZNUT", version,
// the entry block, then four empty blocks.
std::string ExpectedImage(const std::vector<std::wstring>& names) {
  std::string entries;
  for (const std::wstring& name : names) {
    PutNumber(entries, static_cast<unsigned>(name.size() * 2));
    for (wchar_t c : name) {
      entries += static_cast<char>(c & 0xFF);
      entries += static_cast<char>(c >> 8);
    }
  }
  std::string image = "ZNUT";
  image += static_cast<char>(ZnLib::ZNUninstallRecord::kVersion);
  PutNumber(image, static_cast<unsigned>(entries.size()));
  image += entries;
  for (int block = 0; block < 4; ++block) PutNumber(image, 0);
  return image;
}

// The same bytes the plain way: each name appended as it comes.
std::string MadeImage(const std::vector<std::wstring>& names) {
  std::string image = "ZNUT";
  image += static_cast<char>(ZnLib::ZNUninstallRecord::kVersion);
  PutNumber(image, 0);
  for (const std::wstring& name : names) {
    PutNumber(image, static_cast<unsigned>(name.size() * 2));
    image.append(reinterpret_cast<const char*>(name.data()), name.size() * 2);
  }
  const unsigned length = static_cast<unsigned>(image.size() - 9);
  image.replace(5, 4, reinterpret_cast<const char*>(&length), 4);
  for (int block = 0; block < 4; ++block) PutNumber(image, 0);
  return image;
}

bool ReadAll(const std::wstring& path, std::string& out) {
  ZnLib::ZNFile in;
  unsigned long long size = 0;
  DWORD got = 0;
  if (!in.Create(path, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL) || !in.GetSize(size) ||
      size > (1u << 30)) {
    return false;
  }
  out.resize(static_cast<size_t>(size));
  return size == 0 || (in.Read(&out[0], static_cast<DWORD>(size), got) && got == size);
}

// Seconds to write `image` beside `path`, flush it and move it over `path`;
// negative on failure.
double Replace(const std::wstring& path, const std::string& image);

// Seconds to write `image` to `path` in one call; negative on failure.
double WriteOnce(const std::wstring& path, const std::string& image, bool flush) {
  const auto start = Clock::now();
  ZnLib::ZNFile out;
  DWORD done = 0;
  if (!out.Create(path, GENERIC_WRITE, FILE_SHARE_READ, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL) ||
      !out.Write(image.data(), static_cast<DWORD>(image.size()), done) || done != image.size() ||
      (flush && !FlushFileBuffers(out.GetHandle())) || !out.Close()) {
    return -1;
  }
  return Seconds(start);
}

double Replace(const std::wstring& path, const std::string& image) {
  const auto start = Clock::now();
  const std::wstring beside = path + L".new";
  if (WriteOnce(beside, image, true) < 0 ||
      !MoveFileExW(beside.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return -1;
  }
  return Seconds(start);
}

void BM_RecordEntriesBesideOneWrite(benchmark::State& state) {
  ZnLib::ZNTempDirectory dir;
  dir.CreateTempDirectory();
  const std::wstring ours = dir.GetPath() + L"ours.dat";
  const std::wstring plain = dir.GetPath() + L"plain.dat";
  const std::wstring flushed = dir.GetPath() + L"flushed.dat";
  const std::wstring replaced = dir.GetPath() + L"replaced.dat";
  const std::wstring same = dir.GetPath() + L"same.dat";
  std::vector<std::wstring> names;
  for (int i = 0; i < state.range(0); ++i) names.push_back(EntryName(i));
  const std::string image = ExpectedImage(names);
  std::vector<double> append, write, oneWrite, flushedWrite, replacedWrite, sameWork;
  size_t round = 0;
  for (auto _ : state) {
    bool ok = true;
    qvtest::TakeTurns(round, {[&] {
                                const auto start = Clock::now();
                                ZnLib::ZNUninstallRecord record;
                                for (const std::wstring& name : names) {
                                  ZnLib::ZNUninstallRecord::AppendEntry(record.entries, name);
                                }
                                const double appended = Seconds(start);
                                const auto written = Clock::now();
                                ok = record.Write(ours) && ok;
                                write.push_back(Seconds(written));
                                append.push_back(appended);
                              },
                              [&] { oneWrite.push_back(WriteOnce(plain, image, false)); },
                              [&] { flushedWrite.push_back(WriteOnce(flushed, image, true)); },
                              [&] { replacedWrite.push_back(Replace(replaced, image)); },
                              [&] {
                                const auto start = Clock::now();
                                const std::string made = MadeImage(names);
                                ok = Replace(same, made) >= 0 && ok;
                                sameWork.push_back(Seconds(start));
                              }});
    std::string bytes, sameBytes;
    if (!ok || oneWrite.back() < 0 || flushedWrite.back() < 0 || replacedWrite.back() < 0 || !ReadAll(ours, bytes) ||
        bytes != image || !ReadAll(same, sameBytes) || sameBytes != image) {
      state.SkipWithError("a side failed, or the record's bytes are not its format's");
      return;
    }
    ++round;
  }
  std::vector<double> total;
  for (size_t i = 0; i < append.size(); ++i) total.push_back(append[i] + write[i]);
  const double ms = 1000.0;
  state.counters["load"] = qvtest::MachineLoad();
  state.counters["record_MB"] = static_cast<double>(image.size()) / 1048576.0;
  state.counters["append_ms"] = qvtest::Median(append) * ms;
  state.counters["append_ns_per_entry"] = qvtest::Median(append) * 1e9 / static_cast<double>(names.size());
  state.counters["write_ms"] = qvtest::Median(write) * ms;
  state.counters["append_write_ms"] = qvtest::Median(total) * ms;
  state.counters["one_write_ms"] = qvtest::Median(oneWrite) * ms;
  state.counters["one_write_flush_ms"] = qvtest::Median(flushedWrite) * ms;
  state.counters["one_write_flush_replace_ms"] = qvtest::Median(replacedWrite) * ms;
  // Ours over each anchor (1.0: as fast as the anchor).
  state.counters["ratio"] = qvtest::Median(total) / qvtest::Median(oneWrite);
  state.counters["ratio_flushed"] = qvtest::Median(total) / qvtest::Median(flushedWrite);
  state.counters["same_work_ms"] = qvtest::Median(sameWork) * ms;
  state.counters["ratio_replaced"] = qvtest::Median(total) / qvtest::Median(replacedWrite);
  state.counters["ratio_same_work"] = qvtest::Median(total) / qvtest::Median(sameWork);
  // The writer alone against the steps it must take.
  state.counters["write_vs_replaced"] = qvtest::Median(write) / qvtest::Median(replacedWrite);
}

}  // namespace

BENCHMARK(BM_RecordEntriesBesideOneWrite)
    ->Arg(10000)
    ->Arg(50000)
    ->Arg(150000)
    ->Iterations(9)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
