// Transfers against outside anchors in the same run: the multi-block
// downloader fetching 256 MiB from nginx on loopback with 1, 2, 4 and 8
// blocks against curl fetching the same file into the same folder, and the
// project's libcurl doing so under the same Wine. Each counter is an
// anchor's median time over ours, "*_min" and "*_max" the lowest and highest
// of the rounds' own ratios. After each round, outside the clocks, every
// side's file is read back and compared with the served bytes; a round in
// which one differs fails the benchmark. (The completion-port echo has a
// benchmark of its own.)
// Needs Wine (the anchors run on the host) and nginx, curl and python3 there.
#include <winsock2.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <curl/curl.h>

#include <benchmark/benchmark.h>

#include "common/foundation/zn_download_xml.h"
#include "common/foundation/zn_temp_directory.h"
#include "common/hooks/zn_http_download.h"
#include "testing/bench_rounds.h"
#include "testing/host_tool.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr long long kFileBytes = 256LL * 1024 * 1024;

std::string ReadAll(const std::wstring& path) {
  std::string text;
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return text;
  char buffer[4096];
  DWORD got = 0;
  while (ReadFile(file, buffer, sizeof(buffer), &got, nullptr) && got != 0) text.append(buffer, got);
  CloseHandle(file);
  return text;
}

bool WriteAll(const std::wstring& path, const std::string& text) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  const bool ok = WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  CloseHandle(file);
  return ok && written == text.size();
}

// The host scripts: nginx started as a daemon on a free loopback port over a
// 256 MiB file, and curl timed by python.
// nginx reads "$" in its configuration as a variable, and Wine's temporary
// folder has one in its name: nginx gets a folder of its own under /tmp.
const char kStartNginx[] =
    "set -e\n"
    "n=$(mktemp -d /tmp/qv-transfers-bench.XXXXXX)\n"
    "echo \"$n\" > \"$1/nginx-dir\"\n"
    "chmod 755 $n && mkdir -p $n/www $n/tmp\n"
    "python3 -c \"import sys; b=bytes(range(251))*4178; n=268435456\n"
    "f=open(sys.argv[1],'wb')\n"
    "while n>0: f.write(b[:min(n,len(b))]); n-=min(n,len(b))\" $n/www/file.bin\n"
    "port=$(python3 -c 'import socket; s=socket.socket(); s.bind((\"127.0.0.1\", 0)); "
    "print(s.getsockname()[1])')\n"
    "cat > $n/nginx.conf <<CONF\n"
    "daemon on; worker_processes 4; pid $n/nginx.pid; error_log $n/error.log warn;\n"
    "events { worker_connections 256; }\n"
    "http { access_log off; sendfile on; default_type application/octet-stream;\n"
    "  client_body_temp_path $n/tmp/b; proxy_temp_path $n/tmp/p; fastcgi_temp_path $n/tmp/f;\n"
    "  uwsgi_temp_path $n/tmp/u; scgi_temp_path $n/tmp/s;\n"
    "  server { listen 127.0.0.1:$port; root $n/www; } }\n"
    "CONF\n"
    "/usr/sbin/nginx -p $n -c $n/nginx.conf\n"
    "echo $port > \"$1/port\"\n";

const char kTimedCurl[] =
    "import subprocess,sys,time\n"
    "d,url=sys.argv[1],sys.argv[2]\n"
    "t=time.perf_counter()\n"
    "subprocess.run(['curl','-s','-f','-o',d+'/curl.out',url],check=True)\n"
    "open(d+'/seconds.txt','w').write('%f' % (time.perf_counter()-t))\n";

// Whether the file at path holds exactly the bytes nginx serves: the 251
// values of a byte in turn, kFileBytes of them.
bool HoldsServedBytes(const std::wstring& path) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  std::vector<char> buffer(1 << 20);
  long long at = 0;
  bool same = true;
  DWORD got = 0;
  while (same && ReadFile(file, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr) &&
         got != 0) {
    for (DWORD i = 0; i < got && same; ++i, ++at) {
      same = static_cast<unsigned char>(buffer[i]) == at % 251;
    }
  }
  CloseHandle(file);
  return same && at == kFileBytes;
}

// The lowest and highest of the rounds' ratios anchor / ours.
std::pair<double, double> RatioSpread(const std::vector<double>& anchor,
                                      const std::vector<double>& ours) {
  double low = -1, high = -1;
  for (size_t i = 0; i < anchor.size() && i < ours.size(); ++i) {
    if (anchor[i] <= 0 || ours[i] <= 0) return {-1, -1};
    const double ratio = anchor[i] / ours[i];
    low = low < 0 ? ratio : std::min(low, ratio);
    high = std::max(high, ratio);
  }
  return {low, high};
}

class Host {
 public:
  Host() {
    if (!dir_.CreateTempDirectory()) {
      why_ = "no temporary folder";
      return;
    }
    const std::wstring& path = dir_.GetPath();
    unix_ = qvtest::HostTool::UnixPath(path.substr(0, path.size() - 1));
    if (unix_.empty()) {
      why_ = "needs Wine to run the host's nginx, curl and python3";
      return;
    }
    WriteAll(path + L"start-nginx.sh", kStartNginx);
    WriteAll(path + L"curl.py", kTimedCurl);
    if (Run("sh '" + unix_ + "/start-nginx.sh' '" + unix_ + "'", 600000)) {
      nginxPort_ = std::atoi(ReadAll(path + L"port").c_str());
    }
  }
  ~Host() {
    if (!unix_.empty()) {
      Run("n=$(cat '" + unix_ + "/nginx-dir') && kill $(cat $n/nginx.pid); sleep 0.5; rm -rf $n",
          30000);
    }
  }
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  bool Run(const std::string& command, DWORD timeoutMs) {
    const std::wstring marker = dir_.GetPath() + L"done" + std::to_wstring(marker_++);
    return qvtest::HostTool::Run(command, marker, why_, timeoutMs);
  }
  // Runs a python script of the folder and takes the seconds it measured.
  double TimedPython(const std::string& script, const std::string& argument) {
    DeleteFileW((dir_.GetPath() + L"seconds.txt").c_str());
    if (!Run("python3 '" + unix_ + "/" + script + "' '" + unix_ + "' '" + argument + "'", 600000)) {
      return -1;
    }
    return std::atof(ReadAll(dir_.GetPath() + L"seconds.txt").c_str());
  }
  std::string FileUrl() const {
    return "http://127.0.0.1:" + std::to_string(nginxPort_) + "/file.bin";
  }
  bool HasNginx() const { return nginxPort_ != 0; }
  const std::string& why() const { return why_; }
  const std::wstring& path() const { return dir_.GetPath(); }

 private:
  ZnLib::ZNTempDirectory dir_;
  std::string unix_;
  std::string why_;
  int nginxPort_ = 0;
  int marker_ = 0;
};

Host& GetHost() {
  static Host host;
  return host;
}

class QuietCallback : public ZnLib::ZNHttpDownloadCallback {
 public:
  void OnTotalSize(long long) override {}
  void OnProgress(long long, bool) override {}
  bool IsStopRequested() override { return false; }
  void OnLogFile(const wchar_t*) override {}
  void OnCacheFile(const wchar_t*) override {}
  void OnTargetFile(const wchar_t*) override {}
  void OnState(int) override {}
  int GetSpeedLimit(int&) override { return 1; }
};

size_t WriteToHandle(char* data, size_t size, size_t count, void* user) {
  DWORD written = 0;
  const DWORD bytes = static_cast<DWORD>(size * count);
  return WriteFile(static_cast<HANDLE>(user), data, bytes, &written, nullptr) ? written : 0;
}

// The project's libcurl under the same Wine fetching the file into the same
// folder as the curl tool does (its 100 KiB buffer, written as it comes);
// seconds, or -1 when the file did not come whole.
double LibcurlSeconds(const std::string& url, const std::wstring& target) {
  HANDLE file = CreateFileW(target.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return -1;
  CURL* curl = curl_easy_init();
  const auto begin = Clock::now();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, 102400L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &WriteToHandle);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, file);
  const CURLcode code = curl_easy_perform(curl);
  curl_easy_cleanup(curl);
  LARGE_INTEGER size = {};
  const bool whole = GetFileSizeEx(file, &size) && size.QuadPart == kFileBytes;
  CloseHandle(file);
  const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  return code == CURLE_OK && whole ? seconds : -1;
}

// Ours with 1, 2, 4 and 8 blocks, the project's libcurl under the same Wine
// and the host's curl, taking turns over five rounds; the counters are each
// anchor's median time over ours (1.0: as fast).
void BM_HttpDownloadBlocks(benchmark::State& state) {
  Host& host = GetHost();
  if (!host.HasNginx()) {
    state.SkipWithError(("nginx: " + host.why()).c_str());
    return;
  }
  ZnLib::ZNDownloadXml record;
  const std::string url = host.FileUrl();
  record.m_downloadUrl.assign(url.begin(), url.end());
  record.m_realUrl = true;
  const std::wstring target = host.path() + L"ours.bin";
  QuietCallback callback;
  std::vector<double> ours, libcurl, curl;
  long failure = 0;
  size_t round = 0;
  for (auto _ : state) {
    // No file of an earlier round can pass for this round's.
    for (const wchar_t* name : {L"ours.bin", L"libcurl.bin", L"curl.out"}) {
      DeleteFileW((host.path() + name).c_str());
    }
    qvtest::TakeTurns(
        round++,
        {[&] {
           DeleteFileW(target.c_str());
           ZnLib::ZNHttpDownload download;
           download.SetThreadNums(static_cast<unsigned>(state.range(0)));
           const auto begin = Clock::now();
           const long result = download.Start(record, target, &callback);
           const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
           if (result != 0) failure = result;
           ours.push_back(seconds);
           state.SetIterationTime(seconds);
         },
         [&] { libcurl.push_back(LibcurlSeconds(url, host.path() + L"libcurl.bin")); },
         [&] { curl.push_back(host.TimedPython("curl.py", url)); }});
    if (failure != 0) {
      state.SkipWithError(("download failed with " + std::to_string(failure)).c_str());
      return;
    }
    // A failed anchor gives no time (-1, or 0 when the timing script wrote
    // none): its round would print as a figure.
    if (libcurl.back() <= 0 || curl.back() <= 0) {
      state.SkipWithError(libcurl.back() <= 0 ? "libcurl failed: no time to compare"
                                              : "the host's curl failed: no time to compare");
      return;
    }
    for (const wchar_t* name : {L"ours.bin", L"libcurl.bin", L"curl.out"}) {
      if (!HoldsServedBytes(host.path() + name)) {
        const std::wstring wide = name;
        state.SkipWithError(("the bytes of " + std::string(wide.begin(), wide.end()) +
                             " differ from the served file")
                                .c_str());
        return;
      }
    }
  }
  DeleteFileW(target.c_str());
  state.SetBytesProcessed(state.iterations() * kFileBytes);
  const double mine = qvtest::Median(ours);
  const double libcurlMedian = qvtest::MedianOfAllRounds(libcurl);
  const double curlMedian = qvtest::MedianOfAllRounds(curl);
  state.counters["ours_s"] = mine;
  state.counters["vs_libcurl_same_wine"] = libcurlMedian > 0 ? libcurlMedian / mine : -1;
  state.counters["vs_curl"] = curlMedian > 0 ? curlMedian / mine : -1;
  const auto libcurlSpread = RatioSpread(libcurl, ours);
  const auto curlSpread = RatioSpread(curl, ours);
  state.counters["vs_libcurl_same_wine_min"] = libcurlSpread.first;
  state.counters["vs_libcurl_same_wine_max"] = libcurlSpread.second;
  state.counters["vs_curl_min"] = curlSpread.first;
  state.counters["vs_curl_max"] = curlSpread.second;
  state.counters["load1"] = qvtest::MachineLoad();
}
BENCHMARK(BM_HttpDownloadBlocks)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Iterations(5)->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
