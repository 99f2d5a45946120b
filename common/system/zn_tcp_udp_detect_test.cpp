#include "common/system/zn_tcp_udp_detect.h"

#include <winsock2.h>

#include <windows.h>

#include <ws2tcpip.h>

#include <iphlpapi.h>

#include <cstddef>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/wait_until.h"
#include "testing/test_env.h"

namespace {

using ZnLib::ZNTcpUdpDetect;

class Winsock {
 public:
  Winsock() { ok_ = WSAStartup(MAKEWORD(2, 2), &data_) == 0; }
  ~Winsock() {
    if (ok_) WSACleanup();
  }
  Winsock(const Winsock&) = delete;
  Winsock& operator=(const Winsock&) = delete;
  bool ok() const { return ok_; }

 private:
  WSADATA data_;
  bool ok_ = false;
};

class Socket {
 public:
  explicit Socket(SOCKET s = INVALID_SOCKET) : s_(s) {}
  ~Socket() { Close(); }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  SOCKET get() const { return s_; }
  void Close() {
    if (s_ != INVALID_SOCKET) closesocket(s_);
    s_ = INVALID_SOCKET;
  }

 private:
  SOCKET s_;
};

// Binds to 127.0.0.1 on a free port; 0 on failure.
int BindLoopback(const Socket& socket) {
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) return 0;
  int size = sizeof(address);
  if (getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) return 0;
  return ntohs(address.sin_port);
}

const ZNTcpUdpDetect::ZNTcpInfo* FindTcp(const std::vector<ZNTcpUdpDetect::ZNTcpInfo>& rows,
                                         int port, const wchar_t* state) {
  for (const auto& row : rows) {
    if (row.localPort == static_cast<unsigned>(port) && row.state == state) return &row;
  }
  return nullptr;
}

TEST(ZNTcpUdpDetectTest, ListeningAndConnectedTcpEndpoints) {
  Winsock winsock;
  ASSERT_TRUE(winsock.ok());
  Socket listener(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
  const int port = BindLoopback(listener);
  ASSERT_NE(0, port);
  ASSERT_EQ(0, listen(listener.get(), 1));

  ZNTcpUdpDetect detect;
  std::vector<ZNTcpUdpDetect::ZNTcpInfo> rows;
  ASSERT_TRUE(detect.GetTcpTable(rows));
  const ZNTcpUdpDetect::ZNTcpInfo* listening = FindTcp(rows, port, L"LISTENING");
  ASSERT_NE(nullptr, listening);
  EXPECT_EQ(L"127.0.0.1", listening->localAddress);
  EXPECT_EQ(L"0.0.0.0", listening->remoteAddress);
  EXPECT_EQ(0u, listening->remotePort);

  // A second read appends and keeps the first pass's rows in front.
  const size_t firstPass = rows.size();
  const std::wstring firstAddress = rows.front().localAddress;
  ASSERT_TRUE(detect.GetTcpTable(rows));
  EXPECT_GT(rows.size(), firstPass);
  EXPECT_EQ(firstAddress, rows.front().localAddress);

  Socket client(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
  sockaddr_in target = {};
  target.sin_family = AF_INET;
  target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  target.sin_port = htons(static_cast<u_short>(port));
  ASSERT_EQ(0, connect(client.get(), reinterpret_cast<sockaddr*>(&target), sizeof(target)));
  Socket accepted(accept(listener.get(), nullptr, nullptr));
  ASSERT_NE(INVALID_SOCKET, accepted.get());
  sockaddr_in own = {};
  int size = sizeof(own);
  ASSERT_EQ(0, getsockname(client.get(), reinterpret_cast<sockaddr*>(&own), &size));
  const int clientPort = ntohs(own.sin_port);

  rows.clear();
  ASSERT_TRUE(detect.GetTcpTable(rows));
  const ZNTcpUdpDetect::ZNTcpInfo* established = FindTcp(rows, clientPort, L"ESTABLISHED");
  ASSERT_NE(nullptr, established);
  EXPECT_EQ(static_cast<unsigned>(port), established->remotePort);
  EXPECT_EQ(L"127.0.0.1", established->remoteAddress);

  unsigned long pid = 12345;
  EXPECT_TRUE(detect.CheckTcpPortState(port, pid));
  std::wstring name = L"keep";
  EXPECT_TRUE(detect.CheckTcpPortState(clientPort, name));

  // The client closes first, so its port lingers in TIME_WAIT (a minute)
  // and still counts as used. Under Wine a table read can take many seconds
  // on a busy machine (this test once took over two minutes): the port is
  // asked for first, while it surely lingers, and its state looked at after.
  client.Close();
  char byte;
  EXPECT_EQ(0, recv(accepted.get(), &byte, 1, 0));
  accepted.Close();
  listener.Close();
  EXPECT_TRUE(detect.CheckTcpPortState(clientPort, pid));
  EXPECT_TRUE(qvtest::WaitUntil(
      [&] {
        std::vector<ZNTcpUdpDetect::ZNTcpInfo> now;
        return detect.GetTcpTable(now) && FindTcp(now, clientPort, L"TIME_WAIT") != nullptr;
      },
      // One read may take seconds on a busy machine, so a few seconds allow
      // one or two reads only; the port lingers a minute, so half of that
      // still finds it there.
      30000));
}

TEST(ZNTcpUdpDetectTest, FreeOutOfRangeAndIpv6OnlyPortsAreNotFound) {
  Winsock winsock;
  ASSERT_TRUE(winsock.ok());
  int freePort = 0;
  {
    Socket probe(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    freePort = BindLoopback(probe);  // bound but never listening or connected
  }
  ASSERT_NE(0, freePort);
  ZNTcpUdpDetect detect;
  unsigned long pid = 777;
  std::wstring name = L"keep";
  EXPECT_FALSE(detect.CheckTcpPortState(freePort, pid));
  EXPECT_FALSE(detect.CheckTcpPortState(freePort, name));
  EXPECT_EQ(777u, pid);
  EXPECT_EQ(L"keep", name);
  EXPECT_FALSE(detect.CheckTcpPortState(-1, pid));
  EXPECT_FALSE(detect.CheckTcpPortState(65536, pid));

  Socket v6(socket(AF_INET6, SOCK_STREAM, IPPROTO_TCP));
  if (v6.get() == INVALID_SOCKET) GTEST_SKIP() << "no IPv6 sockets on this machine";
  DWORD only = 1;
  setsockopt(v6.get(), IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&only),
             sizeof(only));
  sockaddr_in6 address = {};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  if (bind(v6.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    GTEST_SKIP() << "no IPv6 loopback address on this machine";
  }
  int size = sizeof(address);
  ASSERT_EQ(0, getsockname(v6.get(), reinterpret_cast<sockaddr*>(&address), &size));
  ASSERT_EQ(0, listen(v6.get(), 1));
  EXPECT_FALSE(detect.CheckTcpPortState(ntohs(address.sin6_port), pid));
}

TEST(ZNTcpUdpDetectTest, UdpEndpoint) {
  Winsock winsock;
  ASSERT_TRUE(winsock.ok());
  Socket udp(socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP));
  const int port = BindLoopback(udp);
  ASSERT_NE(0, port);
  ZNTcpUdpDetect detect;
  std::vector<ZNTcpUdpDetect::ZNUdpInfo> rows;
  ASSERT_TRUE(detect.GetUdpTable(rows));
  bool found = false;
  for (const auto& row : rows) {
    if (row.localPort == static_cast<unsigned>(port)) {
      found = true;
      EXPECT_EQ(L"127.0.0.1", row.localAddress);
    }
  }
  EXPECT_TRUE(found);
  unsigned long pid = 0;
  EXPECT_TRUE(detect.CheckUdpPortState(port, pid));
  udp.Close();
  std::wstring name = L"keep";
  EXPECT_FALSE(detect.CheckUdpPortState(port, name));
  EXPECT_EQ(L"keep", name);
}

// Wine reports owner 0 for every row, so the owner rules run over given rows.
const unsigned long kGonePid = 0x7FFFFFF0;

bool InjectedTcp(std::vector<ZNTcpUdpDetect::ZNTcpInfo>& rows) {
  ZNTcpUdpDetect::ZNTcpInfo row;
  row.localAddress = L"0.0.0.0";
  row.state = L"TIME_WAIT";
  row.localPort = 5000;
  row.ownerPid = 0;
  rows.push_back(row);
  row.state = L"LISTENING";
  row.localPort = 6000;
  row.ownerPid = GetCurrentProcessId();
  rows.push_back(row);
  row.ownerPid = kGonePid;  // same port again: the first row decides
  rows.push_back(row);
  row.localPort = 7000;
  rows.push_back(row);
  return true;
}

bool InjectedUdp(std::vector<ZNTcpUdpDetect::ZNUdpInfo>& rows) {
  ZNTcpUdpDetect::ZNUdpInfo row;
  row.localPort = 6000;
  row.ownerPid = GetCurrentProcessId();
  rows.push_back(row);
  return true;
}

class ZNTcpUdpDetectOwnerTest : public ::testing::Test {
 protected:
  void TearDown() override { ZNTcpUdpDetect::SetTableSourcesForTesting(nullptr, nullptr); }
};

std::wstring OwnExeName() {
  wchar_t path[MAX_PATH] = {0};
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  const wchar_t* slash = wcsrchr(path, L'\\');
  return slash ? slash + 1 : path;
}

TEST_F(ZNTcpUdpDetectOwnerTest, OwnerNamesOfGivenRows) {
  ZNTcpUdpDetect::SetTableSourcesForTesting(&InjectedTcp, &InjectedUdp);
  ZNTcpUdpDetect detect;
  std::wstring name;
  ASSERT_TRUE(detect.CheckTcpPortState(6000, name));
  EXPECT_EQ(0, _wcsicmp(OwnExeName().c_str(), name.c_str())) << name;
  unsigned long pid = 0;
  ASSERT_TRUE(detect.CheckTcpPortState(6000, pid));
  EXPECT_EQ(GetCurrentProcessId(), pid);

  // An owner that has ended: the port is used, the name empty.
  name = L"keep";
  EXPECT_TRUE(detect.CheckTcpPortState(7000, name));
  EXPECT_EQ(L"", name);

  name = L"keep";
  EXPECT_FALSE(detect.CheckTcpPortState(6001, name));
  EXPECT_EQ(L"keep", name);

  name.clear();
  ASSERT_TRUE(detect.CheckUdpPortState(6000, name));
  EXPECT_EQ(0, _wcsicmp(OwnExeName().c_str(), name.c_str())) << name;
}

TEST_F(ZNTcpUdpDetectOwnerTest, SystemRowsNameTheSystemProcess) {
  ZNTcpUdpDetect::SetTableSourcesForTesting(&InjectedTcp, &InjectedUdp);
  ZNTcpUdpDetect detect;
  std::wstring name = L"keep";
  ASSERT_TRUE(detect.CheckTcpPortState(5000, name));  // a TIME_WAIT row of owner 0
  if (name.empty()) QV_WINE_SHORTFALL("the process snapshot has no entry for process id 0");
  EXPECT_EQ(L"[System Process]", name);
}

// A stand-in for the system's table function: the table gains rows between
// calls the way a busy machine's does, at `growth` times its size and 100 rows more per call.
struct GrowingTable {
  double growth = 1.0;
  DWORD failWith = NO_ERROR;  // answered to every call when set
  DWORD ownersFailWith = NO_ERROR;  // answered to every call for the table with owners
  DWORD claimExtraRows = 0;   // rows reported beyond those the buffer holds
  DWORD rows = 10;
  DWORD calls = 0;
  DWORD lastFilled = 0;
};
GrowingTable g_table;

const int kOwnerPidAll = 5;  // the table class with owners; 2 is the one without

template <typename Table>
DWORD TableBytes(DWORD rows) {
  return offsetof(Table, table) + rows * sizeof(Table().table[0]);
}

template <typename Table>
void FillTable(void* buffer) {
  Table* out = static_cast<Table*>(buffer);
  out->dwNumEntries = g_table.rows + g_table.claimExtraRows;
  for (DWORD i = 0; i < g_table.rows; ++i) {
    auto& row = out->table[i];
    row.dwState = 2;  // listening
    row.dwLocalAddr = htonl(INADDR_LOOPBACK);
    row.dwLocalPort = htons(static_cast<u_short>(1000 + i % 60000));
    row.dwRemoteAddr = 0;
    row.dwRemotePort = 0;
  }
}

unsigned long __stdcall GrowingReader(void* table, unsigned long* size, int, unsigned long,
                                      int tableClass, unsigned long) {
  ++g_table.calls;
  if (g_table.failWith != NO_ERROR) return g_table.failWith;
  const bool owners = tableClass == kOwnerPidAll;
  if (owners && g_table.ownersFailWith != NO_ERROR) return g_table.ownersFailWith;
  if (g_table.calls > 1) g_table.rows = static_cast<DWORD>(g_table.rows * g_table.growth) + 100;
  const DWORD need = owners ? TableBytes<MIB_TCPTABLE_OWNER_PID>(g_table.rows)
                            : TableBytes<MIB_TCPTABLE>(g_table.rows);
  if (table == nullptr || *size < need) {
    *size = need;
    return ERROR_INSUFFICIENT_BUFFER;
  }
  if (owners) {
    FillTable<MIB_TCPTABLE_OWNER_PID>(table);
    auto* out = static_cast<MIB_TCPTABLE_OWNER_PID*>(table);
    for (DWORD i = 0; i < g_table.rows; ++i) out->table[i].dwOwningPid = i;
  } else {
    FillTable<MIB_TCPTABLE>(table);
  }
  g_table.lastFilled = g_table.rows;
  return NO_ERROR;
}

class ZNTcpUdpDetectReadTest : public ::testing::Test {
 protected:
  void SetUp() override { ZNTcpUdpDetect::SetTableReaderForTesting(&GrowingReader); }
  void TearDown() override { ZNTcpUdpDetect::SetTableReaderForTesting(nullptr); }
};

TEST_F(ZNTcpUdpDetectReadTest, TableGrowingBetweenReadsIsReadWhole) {
  // Faster than half its size per call: more than one spare half of room
  // keeps up with, slower than room that doubles.
  for (double growth : {1.2, 1.8}) {
    SCOPED_TRACE(growth);
    g_table = GrowingTable();
    g_table.growth = growth;
    ZNTcpUdpDetect detect;
    std::vector<ZNTcpUdpDetect::ZNTcpInfo> rows(1);  // appended to, not cleared
    ASSERT_TRUE(detect.GetTcpTable(rows)) << "after " << g_table.calls << " calls";
    ASSERT_EQ(g_table.lastFilled + 1u, rows.size());
    EXPECT_EQ(1000u + g_table.lastFilled - 1, rows.back().localPort);
    EXPECT_EQ(L"LISTENING", rows.back().state);
    EXPECT_EQ(L"127.0.0.1", rows.back().localAddress);
  }
}

// Under Wine the table with owners is filled a row at a time from every
// process's files: with thousands of endpoints that takes seconds, the table
// grows meanwhile, and Wine gives up with ERROR_OUTOFMEMORY. The ports are
// still read, without owners.
TEST_F(ZNTcpUdpDetectReadTest, TableWhoseOwnersCannotBeReadIsReadWithoutThem) {
  g_table = GrowingTable();
  g_table.ownersFailWith = ERROR_OUTOFMEMORY;
  ZNTcpUdpDetect detect;
  std::vector<ZNTcpUdpDetect::ZNTcpInfo> rows;
  ASSERT_TRUE(detect.GetTcpTable(rows)) << "after " << g_table.calls << " calls";
  ASSERT_EQ(g_table.lastFilled, rows.size());
  EXPECT_EQ(1000u + g_table.lastFilled - 1, rows.back().localPort);
  EXPECT_EQ(L"LISTENING", rows.back().state);
  EXPECT_EQ(0u, rows.back().ownerPid);
  unsigned long pid = 77;
  EXPECT_TRUE(detect.CheckTcpPortState(1005, pid)) << "a used port read as free";
  EXPECT_EQ(0u, pid);
}

TEST_F(ZNTcpUdpDetectReadTest, UnreadableTableIsAFailure) {
  struct Case {
    const char* what;
    double growth;
    DWORD failWith;
    DWORD claimExtraRows;
  };
  const Case kCases[] = {
      {"grows without end", 3.0, NO_ERROR, 0},
      {"function not supported", 1.0, ERROR_NOT_SUPPORTED, 0},
      {"reports more rows than it wrote", 1.0, NO_ERROR, 1000000},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    g_table = GrowingTable();
    g_table.growth = c.growth;
    g_table.failWith = c.failWith;
    g_table.claimExtraRows = c.claimExtraRows;
    ZNTcpUdpDetect detect;
    std::vector<ZNTcpUdpDetect::ZNTcpInfo> rows;
    EXPECT_FALSE(detect.GetTcpTable(rows));
    EXPECT_TRUE(rows.empty());
    unsigned long pid = 77;
    EXPECT_FALSE(detect.CheckTcpPortState(1000, pid));
    EXPECT_EQ(77u, pid);
  }
}

}  // namespace
