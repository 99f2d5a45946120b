#include "src/classroom/qv_port_check_manager.h"

#include <exception>
#include <map>

#include "common/foundation/zn_file_path_utils.h"
#include "common/foundation/zn_log.h"
#include "common/foundation/zn_string_convert.h"
#include "common/foundation/zn_string_utils.h"
#include "common/system/zn_tcp_udp_detect.h"
#include "src/client/qv_config_manager.h"
#include "src/client/qv_messagebox.h"

namespace ZnLib {

namespace {

// Appends `port` and a comma to `taken` when it is used and its owner is
// neither the program expected there nor the system.
void CheckPort(const std::map<int, std::wstring>& owners, int port, const wchar_t* expected_owner,
               std::wstring& taken) {
  const auto found = owners.find(port);
  if (found == owners.end()) return;
  const std::wstring& owner = found->second;
  const std::wstring name = ZNFilePathUtils::FileName(owner);
  if (ZNStringUtils::CompareNoCase(name, expected_owner) == 0 ||
      ZNStringUtils::CompareNoCase(name, L"[System Process]") == 0) {
    return;
  }
  taken += std::to_wstring(port) + L",";
  ZN_LOGF_DEBUG(L"%d端口被占用，占用的进程名为：%s", port, owner.c_str());
}

BOOL CALLBACK CloseThreadWindow(HWND window, LPARAM) {
  PostMessageW(window, WM_CLOSE, 0, 0);
  return TRUE;
}

}  // namespace

QVPortCheckManager::~QVPortCheckManager() { Release(); }

QVPortCheckManager& QVPortCheckManager::Instance() {
  static QVPortCheckManager instance;
  return instance;
}

bool QVPortCheckManager::Start(int kind, HWND window) {
  ZNMutexLock lock(&mutex_);
  kind_ = kind;
  window_ = window;
  if (thread_ || disabled_for_testing_) return false;
  thread_.reset(new ZNThread(&QVPortCheckManager::ThreadFunc, this));
  if (!thread_->Start()) {
    thread_.reset();
    return false;
  }
  return true;
}

void QVPortCheckManager::ThreadFunc(void* record) {
  try {
    static_cast<QVPortCheckManager*>(record)->Run();
  } catch (const std::exception& e) {
    ZN_LOG_ERROR(L"QVPortCheckManager::ThreadFunc: " << ZNStringConvert::CharToZNString(e.what()));
  } catch (...) {
    ZN_LOG_ERROR(L"QVPortCheckManager::ThreadFunc: unknown exception");
  }
}

void QVPortCheckManager::Run() {
  const std::wstring taken = CollectTakenPorts();
  if (taken.empty()) return;
  HWND owner = nullptr;
  {
    ZNMutexLock lock(&mutex_);
    owner = window_;
  }
  QVMessagebox box(owner, QVMessagebox::kModeOk, 1, L"提示", TakenPortsMessage(taken));
  box.ShowModal();
}

void QVPortCheckManager::Release() {
  std::unique_ptr<ZNThread> thread;
  {
    ZNMutexLock lock(&mutex_);
    thread.swap(thread_);
  }
  if (thread) {
    // A box nobody answered would hold the window's destruction for ever.
    // The box is owned by a window of the calling thread, and enabling and
    // activating that owner as the box closes sends it messages across
    // threads: they are delivered while waiting, or the check thread never
    // gets past its box.
    const HANDLE handle = static_cast<HANDLE>(*thread);
    while (thread->IsRunning()) {
      const unsigned long id = thread->GetThreadID();
      if (id != 0) EnumThreadWindows(id, &CloseThreadWindow, 0);
      const DWORD woke = MsgWaitForMultipleObjects(1, &handle, FALSE, 100, QS_SENDMESSAGE);
      if (woke == WAIT_OBJECT_0 + 1) {
        MSG msg;
        PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);
        continue;
      }
      if (woke != WAIT_TIMEOUT) break;
    }
    thread->Join();
  }
  ZN_LOG_DEBUG(L"QVPortCheckManager::Release()");
}

std::wstring QVPortCheckManager::CollectTakenPorts() {
  const QVConfigManager& config = QVConfigManager::Instance();
  const int server = config.GetIntValue(L"LOCALSERVER", L"Port");
  const int agent[] = {config.GetIntValue(L"AGENT", L"Port1"),
                       config.GetIntValue(L"AGENT", L"Port2"),
                       config.GetIntValue(L"AGENT", L"Port3")};
  // One read for all the ports: under Wine on a busy machine a read of the
  // table takes seconds, and the client's exit waits for this check.
  std::map<int, std::wstring> owners;
  ZNTcpUdpDetect detect;
  if (!detect.FindTcpPortOwners({server, agent[0], agent[1], agent[2]}, owners)) return L"";
  std::wstring taken;
  CheckPort(owners, server, L"QVTeacher.exe", taken);
  for (int port : agent) CheckPort(owners, port, L"QVAgent.exe", taken);
  if (!taken.empty()) taken.pop_back();
  return taken;
}

std::wstring QVPortCheckManager::TakenPortsMessage(const std::wstring& ports) {
  std::wstring text;
  ZNStringUtils::Format(text, L"%s端口被占用，可能无法正常考试！", ports.c_str());
  return text;
}

}  // namespace ZnLib
