/*
 * Polls the IPv4 TCP table on a thread and turns the differences between successive polls into
 * reports of closed connections. Each poll fills current_, filters it, records a start for rows
 * missing from previous_, then reports the rows of previous_ that are gone and makes current_ the
 * new previous_. Starts must be recorded before closings are looked up, since both work on the
 * same two maps. The rows and maps belong to the polling thread while it runs; Stop reaches it
 * through running_ and the wake event.
 */
#include "common/system/zn_tcp_monitor.h"

#include <cstdio>
#include <cstring>
#include <set>
#include <tuple>

#include <boost/make_shared.hpp>

#include "common/system/zn_process_entry.h"
#include "common/system/zn_tool_help.h"

namespace ZnLib {

namespace {

// These settings are shared by all monitors and read by polling threads while another thread may
// set them, hence atomic. Null selects the system's source.
std::atomic<ZNTcpMonitor::TableSource> g_tableSource{nullptr};
std::atomic<ZNTcpMonitor::ClockSource> g_clockSource{nullptr};
std::atomic<unsigned> g_pollMs{1000};

typedef std::tuple<DWORD, DWORD, DWORD, DWORD, DWORD> ConnectionKey;

ConnectionKey KeyOf(const MIB_TCPROW_OWNER_MODULE& row) {
  return ConnectionKey(row.dwLocalAddr, row.dwLocalPort, row.dwRemoteAddr, row.dwRemotePort,
                       row.dwOwningPid);
}

// Joins the halves into one 64-bit count: high 1 and low 5 give 4294967301.
unsigned long long Ticks(const FILETIME& time) {
  return (static_cast<unsigned long long>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

FILETIME Now() {
  FILETIME now;
  if (ZNTcpMonitor::ClockSource clock = g_clockSource.load()) {
    const unsigned long long ticks = clock();
    now.dwLowDateTime = static_cast<DWORD>(ticks);
    now.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
  } else {
    GetSystemTimeAsFileTime(&now);
  }
  return now;
}

}  // namespace

void ZNTcpMonitor::SetSourcesForTesting(TableSource table, ClockSource clock, unsigned pollMs) {
  g_tableSource = table;
  g_clockSource = clock;
  // A period of 0 would make the wait return at once and the loop spin, so it selects the default.
  g_pollMs = pollMs ? pollMs : 1000;
}

// The event is manual-reset: a Stop that comes before the loop sleeps stays signalled and still
// ends the wait.
ZNTcpMonitor::ZNTcpMonitor()
    : tableFunction_(nullptr),
      firstPoll_(true),
      running_(false),
      thread_(nullptr),
      callback_(nullptr),
      window_(nullptr),
      wake_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

ZNTcpMonitor::~ZNTcpMonitor() {
  Stop();
  JoinThread();
  // Closed only after the join, as the loop waits on this handle.
  if (wake_ != nullptr) CloseHandle(wake_);
}

ZNTcpMonitor::ZNTcpMonitor(const ZNTcpMonitor& other) : ZNTcpMonitor() { CopyStateFrom(other); }

ZNTcpMonitor& ZNTcpMonitor::operator=(const ZNTcpMonitor& other) {
  if (this != &other) CopyStateFrom(other);
  return *this;
}

// Takes no lock, so neither object may be in a poll that changes its data.
void ZNTcpMonitor::CopyStateFrom(const ZNTcpMonitor& other) {
  // The thread stays with its object; a copy takes the data only.
  current_ = other.current_;
  previous_ = other.previous_;
  openByKey_ = other.openByKey_;
  openByProcess_ = other.openByProcess_;
  nextSequence_ = other.nextSequence_;
  names_ = other.names_;
  tableFunction_ = other.tableFunction_;
  firstPoll_ = other.firstPoll_;
  callback_ = other.callback_;
  window_ = other.window_;
}

bool ZNTcpMonitor::Start(Callback callback, HWND window) {
  if (running_) return false;
  JoinThread();  // a loop ended from its own callback
  if (wake_ == nullptr) return false;
  callback_ = callback;
  window_ = window;
  thread_ = new (std::nothrow) ZNThread(&ZNTcpMonitor::threadPorc, this);
  if (thread_ == nullptr) return false;
  // A signal left by the last Stop would cut every wait of the new loop short.
  ResetEvent(wake_);
  // Set before the thread starts, or the loop could read false and end at once.
  running_ = true;
  if (!thread_->Start()) {
    running_ = false;
    delete thread_;
    thread_ = nullptr;
    return false;
  }
  return true;
}

bool ZNTcpMonitor::Stop() {
  // Cleared before the event is set, so the woken loop finds it false.
  running_ = false;
  if (wake_ != nullptr) SetEvent(wake_);
  // From the callback the loop just ends; the next Start or the destructor
  // joins it.
  if (thread_ != nullptr && thread_->GetThreadID() == GetCurrentThreadId()) return true;
  JoinThread();
  return true;
}

void ZNTcpMonitor::JoinThread() {
  if (thread_ == nullptr) return;
  thread_->Join();
  delete thread_;
  thread_ = nullptr;
}

void ZNTcpMonitor::threadPorc(void* argument) {
  ZNTcpMonitor* monitor = static_cast<ZNTcpMonitor*>(argument);
  if (monitor == nullptr || !monitor->Init()) return;
  while (monitor->running_) {
    // A failed read skips the comparison; previous_ stays as it was, and the connections aren't
    // taken for closed.
    if (monitor->UpdateTcpTableInfo()) {
      monitor->GetMapOfPidAndName();
      monitor->SearchTcpConnectByRule();
      monitor->CheckTcpConnect();
      monitor->CheckTcpDisconnect();
    }
    if (!monitor->running_) break;
    WaitForSingleObject(monitor->wake_, g_pollMs.load());
  }
}

bool ZNTcpMonitor::Init() {
  if (g_tableSource.load() != nullptr) return true;
  HMODULE library = LoadLibraryA("iphlpapi.dll");
  if (library == nullptr) return false;
  tableFunction_ = reinterpret_cast<TableFunction>(
      reinterpret_cast<void*>(GetProcAddress(library, "GetExtendedTcpTable")));
  return tableFunction_ != nullptr;
}

bool ZNTcpMonitor::UpdateTcpTableInfo() {
  std::vector<MIB_TCPROW_OWNER_MODULE> rows;
  if (TableSource source = g_tableSource.load()) {
    if (!source(rows)) return false;
  } else {
    if (tableFunction_ == nullptr) return false;
    // Sized by asking first, with room to spare: on a busy machine the table
    // grows between the size query and the read.
    DWORD size = 0;
    std::vector<unsigned char> buffer;
    DWORD result = ERROR_INSUFFICIENT_BUFFER;
    // The first pass offers room for 16 rows. A call that finds the buffer too small writes the
    // needed size into size, and the next pass adds a quarter and 16 rows to that. After four
    // short buffers the poll fails.
    for (int attempt = 0; attempt < 4 && result == ERROR_INSUFFICIENT_BUFFER; ++attempt) {
      buffer.resize(size + size / 4 + 16 * sizeof(MIB_TCPROW_OWNER_MODULE));
      size = static_cast<DWORD>(buffer.size());
      result = tableFunction_(buffer.data(), &size, TRUE, AF_INET, TCP_TABLE_OWNER_MODULE_ALL, 0);
    }
    if (result != NO_ERROR) return false;
    const MIB_TCPTABLE_OWNER_MODULE* table =
        reinterpret_cast<const MIB_TCPTABLE_OWNER_MODULE*>(buffer.data());
    rows.assign(table->table, table->table + table->dwNumEntries);
  }
  current_.swap(rows);
  // A process id can be reused, so names don't outlive the table they were read for.
  names_.clear();
  return true;
}

// Must run after UpdateTcpTableInfo, which empties names_, and before any search by name. False
// when no process gave both an id and a name.
bool ZNTcpMonitor::GetMapOfPidAndName() {
  ZNToolHelp help(ZNToolHelp::kProcesses, 0);
  boost::shared_ptr<ZNProcessEntry> entry = boost::make_shared<ZNProcessEntry>();
  bool any = false;
  for (bool ok = help.ProcessFirst(entry); ok; ok = help.ProcessNext(entry)) {
    unsigned pid = 0;
    std::wstring name;
    if (entry->GetPID(pid) && entry->GetExeName(name)) {
      names_[pid] = name;
      any = true;
    }
  }
  return any;
}

std::wstring ZNTcpMonitor::GetNamebyPid(unsigned long processId) {
  auto it = names_.find(processId);
  return it == names_.end() ? std::wstring() : it->second;
}

bool ZNTcpMonitor::GetProcessStartTimeByPid(unsigned long processId, FILETIME* startTime) {
  if (startTime == nullptr) return false;
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processId);
  if (process == nullptr) return false;
  // GetProcessTimes requires all four pointers, though only the start time is kept.
  FILETIME exit, kernel, user;
  const bool ok = GetProcessTimes(process, startTime, &exit, &kernel, &user) != FALSE;
  CloseHandle(process);
  return ok;
}

std::vector<MIB_TCPROW_OWNER_MODULE> ZNTcpMonitor::GetTcpTableInfo() { return current_; }

// The address lies in memory in network order, so its bytes print as they come: 0x0100007F is
// stored as 7F 00 00 01 and gives 127.0.0.1. The longest text has 15 characters, plus the
// terminator.
std::wstring ZNTcpMonitor::HostToNetworkIP(unsigned long address) {
  const unsigned char* b = reinterpret_cast<const unsigned char*>(&address);
  wchar_t text[16];
  swprintf(text, 16, L"%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
  return text;
}

// Only the low 16 bits hold the port, in network order: 0xBB01 becomes 0x01BB, which is 443.
unsigned short ZNTcpMonitor::HostToNetworkPort(unsigned long port) {
  return htons(static_cast<unsigned short>(port & 0xFFFF));
}

// Runs before the comparisons, so a skipped row reaches neither current_ nor previous_ and has no
// start and no close. Listening sockets drop out here too, as their remote address is 0.0.0.0.
void ZNTcpMonitor::SearchTcpConnectByRule() {
  std::vector<MIB_TCPROW_OWNER_MODULE> kept;
  for (const MIB_TCPROW_OWNER_MODULE& row : current_) {
    if (row.dwOwningPid == 0) continue;
    const std::wstring remote = HostToNetworkIP(row.dwRemoteAddr);
    if (remote == L"0.0.0.0" || remote == L"127.0.0.1") continue;
    const unsigned short port = HostToNetworkPort(row.dwRemotePort);
    if (port == 80 || port == 8080) continue;
    kept.push_back(row);
  }
  current_.swap(kept);
}

void ZNTcpMonitor::SearchTcpConnectByPid(unsigned long processId) {
  std::vector<MIB_TCPROW_OWNER_MODULE> kept;
  for (const MIB_TCPROW_OWNER_MODULE& row : current_) {
    if (row.dwOwningPid == processId) kept.push_back(row);
  }
  current_.swap(kept);
}

// The comparison is case-sensitive. Ids without a known name count as empty, so an empty argument
// keeps just those rows.
void ZNTcpMonitor::SearchTcpConnectByProName(const std::wstring& name) {
  std::vector<MIB_TCPROW_OWNER_MODULE> kept;
  for (const MIB_TCPROW_OWNER_MODULE& row : current_) {
    if (GetNamebyPid(row.dwOwningPid) == name) kept.push_back(row);
  }
  current_.swap(kept);
}

void ZNTcpMonitor::CheckTcpConnect() {
  std::set<ConnectionKey> before;
  for (const MIB_TCPROW_OWNER_MODULE& row : previous_) before.insert(KeyOf(row));
  for (const MIB_TCPROW_OWNER_MODULE& row : current_) {
    if (before.count(KeyOf(row))) continue;
    const unsigned long long start = Ticks(Now());
    // The start goes into both maps, by connection and by process; CheckTcpDisconnect needs it in
    // both.
    openByKey_[KeyOf(row)].push_back(OpenStart{start, nextSequence_++});
    openByProcess_[row.dwOwningPid].laterStarts.insert(start);
  }
}

// Example: a connection seen at 2 s and another of its process at 3 s. The first closes at 4 s:
// oldest, 2 s long, and the reset moves to 4 s. The second closes at 5 s and counts from the
// reset: oldest, 1 s long. The sum, 3 s, is the time the process was online.
void ZNTcpMonitor::CheckTcpDisconnect() {
  // The first poll only sets the baseline: with equal lists the loop below finds nothing closed.
  if (firstPoll_) {
    previous_ = current_;
    firstPoll_ = false;
  }
  std::set<ConnectionKey> now;
  for (const MIB_TCPROW_OWNER_MODULE& row : current_) now.insert(KeyOf(row));
  for (const MIB_TCPROW_OWNER_MODULE& row : previous_) {
    if (now.count(KeyOf(row))) continue;
    const FILETIME closed = Now();
    unsigned long long start = 0;
    auto process = openByProcess_.find(row.dwOwningPid);
    auto open = openByKey_.find(KeyOf(row));
    if (open != openByKey_.end() && process != openByProcess_.end()) {
      const OpenStart first = open->second.front();
      open->second.pop_front();
      // No empty queue stays in the map; front() above relies on that.
      if (open->second.empty()) openByKey_.erase(open);
      ProcessOpenTimes& times = process->second;
      // Open at the last reset, so it counts from there; such connections are kept as a number
      // only, without their own starts.
      if (first.sequence < times.resetSequence) {
        --times.beforeReset;
        start = times.resetTicks;
      } else {
        // Erases through an iterator to remove one entry; erasing by value would drop every
        // connection with the same start.
        times.laterStarts.erase(times.laterStarts.find(first.ticks));
        start = first.ticks;
      }
    }
    // The oldest when no other open connection of the process started
    // earlier.
    bool oldest = true;
    if (process != openByProcess_.end()) {
      ProcessOpenTimes& times = process->second;
      // Strictly earlier, so on a tie the closing connection is the oldest. If its twin closes in
      // the same poll, that one counts from this closing and adds almost nothing.
      if ((times.beforeReset > 0 && times.resetTicks < start) ||
          (!times.laterStarts.empty() && *times.laterStarts.begin() < start)) {
        oldest = false;
      }
      if (oldest) {
        // The others count from now on.
        times.resetTicks = Ticks(closed);
        // Every number handed out so far is lower, so the reset covers all connections open now
        // and none seen later.
        times.resetSequence = nextSequence_;
        times.beforeReset += times.laterStarts.size();
        times.laterStarts.clear();
      }
      // Dropping the entry also drops its reset, so a later connection under this id starts
      // afresh.
      if (times.beforeReset == 0 && times.laterStarts.empty()) openByProcess_.erase(process);
    }
    // Called after this row's bookkeeping. A Stop from inside doesn't break off this loop: the
    // remaining closed rows are still reported.
    if (callback_ != nullptr) {
      callback_(window_, row.dwOwningPid, HostToNetworkIP(row.dwRemoteAddr),
                HostToNetworkPort(row.dwRemotePort), Ticks(closed) - start, oldest);
    }
  }
  previous_ = current_;
}

bool ZNTcpMonitor::CompareTcpConnectInfo(const MIB_TCPROW_OWNER_MODULE& a,
                                         const MIB_TCPROW_OWNER_MODULE& b) {
  return KeyOf(a) == KeyOf(b);
}

}  // namespace ZnLib
