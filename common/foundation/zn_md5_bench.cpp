#include <windows.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "common/foundation/zn_md5.h"
#include "common/foundation/zn_md5_utils.h"
#include "testing/bench_rounds.h"
#include "testing/host_program.h"

namespace {

void BM_MD5Update(benchmark::State& state) {
  const std::string data(static_cast<size_t>(state.range(0)), 'q');
  ZnLib::ZNMD5 md5;
  for (auto _ : state) {
    md5.Init();
    md5.Update(reinterpret_cast<const unsigned char*>(data.data()),
               static_cast<unsigned>(data.size()));
    md5.Finish();
    benchmark::DoNotOptimize(md5.GetValue());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_MD5Update)->Arg(64)->Arg(65536);

// A web API signature: the query text and a fixed suffix.
void BM_MD5SignatureText(benchmark::State& state) {
  const std::string query =
      "/api2/teacher/login?account=t0001&password=secret&school=12&room=3&client_version=1.0.1.300"
      "0123456789abcdefghij";
  for (auto _ : state) benchmark::DoNotOptimize(ZnLib::ZNMD5Utils::CalcuteMD5String(query));
}
BENCHMARK(BM_MD5SignatureText);

// A 256 MiB file digested through ZNMD5Utils and by coreutils' md5sum, in
// the same iteration, on the same file (read once beforehand, so both find it
// in the page cache), taking turns at going first. The counters are the
// medians of the iterations; "vs_md5sum" is md5sum's median time over ours
// (our share of its throughput; the aim is at least 0.8), "load_max" the
// highest 1-minute load of the machine seen during the iterations.
const unsigned long long kFileSize = 256ull << 20;

// Beside the benchmark program: a folder that is the same on the Unix side,
// letter case included, so md5sum finds the file by the name Wine gives.
std::wstring BenchFile() {
  wchar_t module[MAX_PATH];
  const DWORD length = GetModuleFileNameW(nullptr, module, MAX_PATH);
  std::wstring path(module, length);
  return path.substr(0, path.rfind(L'\\') + 1) + L"zn_md5_bench.bin";
}

bool WriteBenchFile(const std::wstring& path) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  std::vector<unsigned char> block(1 << 20);
  unsigned long long state = 88172645463325252ull;
  bool ok = true;
  for (unsigned long long written = 0; ok && written < kFileSize; written += block.size()) {
    for (unsigned char& b : block) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      b = static_cast<unsigned char>(state);
    }
    DWORD done = 0;
    ok = WriteFile(file, block.data(), static_cast<DWORD>(block.size()), &done, nullptr) &&
         done == block.size();
  }
  CloseHandle(file);
  return ok;
}

std::string UnixPath(const std::wstring& path) {
  using UnixFileName = char*(CDECL*)(LPCWSTR);
  const auto unix_name = reinterpret_cast<UnixFileName>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (!unix_name) return std::string();
  char* text = unix_name(path.c_str());
  std::string result = text ? text : "";
  if (text) HeapFree(GetProcessHeap(), 0, text);
  return result;
}

std::string ReadText(const std::wstring& path);

// md5sum of the file, run by the Unix shell, which also times it (so starting
// the shell is not counted). Wine does not wait for a Unix program it started,
// so the shell leaves a marker file when it is through. The seconds md5sum
// took, or a negative value when it did not run.
double TimeMd5sum(const std::wstring& out, const std::string& unix_file,
                  const std::string& unix_out) {
  const std::wstring done = out + L".done";
  DeleteFileW(done.c_str());
  const std::string command = "s=$(date +%s%N); /usr/bin/md5sum '" + unix_file + "' >'" +
                              unix_out + "'; e=$(date +%s%N); echo $((e - s)) >'" + unix_out +
                              ".ns'; touch '" + unix_out + ".done'";
  if (!qvtest::StartHostShell(command)) return -1;
  for (int i = 0; i < 600000 && GetFileAttributesW(done.c_str()) == INVALID_FILE_ATTRIBUTES; ++i) {
    Sleep(1);
  }
  const std::string nanoseconds = ReadText(out + L".ns");
  DeleteFileW(done.c_str());
  DeleteFileW((out + L".ns").c_str());
  if (nanoseconds.empty()) return -1;
  return std::stod(nanoseconds) / 1e9;
}

std::string ReadText(const std::wstring& path) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::string();
  char buffer[256] = {};
  DWORD got = 0;
  ReadFile(file, buffer, sizeof(buffer) - 1, &got, nullptr);
  CloseHandle(file);
  return std::string(buffer, got);
}

void BM_FileMD5AgainstMd5sum(benchmark::State& state) {
  const std::wstring path = BenchFile();
  const std::wstring out = path + L".md5sum";
  const std::string unix_file = UnixPath(path);
  const std::string unix_out = UnixPath(out);
  if (unix_file.empty() || !WriteBenchFile(path)) {
    state.SkipWithError("the 256 MiB file could not be written, or this is not Wine");
    return;
  }
  unsigned char digest[16];
  if (!ZnLib::ZNMD5Utils::CalculateFileMD5(path, digest)) {  // warms the page cache
    state.SkipWithError("ZNMD5Utils could not read the file");
  }
  std::vector<double> ours;
  std::vector<double> theirs;
  double load_max = qvtest::MachineLoad();
  for (auto _ : state) {
    bool ok = false;
    double seconds = 0;
    auto time_ours = [&] {
      const auto start = std::chrono::steady_clock::now();
      ok = ZnLib::ZNMD5Utils::CalculateFileMD5(path, digest);
      seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    double md5sum = -1;
    if (ours.size() % 2 == 0) {
      time_ours();
      md5sum = TimeMd5sum(out, unix_file, unix_out);
    } else {
      md5sum = TimeMd5sum(out, unix_file, unix_out);
      time_ours();
    }
    load_max = std::max(load_max, qvtest::MachineLoad());
    if (!ok || md5sum < 0) {
      state.SkipWithError("a digest failed");
      break;
    }
    // Both must agree, or the comparison means nothing.
    std::string expected = ZnLib::ZNMD5Utils::GetMD5StringA(digest);
    for (char& c : expected) c = static_cast<char>(tolower(c));
    if (ReadText(out).compare(0, 32, expected) != 0) {
      state.SkipWithError("ZNMD5Utils and md5sum disagree");
      break;
    }
    ours.push_back(seconds);
    theirs.push_back(md5sum);
    state.SetIterationTime(seconds);
  }
  DeleteFileW(path.c_str());
  DeleteFileW(out.c_str());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
  const double ours_median = qvtest::Median(ours);
  const double theirs_median = qvtest::Median(theirs);
  if (ours_median > 0 && theirs_median > 0) {
    state.counters["ours_ms_median"] = ours_median * 1000;
    state.counters["md5sum_ms_median"] = theirs_median * 1000;
    state.counters["vs_md5sum"] = theirs_median / ours_median;
    state.counters["load_max"] = load_max;
  }
}
BENCHMARK(BM_FileMD5AgainstMd5sum)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
