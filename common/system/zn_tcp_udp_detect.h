#ifndef COMMON_SYSTEM_ZN_TCP_UDP_DETECT_H_
#define COMMON_SYSTEM_ZN_TCP_UDP_DETECT_H_

#include <map>
#include <string>
#include <vector>

#include "common/foundation/zn_export.h"

namespace ZnLib {

// The machine's IPv4 TCP and UDP endpoints with their owning processes, and
// whether a local port is in use and by whom. Every call reads the system
// tables afresh; the tables are snapshots, so an owner may be gone by the
// time its name is looked up (the name is then empty while the port still
// counts as used). IPv6 endpoints are not listed.
//
// Every row counts, whatever its state: a port held only by a TIME_WAIT row
// is in use. Rows the system keeps for itself carry owner id 0, which the
// process snapshot names "[System Process]".
//
// No state, nothing throws or logs; any thread may call.
class ZN_API ZNTcpUdpDetect {
 public:
  struct ZNTcpInfo {
    std::wstring localAddress;   // dotted IPv4
    unsigned localPort = 0;      // host byte order
    std::wstring remoteAddress;  // dotted IPv4
    unsigned remotePort = 0;     // host byte order; 0 when listening
    std::wstring state;          // "LISTENING", "ESTABLISHED" ...
    unsigned long ownerPid = 0;
  };

  struct ZNUdpInfo {
    std::wstring localAddress;
    unsigned localPort = 0;
    unsigned long ownerPid = 0;
  };

  // Replaces the system's TCP or UDP table for the port checks while set
  // (null restores it): lets tests give rows whose owners Wine can't report.
  typedef bool (*TcpTableSource)(std::vector<ZNTcpInfo>& rows);
  typedef bool (*UdpTableSource)(std::vector<ZNUdpInfo>& rows);
  static void SetTableSourcesForTesting(TcpTableSource tcp, UdpTableSource udp);

  // Stands in for the system's extended table function (same parameters and
  // result codes) while set; null restores it. Lets tests drive the read
  // loop with tables that change between calls.
  typedef unsigned long(__stdcall* TableReader)(void* table, unsigned long* size, int order,
                                                unsigned long family, int tableClass,
                                                unsigned long reserved);
  static void SetTableReaderForTesting(TableReader reader);

  ZNTcpUdpDetect() {}
  ~ZNTcpUdpDetect() {}
  ZNTcpUdpDetect& operator=(const ZNTcpUdpDetect&) { return *this; }

  // Append one record per endpoint in the system's sorted order; the vector
  // is not cleared first. False, nothing appended, when the table can't be
  // read. While connections come and go the read is retried with more room
  // each time, so on a busy machine a call may take several seconds; it gives
  // up after a bounded time. Where the owners can't be read with the rows
  // (Wine on a machine with thousands of endpoints), the rows are given
  // with owner id 0.
  bool GetTcpTable(std::vector<ZNTcpInfo>& rows);
  bool GetUdpTable(std::vector<ZNUdpInfo>& rows);

  // True when some row has `port` as its local port: the first such row's
  // owner id, or its owner's executable name. False, output untouched, when
  // no row matches (ports outside 0-65535 never do) or the table can't be
  // read.
  bool CheckTcpPortState(int port, unsigned long& pid);
  bool CheckTcpPortState(int port, std::wstring& processName);
  bool CheckUdpPortState(int port, unsigned long& pid);
  bool CheckUdpPortState(int port, std::wstring& processName);

  // For each of `ports` that some row has as its local port, the first such
  // row's owner's executable name, as CheckTcpPortState gives it, all from
  // one read of the table: on a busy machine a read takes seconds. False,
  // `owners` untouched, when the table can't be read.
  bool FindTcpPortOwners(const std::vector<int>& ports, std::map<int, std::wstring>& owners);

 private:
  bool ReadTcp(std::vector<ZNTcpInfo>& rows);
  bool ReadUdp(std::vector<ZNUdpInfo>& rows);
  // The executable file name the process snapshot gives `pid`; empty when
  // there is none.
  std::wstring GetProcessName(unsigned long pid);
};

}  // namespace ZnLib

#endif  // COMMON_SYSTEM_ZN_TCP_UDP_DETECT_H_
