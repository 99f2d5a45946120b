#include "common/system/zn_tcp_monitor.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/starts_threads.h"
#include "testing/wait_until.h"

namespace ZnLib {
namespace {

const unsigned long long kSecond = 10000000;

MIB_TCPROW_OWNER_MODULE Row(DWORD pid, unsigned short localPort, const char* remote,
                            unsigned short remotePort, DWORD state = MIB_TCP_STATE_ESTAB) {
  MIB_TCPROW_OWNER_MODULE row = {};
  row.dwState = state;
  row.dwLocalAddr = 0x0100000A;  // 10.0.0.1
  row.dwLocalPort = htons(localPort);
  unsigned a, b, c, d;
  sscanf(remote, "%u.%u.%u.%u", &a, &b, &c, &d);
  row.dwRemoteAddr = a | (b << 8) | (c << 16) | (d << 24);
  row.dwRemotePort = htons(remotePort);
  row.dwOwningPid = pid;
  return row;
}

struct Report {
  unsigned pid;
  std::wstring address;
  unsigned short port;
  unsigned long long duration;
  bool oldest;
  bool operator==(const Report& o) const {
    return pid == o.pid && address == o.address && port == o.port && duration == o.duration &&
           oldest == o.oldest;
  }
};

std::ostream& operator<<(std::ostream& out, const Report& r) {
  return out << "{" << r.pid << " " << std::string(r.address.begin(), r.address.end()) << ":"
             << r.port << " " << r.duration / kSecond << "s " << (r.oldest ? "oldest" : "") << "}";
}

// The injected tables: poll k (from 1) reads g_polls[k - 1], then the last
// one again; the clock reads k seconds.
std::mutex g_mutex;
std::vector<std::vector<MIB_TCPROW_OWNER_MODULE>> g_polls;
std::atomic<int> g_pollCount{0};
std::vector<Report> g_reports;
ZNTcpMonitor* g_stopFromCallback = nullptr;

bool InjectedTable(std::vector<MIB_TCPROW_OWNER_MODULE>& rows) {
  std::lock_guard<std::mutex> lock(g_mutex);
  const int poll = g_pollCount.load();
  if (g_polls.empty()) return false;
  rows = g_polls[poll < static_cast<int>(g_polls.size()) ? poll : g_polls.size() - 1];
  ++g_pollCount;
  return true;
}

unsigned long long InjectedClock() { return g_pollCount.load() * kSecond; }

// A table that can't be read: the poll touches none of the monitor's data.
std::atomic<int> g_failedReads{0};
bool FailingTable(std::vector<MIB_TCPROW_OWNER_MODULE>&) {
  ++g_failedReads;
  return false;
}

void Record(HWND, unsigned pid, const std::wstring& address, unsigned short port,
            unsigned long long duration, bool oldest) {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_reports.push_back(Report{pid, address, port, duration, oldest});
  }
  if (g_stopFromCallback != nullptr) g_stopFromCallback->Stop();
}

class TcpMonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_polls.clear();
    g_reports.clear();
    g_pollCount = 0;
    g_stopFromCallback = nullptr;
  }
  void TearDown() override { ZNTcpMonitor::SetSourcesForTesting(nullptr, nullptr, 0); }

  // Runs the monitor over the tables, one poll each, and returns the reports.
  std::vector<Report> Run(const std::vector<std::vector<MIB_TCPROW_OWNER_MODULE>>& polls,
                          ZNTcpMonitor::Callback callback = &Record) {
    g_polls = polls;
    g_reports.clear();
    g_pollCount = 0;
    ZNTcpMonitor::SetSourcesForTesting(&InjectedTable, &InjectedClock, 5);
    ZNTcpMonitor monitor;
    EXPECT_TRUE(monitor.Start(callback, nullptr));
    EXPECT_TRUE(qvtest::WaitUntil([&] { return g_pollCount > static_cast<int>(polls.size()); }, 120000));
    EXPECT_TRUE(monitor.Stop());
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_reports;
  }
};

QV_STARTS_THREADS("TcpMonitorTest.*", "the monitor polls on a thread of its own");
TEST_F(TcpMonitorTest, ReportsClosedConnectionsWithTheirProcessesOnlineTime) {
  const auto a = Row(100, 5000, "93.184.216.34", 443);
  const auto b = Row(100, 5001, "93.184.216.35", 5222);
  const auto other = Row(200, 5002, "93.184.216.36", 443);
  const auto c = Row(100, 5003, "93.184.216.37", 443);
  const struct {
    const char* name;
    std::vector<std::vector<MIB_TCPROW_OWNER_MODULE>> polls;
    std::vector<Report> reports;
  } cases[] = {
      {"open at start counts from the first poll",
       {{a}, {a}, {}},
       {{100, L"93.184.216.34", 443, 2 * kSecond, true}}},
      {"the younger closes first: not the oldest",
       {{}, {a}, {a, b}, {a}, {}},
       {{100, L"93.184.216.35", 5222, 1 * kSecond, false},
        {100, L"93.184.216.34", 443, 3 * kSecond, true}}},
      {"the oldest closes first: the other counts on from then",
       {{}, {a}, {a, b}, {b}, {}},
       {{100, L"93.184.216.34", 443, 2 * kSecond, true},
        {100, L"93.184.216.35", 5222, 1 * kSecond, true}}},
      {"a connection opened after the oldest closed counts from its own start",
       {{}, {a}, {a, b}, {b}, {b, c}, {b}, {}},
       {{100, L"93.184.216.34", 443, 2 * kSecond, true},
        {100, L"93.184.216.37", 443, 1 * kSecond, false},
        {100, L"93.184.216.35", 5222, 3 * kSecond, true}}},
      {"other processes keep their own times",
       {{}, {a}, {a, other}, {other}, {}},
       {{100, L"93.184.216.34", 443, 2 * kSecond, true},
        {200, L"93.184.216.36", 443, 2 * kSecond, true}}},
      {"a new state is the same connection",
       {{}, {a}, {Row(100, 5000, "93.184.216.34", 443, MIB_TCP_STATE_CLOSE_WAIT)}, {}},
       {{100, L"93.184.216.34", 443, 2 * kSecond, true}}},
      {"loopback, unbound, web ports and owner 0 are never counted",
       {{},
        {Row(100, 1, "127.0.0.1", 443), Row(100, 2, "0.0.0.0", 0), Row(100, 3, "8.8.8.8", 80),
         Row(100, 4, "8.8.8.8", 8080), Row(0, 5, "8.8.8.8", 443)},
        {}},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Run(c.polls), c.reports);
  }
}

TEST_F(TcpMonitorTest, TablesOfAnySizeAreMonitored) {
  std::vector<MIB_TCPROW_OWNER_MODULE> many;
  for (unsigned short i = 0; i < 150; ++i) many.push_back(Row(300, 6000 + i, "8.8.4.4", 443));
  const std::vector<Report> reports = Run({{}, many, {}});
  ASSERT_EQ(reports.size(), 150u);
  EXPECT_TRUE(reports[0].oldest);
  EXPECT_EQ(reports[0].duration, kSecond);
}

// This process's processor time in milliseconds. Processor time, not the
// clock: on a loaded machine the clock also counts the time the monitor's
// thread waited for a processor, which says nothing about its steps.
double ProcessProcessorMs() {
  FILETIME created, exited, kernel, user;
  if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) return 0;
  auto value = [](const FILETIME& t) {
    return static_cast<double>((static_cast<unsigned long long>(t.dwHighDateTime) << 32) |
                               t.dwLowDateTime);
  };
  return (value(kernel) + value(user)) / 10000.0;
}
std::atomic<int> g_timedReports{0};
void CountedRecord(HWND, unsigned, const std::wstring&, unsigned short, unsigned long long, bool) {
  ++g_timedReports;
}

// Closing the n connections of one process costs about n steps, not n
// squared (a walk of the open connections at each close cost 17.6 times
// for 4 times the connections). Runs of n and of 8n connections opened and
// closed at once are compared by the processor time they take, over as
// many runs as give both sides the same number of connections: alike for n
// steps (0.96 measured), and for n squared apart by what the extra walk
// costs beside the polls' own linear work (a plain walk of the rows at each
// close: 2.7).
TEST_F(TcpMonitorTest, ClosingManyConnectionsOfOneProcessTakesTimeInProportion) {
  auto closeAll = [&](unsigned n, int rounds) {
    std::vector<MIB_TCPROW_OWNER_MODULE> many;
    for (unsigned i = 0; i < n; ++i) {
      many.push_back(Row(300, static_cast<unsigned short>(1000 + i), "8.8.4.4", 443));
    }
    double total = 0;
    for (int round = 0; round < rounds; ++round) {
      g_timedReports = 0;
      const double before = ProcessProcessorMs();
      Run({{}, many, {}}, &CountedRecord);
      total += ProcessProcessorMs() - before;
      EXPECT_EQ(g_timedReports.load(), static_cast<int>(n));
    }
    return total;
  };
  const double small = closeAll(4000, 16);
  const double large = closeAll(32000, 2);
  std::printf("16 runs of 4000: %.0f ms, 2 runs of 32000: %.0f ms of processor time, ratio %.2f\n",
              small, large, large / small);
  EXPECT_GT(small, 0.0);
  EXPECT_LT(large, 2 * small) << "16 runs of 4000 took " << small << " ms, 2 runs of 32000 took "
                              << large << " ms";
}

TEST_F(TcpMonitorTest, StopIsPromptFromAnyThreadAndDestroyingARunningMonitorIsSafe) {
  g_polls = {{}, {Row(100, 5000, "93.184.216.34", 443)}, {}};
  // A period far longer than the bound: a Stop that waited for the next
  // poll would take it whole, however busy the machine, while a prompt one
  // is far inside the bound even when the machine is loaded.
  ZNTcpMonitor::SetSourcesForTesting(&InjectedTable, &InjectedClock, 60000);
  {
    ZNTcpMonitor monitor;
    ASSERT_TRUE(monitor.Start(&Record, nullptr));
    EXPECT_FALSE(monitor.Start(&Record, nullptr)) << "one thread per monitor";
    ASSERT_TRUE(qvtest::WaitUntil([] { return g_pollCount >= 1; }));
    const DWORD before = GetTickCount();
    EXPECT_TRUE(monitor.Stop());
    EXPECT_LT(GetTickCount() - before, 15000u);

    // A copy is idle: stopping it leaves the original alone. The original
    // reads no table meanwhile, as copying races a poll that changes data.
    ZNTcpMonitor::SetSourcesForTesting(&FailingTable, &InjectedClock, 5);
    ASSERT_TRUE(monitor.Start(&Record, nullptr));
    ZNTcpMonitor copy(monitor);
    EXPECT_TRUE(copy.Stop());
    const int reads = g_failedReads;
    EXPECT_TRUE(qvtest::WaitUntil([&] { return g_failedReads > reads + 2; }, 3000));
  }  // destroyed while running

  // Stop from the callback ends the loop without joining its own thread.
  g_polls = {{}, {Row(100, 5000, "93.184.216.34", 443)}, {}};
  g_pollCount = 0;
  ZNTcpMonitor::SetSourcesForTesting(&InjectedTable, &InjectedClock, 5);
  ZNTcpMonitor monitor;
  g_stopFromCallback = &monitor;
  ASSERT_TRUE(monitor.Start(&Record, nullptr));
  ASSERT_TRUE(qvtest::WaitUntil([] {
    std::lock_guard<std::mutex> lock(g_mutex);
    return !g_reports.empty();
  }));
  Sleep(50);
  const int polls = g_pollCount;
  Sleep(50);
  EXPECT_EQ(g_pollCount, polls) << "the loop ended";
  EXPECT_TRUE(monitor.Start(&Record, nullptr)) << "a monitor stopped from its callback starts again";
  g_stopFromCallback = nullptr;
  EXPECT_TRUE(monitor.Stop());
}

// The helpers the poll is made of, one by one.
class InspectedMonitor : public ZNTcpMonitor {
 public:
  using ZNTcpMonitor::GetMapOfPidAndName;
  using ZNTcpMonitor::GetNamebyPid;
  using ZNTcpMonitor::GetProcessStartTimeByPid;
  using ZNTcpMonitor::GetTcpTableInfo;
  using ZNTcpMonitor::HostToNetworkIP;
  using ZNTcpMonitor::HostToNetworkPort;
  using ZNTcpMonitor::SearchTcpConnectByPid;
  using ZNTcpMonitor::SearchTcpConnectByProName;
  using ZNTcpMonitor::UpdateTcpTableInfo;
};

TEST_F(TcpMonitorTest, NamesProcessesAndKeepsTheRowsOfOne) {
  const DWORD self = GetCurrentProcessId();
  const DWORD gone = 0x7FFFFFF0;  // no such process
  wchar_t path[MAX_PATH];
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  const std::wstring image = wcsrchr(path, L'\\') + 1;
  std::wstring upper = image;
  CharUpperBuffW(&upper[0], static_cast<DWORD>(upper.size()));
  g_polls = {{Row(self, 1, "8.8.8.8", 443), Row(gone, 2, "8.8.8.8", 443),
              Row(self, 3, "8.8.4.4", 22)}};
  ZNTcpMonitor::SetSourcesForTesting(&InjectedTable, &InjectedClock, 0);

  const struct {
    const char* name;
    void (*keep)(InspectedMonitor&, DWORD, const std::wstring&, const std::wstring&);
    std::vector<unsigned short> localPorts;
  } cases[] = {
      {"by process id",
       [](InspectedMonitor& m, DWORD pid, const std::wstring&, const std::wstring&) {
         m.SearchTcpConnectByPid(pid);
       },
       {1, 3}},
      {"by image name",
       [](InspectedMonitor& m, DWORD, const std::wstring& name, const std::wstring&) {
         m.SearchTcpConnectByProName(name);
       },
       {1, 3}},
      {"by image name in other case: none",
       [](InspectedMonitor& m, DWORD, const std::wstring&, const std::wstring& other) {
         m.SearchTcpConnectByProName(other);
       },
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    g_pollCount = 0;
    InspectedMonitor monitor;
    ASSERT_TRUE(monitor.UpdateTcpTableInfo());
    ASSERT_TRUE(monitor.GetMapOfPidAndName());
    EXPECT_EQ(monitor.GetNamebyPid(self), image);
    EXPECT_EQ(monitor.GetNamebyPid(gone), L"");
    c.keep(monitor, self, image, upper);
    std::vector<unsigned short> ports;
    for (const MIB_TCPROW_OWNER_MODULE& row : monitor.GetTcpTableInfo()) {
      ports.push_back(monitor.HostToNetworkPort(row.dwLocalPort));
    }
    EXPECT_EQ(ports, c.localPorts);
  }

  InspectedMonitor monitor;
  EXPECT_EQ(monitor.HostToNetworkIP(0x0100007F), L"127.0.0.1");
  EXPECT_EQ(monitor.HostToNetworkIP(0xFFFFFFFF), L"255.255.255.255");
  EXPECT_EQ(monitor.HostToNetworkPort(0xABCDBB01), 443) << "the low 16 bits, swapped";

  const FILETIME zero = {};
  FILETIME now, started = {};
  GetSystemTimeAsFileTime(&now);
  ASSERT_TRUE(monitor.GetProcessStartTimeByPid(self, &started));
  EXPECT_GT(CompareFileTime(&started, &zero), 0);
  EXPECT_LE(CompareFileTime(&started, &now), 0);
  EXPECT_FALSE(monitor.GetProcessStartTimeByPid(gone, &started));
  EXPECT_FALSE(monitor.GetProcessStartTimeByPid(self, nullptr));
}

// Under the system's own table: the thread polls and stops without reports
// that make no sense (Wine gives every row owner 0, so none count there).
TEST_F(TcpMonitorTest, PollsTheSystemTable) {
  ZNTcpMonitor monitor;
  ASSERT_TRUE(monitor.Start(&Record, nullptr));
  Sleep(1500);
  EXPECT_TRUE(monitor.Stop());
  std::lock_guard<std::mutex> lock(g_mutex);
  for (const Report& r : g_reports) EXPECT_NE(r.pid, 0u);
}

}  // namespace
}  // namespace ZnLib
