#ifndef COMMON_SYSTEM_ZN_TCP_MONITOR_H_
#define COMMON_SYSTEM_ZN_TCP_MONITOR_H_

#include <winsock2.h>
#include <windows.h>

#include <iphlpapi.h>

#include <atomic>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "common/foundation/zn_export.h"
#include "common/foundation/zn_thread.h"

namespace ZnLib {

// Watches the machine's IPv4 TCP connections once a second from a thread of
// its own and reports each counted connection that closed: its process, the
// remote end and how long it was open. Counted are connections of a real
// process (id not 0) to a remote address other than 0.0.0.0 and 127.0.0.1 on
// a remote port other than 80 and 8080. "Same connection" means the same
// local and remote ends and process; the state does not count.
//
// `oldest` in a report says the connection was the oldest open one of its
// process; the other open connections of that process then count from the
// moment it closed, so adding up the durations of the oldest ones gives the
// process's online time without overlaps. Connections open at Start count
// from the first poll. A connection that opens and closes between two polls
// is never seen.
//
// The callback runs on the polling thread and may call Stop. Stop and the
// destructor wake the sleep and join the thread (from the callback Stop only
// ends the loop). Copies share no thread: a copy is idle.
class ZN_API ZNTcpMonitor {
 public:
  // Duration in 100 ns ticks; remote address as dotted text; port in host
  // order.
  typedef void (*Callback)(HWND window, unsigned processId, const std::wstring& remoteAddress,
                           unsigned short remotePort, unsigned long long duration, bool oldest);

  // Replace the system's table and clock, and shorten the poll period, while
  // set (null restores the system's): tests give rows whose owners Wine
  // can't report.
  typedef bool (*TableSource)(std::vector<MIB_TCPROW_OWNER_MODULE>& rows);
  typedef unsigned long long (*ClockSource)();
  static void SetSourcesForTesting(TableSource table, ClockSource clock, unsigned pollMs);

  ZNTcpMonitor();
  ~ZNTcpMonitor();
  ZNTcpMonitor(const ZNTcpMonitor& other);
  ZNTcpMonitor& operator=(const ZNTcpMonitor& other);

  // False when a thread is already polling or can't be started.
  bool Start(Callback callback, HWND window);
  bool Stop();

 protected:
  static void threadPorc(void* monitor);
  bool Init();
  bool UpdateTcpTableInfo();
  bool GetMapOfPidAndName();
  std::wstring GetNamebyPid(unsigned long processId);
  bool GetProcessStartTimeByPid(unsigned long processId, FILETIME* startTime);
  std::vector<MIB_TCPROW_OWNER_MODULE> GetTcpTableInfo();
  std::wstring HostToNetworkIP(unsigned long address);
  unsigned short HostToNetworkPort(unsigned long port);
  void SearchTcpConnectByRule();
  void SearchTcpConnectByPid(unsigned long processId);
  void SearchTcpConnectByProName(const std::wstring& name);
  void CheckTcpConnect();
  void CheckTcpDisconnect();
  static bool CompareTcpConnectInfo(const MIB_TCPROW_OWNER_MODULE& a,
                                    const MIB_TCPROW_OWNER_MODULE& b);

 private:
  // One open connection's start: its 100 ns tick and the order it was seen
  // in, which tells whether a later reset of its process covers it.
  struct OpenStart {
    unsigned long long ticks;
    unsigned long long sequence;
  };
  // The open connections of one process. Those seen before `resetSequence`
  // count from `resetTicks` (when an oldest connection of the process last
  // closed); the starts of the later ones are kept sorted.
  struct ProcessOpenTimes {
    unsigned long long resetTicks = 0;
    unsigned long long resetSequence = 0;
    size_t beforeReset = 0;
    std::multiset<unsigned long long> laterStarts;
  };
  typedef std::tuple<DWORD, DWORD, DWORD, DWORD, DWORD> ConnectionKey;
  typedef DWORD(WINAPI* TableFunction)(PVOID, PDWORD, BOOL, ULONG, TCP_TABLE_CLASS, ULONG);

  void CopyStateFrom(const ZNTcpMonitor& other);
  void JoinThread();

  std::vector<MIB_TCPROW_OWNER_MODULE> current_;
  std::vector<MIB_TCPROW_OWNER_MODULE> previous_;
  // The open connections by their ends and process, oldest first among
  // equal ones, and per process: each closing connection is found and
  // removed without a walk over all of them.
  std::map<ConnectionKey, std::deque<OpenStart>> openByKey_;
  std::map<unsigned long, ProcessOpenTimes> openByProcess_;
  unsigned long long nextSequence_ = 0;
  std::map<unsigned long, std::wstring> names_;
  TableFunction tableFunction_;
  bool firstPoll_;
  std::atomic<bool> running_;
  ZNThread* thread_;
  Callback callback_;
  HWND window_;
  HANDLE wake_;
};

}  // namespace ZnLib

#endif  // COMMON_SYSTEM_ZN_TCP_MONITOR_H_
