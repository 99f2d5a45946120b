// Each figure has its anchor beside it, measured in the same run:
//   Hook+UnHook cycle        against one module walk (ZNToolHelp)
//   a call through a hook    against the same call unhooked
//   one monitor poll         against reading the same injected table
//   64 MiB via ReadStdout    against the same child writing a file
#include <windows.h>

#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/make_shared.hpp>

#include "common/system/zn_api_hook.h"
#include "common/system/zn_module_entry.h"
#include "common/system/zn_process_shell.h"
#include "common/system/zn_tcp_monitor.h"
#include "common/system/zn_tool_help.h"

namespace {

using namespace ZnLib;

typedef int (*IntFunction)();

// The cast goes through void*, so one template turns FARPROC, PROC and IntFunction into each
// other. Nothing checks the signature: the result may be called only as the type the function
// really has.
template <typename To, typename From>
To FunctionCast(From function) {
  return reinterpret_cast<To>(reinterpret_cast<void*>(function));
}

// The replacement takes no arguments, so it finds its hook here. It must be set before a hooked
// call can arrive; BM_HookUnHookCycle leaves it null and therefore makes no call.
ZNAPIHook* g_hook = nullptr;
int ForwardingReplacement() { return FunctionCast<IntFunction>(g_hook->GetOrgProc())() + 1; }

// The static loads the DLL on the first call and the handle is not freed, so the returned pointer
// stays valid for later benchmarks.
IntFunction CallerFunction() {
  static HMODULE caller = LoadLibraryW(L"zn_hook_caller.dll");
  return FunctionCast<IntFunction>(GetProcAddress(caller, "CallHookTarget"));
}

void BM_ModuleWalk(benchmark::State& state) {
  for (auto _ : state) {
    ZNToolHelp help(ZNToolHelp::kModules, 0);
    boost::shared_ptr<ZNModuleEntry> entry = boost::make_shared<ZNModuleEntry>();
    int count = 0;
    for (bool ok = help.ModuleFirst(entry); ok; ok = help.ModuleNext(entry)) ++count;
    benchmark::DoNotOptimize(count);
  }
}
BENCHMARK(BM_ModuleWalk)->Unit(benchmark::kMillisecond);

void BM_HookUnHookCycle(benchmark::State& state) {
  // The result is dropped: the call is here to have the caller DLL loaded before timing starts.
  CallerFunction();
  for (auto _ : state) {
    // The hook lives for one pass of the loop, so each pass pays for its construction, Hook() and
    // its destruction. The benchmark argument, 0 or 1, becomes the last constructor flag.
    ZNAPIHook hook(L"zn_hook_target.dll", L"HookTargetValue",
                   FunctionCast<PROC>(&ForwardingReplacement), true, state.range(0) != 0);
    hook.Hook();
  }
}
BENCHMARK(BM_HookUnHookCycle)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_PlainCall(benchmark::State& state) {
  IntFunction call = CallerFunction();
  for (auto _ : state) benchmark::DoNotOptimize(call());
}
BENCHMARK(BM_PlainCall);

void BM_HookedCall(benchmark::State& state) {
  IntFunction call = CallerFunction();
  ZNAPIHook hook(L"zn_hook_target.dll", L"HookTargetValue",
                 FunctionCast<PROC>(&ForwardingReplacement), true, false);
  // Set before Hook(), since the replacement dereferences it on the first redirected call.
  g_hook = &hook;
  hook.Hook();
  for (auto _ : state) benchmark::DoNotOptimize(call());
  g_hook = nullptr;
}
BENCHMARK(BM_HookedCall);

std::vector<MIB_TCPROW_OWNER_MODULE> g_rows;
int g_poll = 0;

// Every poll a tenth of the connections closes and as many new ones open.
bool InjectedTable(std::vector<MIB_TCPROW_OWNER_MODULE>& rows) {
  // Each poll starts from a fresh copy of g_rows, so shifted ports don't pile up. With 1000 rows
  // the step is 100: poll 0 shifts rows 0-99, poll 1 rows 100-199, and poll 10 wraps round to rows
  // 0-99. Below ten rows the step is 0, and the modulo by the row count is not reached.
  rows = g_rows;
  const size_t step = g_rows.size() / 10;
  for (size_t i = 0; i < step; ++i) {
    rows[(g_poll * step + i) % rows.size()].dwLocalPort += 0x10000;  // a new local end
  }
  ++g_poll;
  return true;
}

// Runs one poll's steps in the calling thread, so the loop times just them. The table update comes
// first; if it fails, the other three are skipped.
class PollingMonitor : public ZNTcpMonitor {
 public:
  void Poll() {
    if (UpdateTcpTableInfo()) {
      SearchTcpConnectByRule();
      CheckTcpConnect();
      CheckTcpDisconnect();
    }
  }
};

void FillRows(size_t count) {
  g_rows.assign(count, MIB_TCPROW_OWNER_MODULE());
  for (size_t i = 0; i < count; ++i) {
    g_rows[i].dwState = MIB_TCP_STATE_ESTAB;
    g_rows[i].dwLocalAddr = 0x0100000A;
    // The local port is what makes the rows distinct, as both addresses and the remote port are
    // the same throughout. Counts up to 10000 stay below the 0x10000 that InjectedTable adds, so a
    // shifted port can't match another row's.
    g_rows[i].dwLocalPort = static_cast<DWORD>(i);
    g_rows[i].dwRemoteAddr = 0x08080808;
    // Shifts bind tighter than the or: 443 is 0x01BB, giving 0x1BB00 | 0x01 = 0x1BB01, whose low
    // 16 bits, 0xBB01, are the port with its bytes swapped.
    g_rows[i].dwRemotePort = 443 << 8 | 443 >> 8;  // network order
    g_rows[i].dwOwningPid = 100 + static_cast<DWORD>(i % 50);
  }
}

void BM_BareTableRead(benchmark::State& state) {
  FillRows(static_cast<size_t>(state.range(0)));
  std::vector<MIB_TCPROW_OWNER_MODULE> rows;
  for (auto _ : state) {
    InjectedTable(rows);
    benchmark::DoNotOptimize(rows.data());
  }
}
BENCHMARK(BM_BareTableRead)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

void BM_MonitorPoll(benchmark::State& state) {
  FillRows(static_cast<size_t>(state.range(0)));
  // The sources are static state of the monitor class, hence set before the monitor is built and
  // put back to null after the loop.
  ZNTcpMonitor::SetSourcesForTesting(&InjectedTable, nullptr, 0);
  PollingMonitor monitor;
  for (auto _ : state) monitor.Poll();
  ZNTcpMonitor::SetSourcesForTesting(nullptr, nullptr, 0);
}
BENCHMARK(BM_MonitorPoll)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

std::wstring TestDir() {
  wchar_t path[MAX_PATH];
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring dir = path;
  return dir.substr(0, dir.find_last_of(L'\\'));
}

// 64 * 1024 * 1024, as text because it goes into the child's command line. The number in both
// SetBytesProcessed calls must match it.
const wchar_t kSize[] = L"67108864";

void BM_ChildWritesFile(benchmark::State& state) {
  wchar_t temp[MAX_PATH];
  GetTempPathW(MAX_PATH, temp);
  const std::wstring file = std::wstring(temp) + L"zn_shell_bench.bin";
  for (auto _ : state) {
    ZNProcessShell shell(TestDir() + L"\\zn_shell_child.exe",
                         L"file \"" + file + L"\" " + kSize);
    shell.Start("");
    shell.Join(60000);
  }
  DeleteFileW(file.c_str());
  state.SetBytesProcessed(state.iterations() * 67108864LL);
}
BENCHMARK(BM_ChildWritesFile)->Unit(benchmark::kMillisecond);

void BM_ReadStdout(benchmark::State& state) {
  for (auto _ : state) {
    ZNProcessShell shell(TestDir() + L"\\zn_shell_child.exe", std::wstring(L"print ") + kSize);
    shell.Start("");
    size_t got = 0;
    for (;;) {
      // Asked before the read on purpose. Output written just before the child ended is still
      // collected by the read that follows; asking after the read could end the loop with that
      // last piece unread.
      const bool ended = !shell.IsRunning();
      got += shell.ReadStdout().size();
      if (ended) break;
    }
    benchmark::DoNotOptimize(got);
  }
  state.SetBytesProcessed(state.iterations() * 67108864LL);
}
BENCHMARK(BM_ReadStdout)->Unit(benchmark::kMillisecond);

}  // namespace
