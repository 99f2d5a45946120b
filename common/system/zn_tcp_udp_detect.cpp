#include "common/system/zn_tcp_udp_detect.h"

#include <winsock2.h>

#include <windows.h>

#include <iphlpapi.h>
#include <tlhelp32.h>

#include <atomic>
#include <vector>

#include "common/foundation/zn_shared_library.h"

namespace ZnLib {

namespace {

typedef DWORD(WINAPI* GetExtendedTableFn)(PVOID table, PDWORD size, BOOL order, ULONG family,
                                          int tableClass, ULONG reserved);

const int kTcpTableOwnerPidAll = 5;
const int kUdpTableOwnerPid = 1;
// A table that grows between the size query and the read answers
// ERROR_INSUFFICIENT_BUFFER; a few more rounds catch up with it. Giving up
// early would let a used port read as free.
const int kReadAttempts = 10;
const DWORD kRetryPauseMs = 20;

std::atomic<ZNTcpUdpDetect::TcpTableSource> g_tcpSource{nullptr};
std::atomic<ZNTcpUdpDetect::UdpTableSource> g_udpSource{nullptr};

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
  if (!library.LoadSharedLib(L"iphlpapi.dll")) return false;
  GetExtendedTableFn read = reinterpret_cast<GetExtendedTableFn>(
      reinterpret_cast<void*>(library.GetSharedLibProc(function)));
  if (read == nullptr) return false;
  DWORD size = 0;
  for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
    if (attempt > 0) Sleep(kRetryPauseMs);
    if (size == 0) {
      const DWORD query = read(nullptr, &size, TRUE, AF_INET, tableClass, 0);
      if (query != NO_ERROR && !TableChangedMeanwhile(query)) return false;
      if (size == 0) continue;
    }
    // A busy machine opens dozens of connections between the size query and
    // the read, so the buffer gets room to spare.
    const DWORD room = size + size / 2 + 64 * sizeof(MIB_TCPROW_OWNER_PID);
    try {
      buffer.assign(room, 0);
    } catch (const std::bad_alloc&) {
      return false;
    }
    size = room;
    const DWORD result = read(buffer.data(), &size, TRUE, AF_INET, tableClass, 0);
    if (result == NO_ERROR) return true;
    if (!TableChangedMeanwhile(result)) return false;
    if (result != ERROR_INSUFFICIENT_BUFFER) size = 0;  // no size given: ask again
  }
  return false;
}

bool InPortRange(int port) { return port >= 0 && port <= 65535; }

}  // namespace

void ZNTcpUdpDetect::SetTableSourcesForTesting(TcpTableSource tcp, UdpTableSource udp) {
  g_tcpSource = tcp;
  g_udpSource = udp;
}

bool ZNTcpUdpDetect::GetTcpTable(std::vector<ZNTcpInfo>& rows) {
  std::vector<unsigned char> buffer;
  if (!ReadTable("GetExtendedTcpTable", kTcpTableOwnerPidAll, buffer)) return false;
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
