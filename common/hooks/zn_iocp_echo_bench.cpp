// The completion-port echo server against echo servers that do the same
// work, each run taking turns with the others over five rounds:
//   100 python3 asyncio clients each echoing 1 MiB (the same bytes, checked
//   by every client), served by ours, by a bare completion-port echo of the
//   same layout and by a blocking-socket echo under the same Wine, and by a
//   python3 asyncio echo server on the host;
//   one client's round trips of 4096 bytes (each a receive and a send of the
//   server), from a blocking client in this process, against the same two
//   echoes under the same Wine.
// The argument is the worker count given to ours and to the bare echoes (0:
// the default, two per processor). Counters: each server's median, ours
// over each anchor, the CPU that Wine's server and this process spent, and
// the machine's load. A second bare echo goes on at once with operations
// that complete at once (skipping the port): how much of Wine's cost the
// port's round trip is.
//
// What these show: under Wine each overlapped receive or send costs 90 to
// 130 us of CPU in Wine's one server process and about twice that in this
// process's threads, where a native system spends a few microseconds; the
// 4096-byte layout takes about 52,700 of them for the 200 MiB, so ours and
// the bare echo of the same layout take the same seconds, and both are far
// behind asyncio on the host, which moves 64 KiB a call without Wine.
// Needs Wine (the asyncio clients and server run on the host) and python3.
#include <winsock2.h>
#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "common/foundation/zn_temp_directory.h"
#include "common/hooks/bench_echo_anchors.h"
#include "common/hooks/zn_iocp_server.h"
#include "testing/bench_rounds.h"
#include "testing/host_tool.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRounds = 5;
constexpr int kEchoClients = 100;
constexpr long long kEchoBytes = 1024 * 1024;
// Echo bytes moved both ways by the clients.
constexpr long long kEchoTotal = 2LL * kEchoClients * kEchoBytes;
constexpr int kRoundTrips = 2000;
constexpr int kRoundTripBytes = 4096;

// The asyncio clients (argument: a port, or "anchor" for the asyncio server
// the script starts itself) and that server. Every client sends the same
// 1 MiB of a 251-byte pattern and fails unless exactly it comes back.
const char kEcho[] =
    "import asyncio,socket,subprocess,sys,time\n"
    "d,mode,N=sys.argv[1],sys.argv[2],int(sys.argv[3])\n"
    "SIZE=1<<20\n"
    "DATA=(bytes(range(251))*(SIZE//251+1))[:SIZE]\n"
    "SERVER='''import asyncio,sys\n"
    "async def echo(r,w):\n"
    "    while True:\n"
    "        data=await r.read(65536)\n"
    "        if not data: break\n"
    "        w.write(data); await w.drain()\n"
    "    w.close()\n"
    "async def main():\n"
    "    s=await asyncio.start_server(echo,'127.0.0.1',int(sys.argv[1]),backlog=256)\n"
    "    async with s: await s.serve_forever()\n"
    "asyncio.run(main())'''\n"
    "async def client(port):\n"
    "    r,w=await asyncio.open_connection('127.0.0.1',port)\n"
    "    async def send():\n"
    "        w.write(DATA); await w.drain()\n"
    "    sending=asyncio.ensure_future(send())\n"
    "    got=bytearray()\n"
    "    while len(got)<SIZE:\n"
    "        chunk=await r.read(65536)\n"
    "        if not chunk: raise SystemExit('closed after %d bytes' % len(got))\n"
    "        got+=chunk\n"
    "    if got!=DATA: raise SystemExit('echoed bytes differ')\n"
    "    await sending; w.close()\n"
    "async def run(port):\n"
    "    t=time.perf_counter()\n"
    "    await asyncio.gather(*[client(port) for _ in range(N)])\n"
    "    return time.perf_counter()-t\n"
    "server=None\n"
    "if mode=='anchor':\n"
    "    s=socket.socket(); s.bind(('127.0.0.1',0)); port=s.getsockname()[1]; s.close()\n"
    "    server=subprocess.Popen([sys.executable,'-c',SERVER,str(port)])\n"
    "    for _ in range(100):\n"
    "        try: socket.create_connection(('127.0.0.1',port),1).close(); break\n"
    "        except OSError: time.sleep(0.05)\n"
    "else: port=int(mode)\n"
    "try: seconds=asyncio.run(run(port))\n"
    "finally:\n"
    "    if server: server.kill()\n"
    "open(d+'/seconds.txt','w').write('%f' % seconds)\n";

std::string ReadAll(const std::wstring& path) {
  std::string text;
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return text;
  char buffer[256];
  DWORD got = 0;
  while (ReadFile(file, buffer, sizeof(buffer), &got, nullptr) && got != 0) text.append(buffer, got);
  CloseHandle(file);
  return text;
}

// CPU seconds so far of the wineserver serving this prefix (Wine's one
// server process, through which every overlapped operation passes), read
// from the host's /proc; negative when it cannot be found.
double WineServerCpuSeconds() {
  static std::wstring stat;
  if (stat.empty()) {
    char prefix[MAX_PATH] = {};
    if (GetEnvironmentVariableA("WINEPREFIX", prefix, sizeof(prefix)) == 0) return -1;
    const std::string wanted = std::string("WINEPREFIX=") + prefix + '\0';
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW(L"Z:\\proc\\*", &found);
    if (search == INVALID_HANDLE_VALUE) return -1;
    do {
      const std::wstring dir = std::wstring(L"Z:\\proc\\") + found.cFileName + L"\\";
      if (found.cFileName[0] < L'0' || found.cFileName[0] > L'9') continue;
      if (ReadAll(dir + L"comm").rfind("wineserver", 0) != 0) continue;
      if (ReadAll(dir + L"environ").find(wanted) == std::string::npos) continue;
      stat = dir + L"stat";
    } while (stat.empty() && FindNextFileW(search, &found));
    FindClose(search);
    if (stat.empty()) return -1;
  }
  const std::string text = ReadAll(stat);
  const size_t end = text.rfind(')');
  if (end == std::string::npos) return -1;
  // After the name: state, then fields 4 to 13, then utime and stime.
  const char* field = text.c_str() + end + 2;
  for (int skip = 0; skip < 11 && *field; ++skip) field = std::strchr(field, ' ') + 1;
  char* rest = nullptr;
  const double user = std::strtod(field, &rest);
  const double system = std::strtod(rest, nullptr);
  return (user + system) / 100.0;
}

// This process's CPU seconds so far (the servers and the in-process client).
double ProcessCpuSeconds() {
  FILETIME created, ended, kernel, user;
  GetProcessTimes(GetCurrentProcess(), &created, &ended, &kernel, &user);
  auto seconds = [](const FILETIME& t) {
    return (static_cast<double>(t.dwHighDateTime) * 4294967296.0 + t.dwLowDateTime) / 1e7;
  };
  return seconds(kernel) + seconds(user);
}

class EchoClients {
 public:
  EchoClients() {
    if (!dir_.CreateTempDirectory()) {
      why_ = "no temporary folder";
      return;
    }
    const std::wstring& path = dir_.GetPath();
    unix_ = qvtest::HostTool::UnixPath(path.substr(0, path.size() - 1));
    if (unix_.empty()) {
      why_ = "needs Wine to run the host's python3";
      return;
    }
    HANDLE file = CreateFileW((path + L"echo.py").c_str(), GENERIC_WRITE, 0, nullptr,
                              CREATE_ALWAYS, 0, nullptr);
    DWORD written = 0;
    if (file == INVALID_HANDLE_VALUE ||
        !WriteFile(file, kEcho, sizeof(kEcho) - 1, &written, nullptr)) {
      why_ = "cannot write the client script";
      unix_.clear();
    }
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
  }
  EchoClients(const EchoClients&) = delete;
  EchoClients& operator=(const EchoClients&) = delete;

  // Seconds the clients took against `target` (a port or "anchor"); -1 when
  // they failed, why() then says how.
  double Seconds(const std::string& target) {
    if (unix_.empty()) return -1;
    const std::wstring seconds = dir_.GetPath() + L"seconds.txt";
    DeleteFileW(seconds.c_str());
    const std::wstring marker = dir_.GetPath() + L"done" + std::to_wstring(marker_++);
    if (!qvtest::HostTool::Run("python3 '" + unix_ + "/echo.py' '" + unix_ + "' '" + target +
                                   "' " + std::to_string(kEchoClients),
                               marker, why_, 600000)) {
      return -1;
    }
    const double result = std::atof(ReadAll(seconds).c_str());
    return result > 0 ? result : -1;
  }
  const std::string& why() const { return why_; }

 private:
  ZnLib::ZNTempDirectory dir_;
  std::string unix_;
  std::string why_;
  int marker_ = 0;
};

EchoClients& GetClients() {
  static EchoClients clients;
  return clients;
}

class Winsock {
 public:
  Winsock() {
    WSADATA data;
    ok_ = WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }
  ~Winsock() {
    if (ok_) WSACleanup();
  }
  bool ok() const { return ok_; }

 private:
  bool ok_ = false;
};

// Round trips per second of one blocking client sending 4096 bytes and
// reading them back, each checked; -1 on any failure or difference.
double RoundTripsPerSecond(unsigned short port) {
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    closesocket(s);
    return -1;
  }
  std::vector<char> out(kRoundTripBytes), in(kRoundTripBytes);
  bool same = true;
  const auto begin = Clock::now();
  for (int trip = 0; trip < kRoundTrips && same; ++trip) {
    for (int i = 0; i < kRoundTripBytes; ++i) out[i] = static_cast<char>((trip + i) % 251);
    if (send(s, out.data(), kRoundTripBytes, 0) != kRoundTripBytes) same = false;
    int got = 0;
    while (same && got < kRoundTripBytes) {
      const int n = recv(s, in.data() + got, kRoundTripBytes - got, 0);
      if (n <= 0) same = false;
      got += n;
    }
    same = same && in == out;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  closesocket(s);
  return same ? kRoundTrips / seconds : -1;
}

// The CPU seconds Wine's server and this process spent in each run of a
// contender, beside the figure the run returns.
struct CpuSpent {
  std::vector<double> wineserver;
  std::vector<double> process;

  std::function<double()> Around(std::function<double()> run) {
    return [this, run] {
      const double server = WineServerCpuSeconds();
      const double own = ProcessCpuSeconds();
      const double figure = run();
      wineserver.push_back(WineServerCpuSeconds() - server);
      process.push_back(ProcessCpuSeconds() - own);
      return figure;
    };
  }
};

bool AnyFailed(const std::vector<std::vector<double>>& figures) {
  for (const auto& runs : figures) {
    for (double figure : runs) {
      if (figure <= 0) return true;
    }
  }
  return false;
}

// Ours and the three plain echoes of the same round, for `workers` threads
// each (0: ours picks its default, which the bare echoes match: two per
// processor). Ours is stopped when they go.
struct EchoServers {
  ZnLib::ZNIocpServer ours;
  qvbench::BareIocpEcho bare;
  qvbench::BareIocpEcho skipping{true};
  qvbench::BlockingEcho blocking;

  bool Start(unsigned workers) {
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    const unsigned bareWorkers = workers != 0 ? workers : 2 * info.dwNumberOfProcessors;
    ours.SetListenIp("127.0.0.1");
    return ours.Init(workers) && ours.Start(39600, 39699) && bare.Start(bareWorkers) &&
           skipping.Start(bareWorkers) && blocking.Start();
  }
  ~EchoServers() {
    ours.CleanUp();
    ours.DeInit();
  }
};

void BM_IocpEcho(benchmark::State& state) {
  Winsock winsock;
  EchoClients& clients = GetClients();
  const unsigned workers = static_cast<unsigned>(state.range(0));
  EchoServers servers;
  if (!winsock.ok() || !servers.Start(workers)) {
    state.SkipWithError("an echo server did not start");
    return;
  }
  ZnLib::ZNIocpServer& ours = servers.ours;
  qvbench::BareIocpEcho& bare = servers.bare;
  qvbench::BareIocpEcho& skipping = servers.skipping;
  qvbench::BlockingEcho& blocking = servers.blocking;
  for (auto _ : state) {
    CpuSpent oursCpu, bareCpu, skippingCpu;
    const long long bareOperations = bare.operations();
    const auto figures = qvtest::AlternatingRounds(
        kRounds,
        {oursCpu.Around([&] { return clients.Seconds(std::to_string(ours.GetPort())); }),
         bareCpu.Around([&] { return clients.Seconds(std::to_string(bare.port())); }),
         [&] { return clients.Seconds(std::to_string(blocking.port())); },
         [&] { return clients.Seconds("anchor"); },
         skippingCpu.Around([&] { return clients.Seconds(std::to_string(skipping.port())); })});
    if (AnyFailed(figures)) {
      state.SkipWithError(("echo clients: " + clients.why()).c_str());
      break;
    }
    const double mine = qvtest::Median(figures[0]);
    state.SetIterationTime(mine);
    state.counters["ours_s"] = mine;
    state.counters["bare_iocp_s"] = qvtest::Median(figures[1]);
    state.counters["blocking_s"] = qvtest::Median(figures[2]);
    state.counters["asyncio_s"] = qvtest::Median(figures[3]);
    state.counters["bare_iocp_skipping_s"] = qvtest::Median(figures[4]);
    // Where the time goes: Wine's server against the process itself, and
    // how many operations the layout takes (counted by the bare echo).
    state.counters["bare_operations_per_run"] =
        static_cast<double>(bare.operations() - bareOperations) / kRounds;
    state.counters["ours_wineserver_cpu_s"] = qvtest::Median(oursCpu.wineserver);
    state.counters["ours_process_cpu_s"] = qvtest::Median(oursCpu.process);
    state.counters["bare_wineserver_cpu_s"] = qvtest::Median(bareCpu.wineserver);
    state.counters["bare_process_cpu_s"] = qvtest::Median(bareCpu.process);
    state.counters["skipping_wineserver_cpu_s"] = qvtest::Median(skippingCpu.wineserver);
    state.counters["skipping_process_cpu_s"] = qvtest::Median(skippingCpu.process);
    // Time over time: above 1, ours is the faster.
    state.counters["vs_bare_iocp_same_wine"] = qvtest::Median(figures[1]) / mine;
    state.counters["vs_blocking_same_wine"] = qvtest::Median(figures[2]) / mine;
    state.counters["vs_asyncio_host"] = qvtest::Median(figures[3]) / mine;
    state.counters["load1"] = qvtest::MachineLoad();
  }
  state.SetBytesProcessed(state.iterations() * kEchoTotal);
}
BENCHMARK(BM_IocpEcho)->Arg(0)->Arg(1)->Arg(2)->Iterations(1)->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_IocpEchoOneClient(benchmark::State& state) {
  Winsock winsock;
  const unsigned workers = static_cast<unsigned>(state.range(0));
  EchoServers servers;
  if (!winsock.ok() || !servers.Start(workers)) {
    state.SkipWithError("an echo server did not start");
    return;
  }
  ZnLib::ZNIocpServer& ours = servers.ours;
  qvbench::BareIocpEcho& bare = servers.bare;
  qvbench::BareIocpEcho& skipping = servers.skipping;
  qvbench::BlockingEcho& blocking = servers.blocking;
  for (auto _ : state) {
    CpuSpent oursCpu, bareCpu, blockingCpu, skippingCpu;
    const auto figures = qvtest::AlternatingRounds(
        kRounds, {oursCpu.Around([&] { return RoundTripsPerSecond(ours.GetPort()); }),
                  bareCpu.Around([&] { return RoundTripsPerSecond(bare.port()); }),
                  blockingCpu.Around([&] { return RoundTripsPerSecond(blocking.port()); }),
                  skippingCpu.Around([&] { return RoundTripsPerSecond(skipping.port()); })});
    if (AnyFailed(figures)) {
      state.SkipWithError("a round trip failed or came back different");
      break;
    }
    const double mine = qvtest::Median(figures[0]);
    state.SetIterationTime(kRoundTrips / mine);
    state.counters["ours_trips_per_s"] = mine;
    state.counters["bare_iocp_trips_per_s"] = qvtest::Median(figures[1]);
    state.counters["blocking_trips_per_s"] = qvtest::Median(figures[2]);
    state.counters["bare_iocp_skipping_trips_per_s"] = qvtest::Median(figures[3]);
    // Where the time goes: CPU microseconds per round trip of Wine's server
    // and of this process (server and client together).
    const double perTrip = 1e6 / kRoundTrips;
    state.counters["ours_wineserver_us_per_trip"] = qvtest::Median(oursCpu.wineserver) * perTrip;
    state.counters["ours_process_us_per_trip"] = qvtest::Median(oursCpu.process) * perTrip;
    state.counters["bare_wineserver_us_per_trip"] = qvtest::Median(bareCpu.wineserver) * perTrip;
    state.counters["bare_process_us_per_trip"] = qvtest::Median(bareCpu.process) * perTrip;
    state.counters["blocking_wineserver_us_per_trip"] =
        qvtest::Median(blockingCpu.wineserver) * perTrip;
    state.counters["blocking_process_us_per_trip"] = qvtest::Median(blockingCpu.process) * perTrip;
    state.counters["skipping_wineserver_us_per_trip"] =
        qvtest::Median(skippingCpu.wineserver) * perTrip;
    state.counters["skipping_process_us_per_trip"] = qvtest::Median(skippingCpu.process) * perTrip;
    state.counters["vs_bare_iocp_same_wine"] = mine / qvtest::Median(figures[1]);
    state.counters["vs_blocking_same_wine"] = mine / qvtest::Median(figures[2]);
    state.counters["load1"] = qvtest::MachineLoad();
  }
}
BENCHMARK(BM_IocpEchoOneClient)->Arg(0)->Arg(1)->Arg(2)->Iterations(1)->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The worker count in one run: ours and the bare echo with the default
// (two per processor), one and two workers, taking turns over five rounds,
// with the 100 asyncio clients (argument 0) or one client's round trips
// (argument 1). Counters: medians in seconds or round trips per second.
void BM_IocpEchoWorkers(benchmark::State& state) {
  Winsock winsock;
  EchoClients& clients = GetClients();
  const bool oneClient = state.range(0) == 1;
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  const unsigned counts[] = {0, 1, 2};
  const char* names[] = {"default", "1", "2"};
  std::unique_ptr<ZnLib::ZNIocpServer> ours[3];
  std::unique_ptr<qvbench::BareIocpEcho> bare[3];
  for (int i = 0; i < 3; ++i) {
    ours[i].reset(new ZnLib::ZNIocpServer());
    ours[i]->SetListenIp("127.0.0.1");
    bare[i].reset(new qvbench::BareIocpEcho());
    if (!winsock.ok() || !ours[i]->Init(counts[i]) || !ours[i]->Start(39600, 39699) ||
        !bare[i]->Start(counts[i] != 0 ? counts[i] : 2 * info.dwNumberOfProcessors)) {
      state.SkipWithError("an echo server did not start");
      return;
    }
  }
  auto run = [&](unsigned short port) {
    return oneClient ? RoundTripsPerSecond(port) : clients.Seconds(std::to_string(port));
  };
  std::vector<std::function<double()>> contenders;
  for (int i = 0; i < 3; ++i) {
    contenders.push_back([&, i] { return run(ours[i]->GetPort()); });
    contenders.push_back([&, i] { return run(bare[i]->port()); });
  }
  for (auto _ : state) {
    const auto figures = qvtest::AlternatingRounds(kRounds, contenders);
    if (AnyFailed(figures)) {
      state.SkipWithError(("echo clients: " + clients.why()).c_str());
      break;
    }
    const std::string unit = oneClient ? "_trips_per_s" : "_s";
    for (int i = 0; i < 3; ++i) {
      state.counters[std::string("ours_") + names[i] + unit] = qvtest::Median(figures[2 * i]);
      state.counters[std::string("bare_") + names[i] + unit] = qvtest::Median(figures[2 * i + 1]);
    }
    state.SetIterationTime(oneClient ? kRoundTrips / qvtest::Median(figures[0])
                                     : qvtest::Median(figures[0]));
    state.counters["load1"] = qvtest::MachineLoad();
  }
  for (auto& server : ours) server->CleanUp();
}
BENCHMARK(BM_IocpEchoWorkers)->Arg(0)->Arg(1)->Iterations(1)->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
