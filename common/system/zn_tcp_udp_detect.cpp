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
const int kUdpTableOwnerPid = 1;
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

// Size query and read, repeated while the table changes under them.
bool ReadTable(const char* function, int tableClass, std::vector<unsigned char>& buffer) {
  ZNSharedLibrary library;
  GetExtendedTableFn read = g_tableReader.load();
  if (read == nullptr) {
    if (!library.LoadSharedLib(L"iphlpapi.dll")) return false;
    read = reinterpret_cast<GetExtendedTableFn>(
        reinterpret_cast<void*>(library.GetSharedLibProc(function)));
    if (read == nullptr) return false;
  }
  const DWORD start = GetTickCount();
  DWORD size = 0;
  unsigned long long room = 0;  // the last buffer offered; 0 before the first
  for (bool first = true;; first = false) {
    if (!first) {
      if (GetTickCount() - start >= kReadTimeLimitMs) return false;
      Sleep(kRetryPauseMs);
    }
    if (size == 0) {
      const DWORD query = read(nullptr, &size, TRUE, AF_INET, tableClass, 0);
      if (query != NO_ERROR && !TableChangedMeanwhile(query)) return false;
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
      if (room >= kMaxRoom) return false;
      want = kMaxRoom;
    }
    room = want;
    try {
      buffer.assign(static_cast<size_t>(room), 0);
    } catch (const std::bad_alloc&) {
      return false;
    }
    size = static_cast<DWORD>(room);
    const DWORD result = read(buffer.data(), &size, TRUE, AF_INET, tableClass, 0);
    if (result == NO_ERROR) return true;
    if (!TableChangedMeanwhile(result)) return false;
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

bool InPortRange(int port) { return port >= 0 && port <= 65535; }

}  // namespace

void ZNTcpUdpDetect::SetTableReaderForTesting(TableReader reader) { g_tableReader = reader; }

void ZNTcpUdpDetect::SetTableSourcesForTesting(TcpTableSource tcp, UdpTableSource udp) {
  g_tcpSource = tcp;
  g_udpSource = udp;
}

bool ZNTcpUdpDetect::GetTcpTable(std::vector<ZNTcpInfo>& rows) {
  std::vector<unsigned char> buffer;
  if (!ReadTable("GetExtendedTcpTable", kTcpTableOwnerPidAll, buffer)) return false;
  if (!RowsFit<MIB_TCPTABLE_OWNER_PID>(buffer)) return false;
  const MIB_TCPTABLE_OWNER_PID* table =
      reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buffer.data());
  for (DWORD i = 0; i < table->dwNumEntries; ++i) {
    const MIB_TCPROW_OWNER_PID& row = table->table[i];
    ZNTcpInfo info;
    info.localAddress = AddressText(row.dwLocalAddr);
    info.localPort = PortValue(row.dwLocalPort);
    info.remoteAddress = AddressText(row.dwRemoteAddr);
    info.state = TcpStateName(row.dwState);
    info.remotePort = info.state == L"LISTENING" ? 0 : PortValue(row.dwRemotePort);
    info.ownerPid = row.dwOwningPid;
    rows.push_back(info);
  }
  return true;
}

bool ZNTcpUdpDetect::GetUdpTable(std::vector<ZNUdpInfo>& rows) {
  std::vector<unsigned char> buffer;
  if (!ReadTable("GetExtendedUdpTable", kUdpTableOwnerPid, buffer)) return false;
  if (!RowsFit<MIB_UDPTABLE_OWNER_PID>(buffer)) return false;
  const MIB_UDPTABLE_OWNER_PID* table =
      reinterpret_cast<const MIB_UDPTABLE_OWNER_PID*>(buffer.data());
  for (DWORD i = 0; i < table->dwNumEntries; ++i) {
    const MIB_UDPROW_OWNER_PID& row = table->table[i];
    ZNUdpInfo info;
    info.localAddress = AddressText(row.dwLocalAddr);
    info.localPort = PortValue(row.dwLocalPort);
    info.ownerPid = row.dwOwningPid;
    rows.push_back(info);
  }
  return true;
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
  if (!ReadTcp(rows)) return false;
  for (const ZNTcpInfo& row : rows) {
    if (row.localPort == static_cast<unsigned>(port)) {
      pid = row.ownerPid;
      return true;
    }
  }
  return false;
}

bool ZNTcpUdpDetect::CheckTcpPortState(int port, std::wstring& processName) {
  unsigned long pid = 0;
  if (!CheckTcpPortState(port, pid)) return false;
  processName = GetProcessName(pid);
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
