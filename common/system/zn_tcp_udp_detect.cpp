#include "common/system/zn_tcp_udp_detect.h"

#include <winsock2.h>

#include <windows.h>

#include <iphlpapi.h>
#include <tlhelp32.h>

#include <atomic>
#include <cstddef>
#include <vector>

#include "common/foundation/zn_shared_library.h"

namespace ZnLib {

namespace {

typedef ZNTcpUdpDetect::TableReader GetExtendedTableFn;

const int kTcpTableOwnerPidAll = 5;
const int kTcpTableBasicAll = 2;
const int kUdpTableOwnerPid = 1;
const int kUdpTableBasic = 0;
// Under Wine one read of a large table takes seconds on a busy machine, and
// a table that grows between reads answers ERROR_INSUFFICIENT_BUFFER again
// and again. Retrying is bounded by time, not by a count: a fixed count of
// slow rounds gives up on a table that could be read, and giving up lets a
// used port read as free.
const DWORD kReadTimeLimitMs = 20000;
const DWORD kRetryPauseMs = 20;
// A table larger than this is not a table of this machine's endpoints.
const unsigned long long kMaxRoom = 64ull * 1024 * 1024;

std::atomic<ZNTcpUdpDetect::TcpTableSource> g_tcpSource{nullptr};
std::atomic<ZNTcpUdpDetect::UdpTableSource> g_udpSource{nullptr};
std::atomic<ZNTcpUdpDetect::TableReader> g_tableReader{nullptr};

const wchar_t* TcpStateName(DWORD state) {
  static const wchar_t* const kNames[] = {
      L"CLOSED",     L"LISTENING",  L"SYN_SENT", L"SYN_RCVD", L"ESTABLISHED", L"FIN_WAIT_1",
      L"FIN_WAIT_2", L"CLOSE_WAIT", L"CLOSING",  L"LAST_ACK", L"TIME_WAIT",   L"DELETE_TCB"};
  if (state >= 1 && state <= 12) return kNames[state - 1];
  return L"UNKNOWN";
}

std::wstring AddressText(DWORD networkOrderAddress) {
  in_addr address;
  address.s_addr = networkOrderAddress;
  const char* text = inet_ntoa(address);
  if (text == nullptr) return std::wstring();
  wchar_t wide[1024] = {0};
  const int n = MultiByteToWideChar(CP_ACP, 0, text, -1, wide, 1024);
  return n > 0 ? std::wstring(wide) : std::wstring();
}

unsigned PortValue(DWORD networkOrderPort) {
  return ntohs(static_cast<u_short>(networkOrderPort & 0xFFFF));
}

// The system builds the table in passes; when connections come and go
// between them it answers ERROR_INSUFFICIENT_BUFFER (with the size it now
// needs) or, under Wine, ERROR_MORE_DATA. Both pass, so they are tried again.
bool TableChangedMeanwhile(DWORD result) {
  return result == ERROR_INSUFFICIENT_BUFFER || result == ERROR_MORE_DATA;
}

// A system whose owner column is filled slowly (Wine's takes about a
// millisecond a row) rarely fills a busy machine's table before it has grown,
// and gives up after a few tries of its own with ERROR_OUTOFMEMORY. The table
// without owners is filled in milliseconds and read whole, and it still
// answers what the port checks ask: which ports are used.
bool OwnersUnreadable(DWORD result) {
  return TableChangedMeanwhile(result) || result == ERROR_OUTOFMEMORY;
}

// Wine gives owner id 0 in every row, its own process's included, and finds
// that 0 by looking through every file of every process of its session for
// each row: the table with owners costs seconds on a busy machine and tells
// nothing more. There the table without owners is read. A table function
// given by a test stands for the system's, which gives owners.
bool SystemGivesOwners() {
  if (g_tableReader.load() != nullptr) return true;
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll == nullptr || GetProcAddress(ntdll, "wine_get_version") == nullptr;
}

// Size query and read, repeated while the table changes under them. The
// system's last answer; NO_ERROR when the buffer holds the table.
DWORD ReadTable(const char* function, int tableClass, std::vector<unsigned char>& buffer) {
  ZNSharedLibrary library;
  GetExtendedTableFn read = g_tableReader.load();
  if (read == nullptr) {
    if (!library.LoadSharedLib(L"iphlpapi.dll")) return ERROR_NOT_SUPPORTED;
    read = reinterpret_cast<GetExtendedTableFn>(
        reinterpret_cast<void*>(library.GetSharedLibProc(function)));
    if (read == nullptr) return ERROR_NOT_SUPPORTED;
  }
  const DWORD start = GetTickCount();
  DWORD size = 0;
  unsigned long long room = 0;  // the last buffer offered; 0 before the first
  DWORD result = ERROR_MORE_DATA;
  for (bool first = true;; first = false) {
    if (!first) {
      if (GetTickCount() - start >= kReadTimeLimitMs) return result;
      Sleep(kRetryPauseMs);
    }
    if (size == 0) {
      result = read(nullptr, &size, TRUE, AF_INET, tableClass, 0);
      if (result != NO_ERROR && !TableChangedMeanwhile(result)) return result;
      if (size == 0) continue;
    }
    // A busy machine opens dozens of connections between the size query and
    // the read, so the buffer gets room to spare. When that was not enough
    // the table is growing faster than the room given: the room doubles each
    // round so it overtakes any steady growth within a few rounds.
    unsigned long long want =
        static_cast<unsigned long long>(size) + size / 2 + 64 * sizeof(MIB_TCPROW_OWNER_PID);
    if (room != 0) want = (room > size ? room : size) * 2ull;
    if (want > kMaxRoom) {
      if (room >= kMaxRoom) return ERROR_NOT_ENOUGH_MEMORY;
      want = kMaxRoom;
    }
    room = want;
    try {
      buffer.assign(static_cast<size_t>(room), 0);
    } catch (const std::bad_alloc&) {
      return ERROR_NOT_ENOUGH_MEMORY;
    }
    size = static_cast<DWORD>(room);
    result = read(buffer.data(), &size, TRUE, AF_INET, tableClass, 0);
    if (result == NO_ERROR) return NO_ERROR;
    if (!TableChangedMeanwhile(result)) return result;
    if (result != ERROR_INSUFFICIENT_BUFFER) size = 0;  // no size given: ask again
  }
}

// Whether the buffer holds as many rows as the read says it gave.
template <typename Table>
bool RowsFit(const std::vector<unsigned char>& buffer) {
  const size_t header = offsetof(Table, table);
  if (buffer.size() < header) return false;
  const Table* table = reinterpret_cast<const Table*>(buffer.data());
  return static_cast<unsigned long long>(table->dwNumEntries) * sizeof(table->table[0]) <=
         buffer.size() - header;
}

// The owner of a row of a table that has none: 0, as for the system's own.
unsigned long OwnerOf(const MIB_TCPROW_OWNER_PID& row) { return row.dwOwningPid; }
unsigned long OwnerOf(const MIB_TCPROW&) { return 0; }
unsigned long OwnerOf(const MIB_UDPROW_OWNER_PID& row) { return row.dwOwningPid; }
unsigned long OwnerOf(const MIB_UDPROW&) { return 0; }

template <typename Table>
bool AppendTcpRows(const std::vector<unsigned char>& buffer,
                   std::vector<ZNTcpUdpDetect::ZNTcpInfo>& rows) {
  if (!RowsFit<Table>(buffer)) return false;
  const Table* table = reinterpret_cast<const Table*>(buffer.data());
  for (DWORD i = 0; i < table->dwNumEntries; ++i) {
    const auto& row = table->table[i];
    ZNTcpUdpDetect::ZNTcpInfo info;
    info.localAddress = AddressText(row.dwLocalAddr);
    info.localPort = PortValue(row.dwLocalPort);
    info.remoteAddress = AddressText(row.dwRemoteAddr);
    info.state = TcpStateName(row.dwState);
    info.remotePort = info.state == L"LISTENING" ? 0 : PortValue(row.dwRemotePort);
    info.ownerPid = OwnerOf(row);
    rows.push_back(info);
  }
  return true;
}

template <typename Table>
bool AppendUdpRows(const std::vector<unsigned char>& buffer,
                   std::vector<ZNTcpUdpDetect::ZNUdpInfo>& rows) {
  if (!RowsFit<Table>(buffer)) return false;
  const Table* table = reinterpret_cast<const Table*>(buffer.data());
  for (DWORD i = 0; i < table->dwNumEntries; ++i) {
    const auto& row = table->table[i];
    ZNTcpUdpDetect::ZNUdpInfo info;
    info.localAddress = AddressText(row.dwLocalAddr);
    info.localPort = PortValue(row.dwLocalPort);
    info.ownerPid = OwnerOf(row);
    rows.push_back(info);
  }
  return true;
}

bool InPortRange(int port) { return port >= 0 && port <= 65535; }

// The owner of the first row at local port `port`, if a row is there.
bool OwnerAtPort(const std::vector<ZNTcpUdpDetect::ZNTcpInfo>& rows, int port,
                 unsigned long& pid) {
  for (const ZNTcpUdpDetect::ZNTcpInfo& row : rows) {
    if (row.localPort == static_cast<unsigned>(port)) {
      pid = row.ownerPid;
      return true;
    }
  }
  return false;
}

}  // namespace

void ZNTcpUdpDetect::SetTableReaderForTesting(TableReader reader) { g_tableReader = reader; }

void ZNTcpUdpDetect::SetTableSourcesForTesting(TcpTableSource tcp, UdpTableSource udp) {
  g_tcpSource = tcp;
  g_udpSource = udp;
}

bool ZNTcpUdpDetect::GetTcpTable(std::vector<ZNTcpInfo>& rows) {
  std::vector<unsigned char> buffer;
  if (SystemGivesOwners()) {
    const DWORD owners = ReadTable("GetExtendedTcpTable", kTcpTableOwnerPidAll, buffer);
    if (owners == NO_ERROR) return AppendTcpRows<MIB_TCPTABLE_OWNER_PID>(buffer, rows);
    if (!OwnersUnreadable(owners)) return false;
  }
  if (ReadTable("GetExtendedTcpTable", kTcpTableBasicAll, buffer) != NO_ERROR) return false;
  return AppendTcpRows<MIB_TCPTABLE>(buffer, rows);
}

bool ZNTcpUdpDetect::GetUdpTable(std::vector<ZNUdpInfo>& rows) {
  std::vector<unsigned char> buffer;
  if (SystemGivesOwners()) {
    const DWORD owners = ReadTable("GetExtendedUdpTable", kUdpTableOwnerPid, buffer);
    if (owners == NO_ERROR) return AppendUdpRows<MIB_UDPTABLE_OWNER_PID>(buffer, rows);
    if (!OwnersUnreadable(owners)) return false;
  }
  if (ReadTable("GetExtendedUdpTable", kUdpTableBasic, buffer) != NO_ERROR) return false;
  return AppendUdpRows<MIB_UDPTABLE>(buffer, rows);
}

bool ZNTcpUdpDetect::ReadTcp(std::vector<ZNTcpInfo>& rows) {
  const TcpTableSource source = g_tcpSource;
  return source != nullptr ? source(rows) : GetTcpTable(rows);
}

bool ZNTcpUdpDetect::ReadUdp(std::vector<ZNUdpInfo>& rows) {
  const UdpTableSource source = g_udpSource;
  return source != nullptr ? source(rows) : GetUdpTable(rows);
}

bool ZNTcpUdpDetect::CheckTcpPortState(int port, unsigned long& pid) {
  if (!InPortRange(port)) return false;
  std::vector<ZNTcpInfo> rows;
  return ReadTcp(rows) && OwnerAtPort(rows, port, pid);
}

bool ZNTcpUdpDetect::CheckTcpPortState(int port, std::wstring& processName) {
  unsigned long pid = 0;
  if (!CheckTcpPortState(port, pid)) return false;
  processName = GetProcessName(pid);
  return true;
}

bool ZNTcpUdpDetect::FindTcpPortOwners(const std::vector<int>& ports,
                                       std::map<int, std::wstring>& owners) {
  std::vector<ZNTcpInfo> rows;
  if (!ReadTcp(rows)) return false;
  for (int port : ports) {
    unsigned long pid = 0;
    if (InPortRange(port) && OwnerAtPort(rows, port, pid)) owners[port] = GetProcessName(pid);
  }
  return true;
}

bool ZNTcpUdpDetect::CheckUdpPortState(int port, unsigned long& pid) {
  if (!InPortRange(port)) return false;
  std::vector<ZNUdpInfo> rows;
  if (!ReadUdp(rows)) return false;
  for (const ZNUdpInfo& row : rows) {
    if (row.localPort == static_cast<unsigned>(port)) {
      pid = row.ownerPid;
      return true;
    }
  }
  return false;
}

bool ZNTcpUdpDetect::CheckUdpPortState(int port, std::wstring& processName) {
  unsigned long pid = 0;
  if (!CheckUdpPortState(port, pid)) return false;
  processName = GetProcessName(pid);
  return true;
}

std::wstring ZNTcpUdpDetect::GetProcessName(unsigned long pid) {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return std::wstring();
  std::wstring name;
  PROCESSENTRY32W entry;
  ZeroMemory(&entry, sizeof(entry));
  entry.dwSize = sizeof(entry);
  for (BOOL more = Process32FirstW(snapshot, &entry); more;
       more = Process32NextW(snapshot, &entry)) {
    if (entry.th32ProcessID == pid) {
      name = entry.szExeFile;
      break;
    }
  }
  CloseHandle(snapshot);
  return name;
}

}  // namespace ZnLib
