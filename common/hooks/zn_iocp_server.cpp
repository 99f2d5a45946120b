/*
 * Serves TCP connections through a completion port and sends back what arrives, unless a derived
 * class decides otherwise. Init creates the port and the workers, Start binds and launches the
 * accept thread, and ServeAccepted lists a new context, ties it to the port and posts its first
 * receive. From then on the handler of one completion posts the next operation, so a connection
 * alternates between receiving and sending until an operation fails or brings zero bytes. The
 * accept thread, the workers and the owner share the context list under m_mutex. CleanUp must come
 * before DeInit, because the threads use the handles that DeInit closes.
 */
#include "common/hooks/zn_iocp_server.h"

#include <process.h>
#include <ws2tcpip.h>

#include <algorithm>

namespace ZnLib {

namespace {
// How long CleanUp lets the workers drain the connections it aborted.
constexpr DWORD kDrainMs = 5000;
}  // namespace

ZNIocpServer::ZNIocpServer()
    : m_listenSocket(INVALID_SOCKET),
      m_port(0),
      m_completionPort(nullptr),
      m_stopEvent(nullptr),
      m_acceptThread(nullptr),
      m_networkEvent(WSA_INVALID_EVENT),
      m_winsockStarted(false) {}

ZNIocpServer::~ZNIocpServer() {
  CleanUp();
  DeInit();
}

// Returns false if a port already exists. After a later failure, whatever was created stays in the
// members, where CleanUp and DeInit find and release it.
bool ZNIocpServer::Init(unsigned workers) {
  if (m_completionPort != nullptr) return false;
  // Manual reset, so the event stays signalled once CleanUp has set it.
  m_stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  WSADATA data;
  m_winsockStarted = WSAStartup(MAKEWORD(2, 2), &data) == 0;
  // The final 0 lets the system run as many workers at once as there are processors.
  m_completionPort = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
  if (m_stopEvent == nullptr || !m_winsockStarted || m_completionPort == nullptr) return false;
  if (workers == 0) {
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    // With 8 processors this gives 16 workers, so some can run while others are blocked in a
    // handler.
    workers = 2 * std::max<DWORD>(1, info.dwNumberOfProcessors);
  }
  for (unsigned i = 0; i < workers; ++i) {
    HANDLE thread = reinterpret_cast<HANDLE>(
        _beginthreadex(nullptr, 0, &ZNIocpServer::WorkerThread, this, 0, nullptr));
    if (thread == nullptr) return false;
    m_workers.push_back(thread);
  }
  return true;
}

// Read only by the next Start. A null or empty address makes Start bind to every local interface.
void ZNIocpServer::SetListenIp(const char* dottedAddress) {
  m_listenIp = dottedAddress != nullptr ? dottedAddress : "";
}

bool ZNIocpServer::Start(unsigned short port) { return Start(port, port); }

bool ZNIocpServer::Start(unsigned short firstPort, unsigned short lastPort) {
  // Refuses to run before Init has created the port, or while an accept thread exists.
  if (m_completionPort == nullptr || m_acceptThread != nullptr) return false;
  m_listenSocket = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED);
  if (m_listenSocket == INVALID_SOCKET) return false;
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = m_listenIp.empty() ? htonl(INADDR_ANY) : inet_addr(m_listenIp.c_str());
  bool bound = false;
  // The counter is wider than a port number: with lastPort 65535 it reaches 65536 and the loop
  // ends, where an unsigned short would wrap to 0. A reversed range runs no pass and Start fails.
  for (unsigned port = firstPort; port <= lastPort && !bound; ++port) {
    address.sin_port = htons(static_cast<unsigned short>(port));
    if (bind(m_listenSocket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
      bound = true;
      m_port = static_cast<unsigned short>(port);
    }
  }
  m_networkEvent = bound ? WSACreateEvent() : WSA_INVALID_EVENT;
  // WSAEventSelect also makes the listening socket non-blocking, so the accept thread does not
  // hang if a client has gone before it is accepted.
  if (!bound || listen(m_listenSocket, SOMAXCONN) != 0 || m_networkEvent == WSA_INVALID_EVENT ||
      WSAEventSelect(m_listenSocket, m_networkEvent, FD_ACCEPT) != 0) {
    // Undoes everything, so that the caller may try Start again with other ports.
    closesocket(m_listenSocket);
    m_listenSocket = INVALID_SOCKET;
    if (m_networkEvent != WSA_INVALID_EVENT) WSACloseEvent(m_networkEvent);
    m_networkEvent = WSA_INVALID_EVENT;
    m_port = 0;
    return false;
  }
  m_acceptThread = reinterpret_cast<HANDLE>(
      _beginthreadex(nullptr, 0, &ZNIocpServer::AcceptThread, this, 0, nullptr));
  return m_acceptThread != nullptr;
}

// Zero until a port is bound; CleanUp leaves the last number in place.
unsigned short ZNIocpServer::GetPort() const { return m_port; }

bool ZNIocpServer::IsStarted() const { return m_acceptThread != nullptr; }

int ZNIocpServer::GetConnectionsCount() {
  ZNMutexLock lock(&m_mutex);
  return static_cast<int>(m_clients.size());
}

// The order matters: the accept thread ends first so that no connection joins the list while it is
// being closed, and the workers end last because they must still collect the aborted operations.
// Each step checks its own handle or list, so the destructor may call this again after an explicit
// call.
void ZNIocpServer::CleanUp() {
  if (m_stopEvent != nullptr) SetEvent(m_stopEvent);
  if (m_acceptThread != nullptr) {
    WaitForSingleObject(m_acceptThread, INFINITE);
    CloseHandle(m_acceptThread);
    m_acceptThread = nullptr;
  }
  if (m_listenSocket != INVALID_SOCKET) {
    closesocket(m_listenSocket);
    m_listenSocket = INVALID_SOCKET;
  }
  // Closing the connections aborts their operations; the workers receive
  // those failed completions and destroy the contexts.
  {
    // The lock ends with this block. Workers need it to remove their contexts, and the drain loop
    // takes it through GetConnectionsCount.
    ZNMutexLock lock(&m_mutex);
    for (ZNClientContext* context : m_clients) context->CloseSocket();
  }
  const ULONGLONG drainUntil = GetTickCount64() + kDrainMs;
  // Without workers nobody would empty the list, so the wait is skipped.
  while (!m_workers.empty() && GetConnectionsCount() > 0 && GetTickCount64() < drainUntil) {
    Sleep(10);
  }
  // A worker returns after taking one packet with key 0, so one is posted for each of them.
  for (size_t i = 0; i < m_workers.size(); ++i) {
    PostQueuedCompletionStatus(m_completionPort, 0, 0, nullptr);
  }
  if (!m_workers.empty()) {
    WaitForMultipleObjects(static_cast<DWORD>(m_workers.size()), m_workers.data(), TRUE, INFINITE);
  }
  for (HANDLE worker : m_workers) CloseHandle(worker);
  m_workers.clear();
  if (m_networkEvent != WSA_INVALID_EVENT) {
    WSACloseEvent(m_networkEvent);
    m_networkEvent = WSA_INVALID_EVENT;
  }
  CleanClientList();
}

// WSACleanup must balance a successful WSAStartup, hence the flag.
void ZNIocpServer::DeInit() {
  if (m_completionPort != nullptr) {
    CloseHandle(m_completionPort);
    m_completionPort = nullptr;
  }
  if (m_stopEvent != nullptr) {
    CloseHandle(m_stopEvent);
    m_stopEvent = nullptr;
  }
  if (m_winsockStarted) {
    WSACleanup();
    m_winsockStarted = false;
  }
}

// The socket is not needed here, as ServeAccepted stores it in the result. The server owns the
// returned context and deletes it.
ZNClientContext* ZNIocpServer::CreateContext(SOCKET) { return new ZNClientContext(); }

// Turns the received bytes into a send from the same buffer. The total is kept apart from the
// descriptor length so that OnSendComplete can tell a partial send from a finished one.
void ZNIocpServer::OnRecvComplete(ZNClientContext* context, DWORD bytes) {
  context->SetTotalBytes(static_cast<int>(bytes));
  context->SetSentBytes(0);
  context->SetOpCode(ZNClientContext::kSend);
  context->GetWSABUFPtr()->buf = context->GetRawBuffer();
  context->SetWSABUFLength(static_cast<int>(bytes));
  PostSend(context);
}

void ZNIocpServer::OnSendComplete(ZNClientContext* context, DWORD bytes) {
  context->IncrSentBytes(static_cast<int>(bytes));
  // If 4 of 10 bytes went out, the next send starts at offset 4 with length 6; when the count
  // reaches 10, the connection goes back to receiving.
  if (context->GetSentBytes() < context->GetTotalBytes()) {
    context->SetOpCode(ZNClientContext::kSend);
    context->GetWSABUFPtr()->buf = context->GetRawBuffer() + context->GetSentBytes();
    context->SetWSABUFLength(context->GetTotalBytes() - context->GetSentBytes());
    PostSend(context);
  } else {
    context->SetOpCode(ZNClientContext::kRecv);
    // The descriptor still describes the echoed bytes; left so, a 10-byte echo would limit the
    // next receive to 10 bytes.
    context->ResetWSABUF();
    PostRecv(context);
  }
}

// No byte count is asked of WSARecv and WSASend: an operation that completes
// at once is queued to the port as well, and another worker may take it and
// reuse or destroy the context before the call returns, when the system would
// read the count out of that overlapped record. The completion brings it.
bool ZNIocpServer::PostRecv(ZNClientContext* context) {
  DWORD flags = 0;
  // The record is reused for each operation and must be cleared first, which is possible because
  // the previous one has completed.
  ZeroMemory(context->GetOVERLAPPEDPtr(), sizeof(OVERLAPPED));
  if (WSARecv(context->GetSocket(), context->GetWSABUFPtr(), 1, nullptr, &flags,
              context->GetOVERLAPPEDPtr(), nullptr) == SOCKET_ERROR &&
      WSAGetLastError() != WSA_IO_PENDING) {
    // No completion will follow, so the context is freed here. Callers must not touch it after
    // this call, whatever the result.
    RemoveFromClientListAndFreeMemory(context);
    return false;
  }
  return true;
}

bool ZNIocpServer::PostSend(ZNClientContext* context) {
  ZeroMemory(context->GetOVERLAPPEDPtr(), sizeof(OVERLAPPED));
  if (WSASend(context->GetSocket(), context->GetWSABUFPtr(), 1, nullptr, 0,
              context->GetOVERLAPPEDPtr(), nullptr) == SOCKET_ERROR &&
      WSAGetLastError() != WSA_IO_PENDING) {
    RemoveFromClientListAndFreeMemory(context);
    return false;
  }
  return true;
}

void ZNIocpServer::AddToClientList(ZNClientContext* context) {
  ZNMutexLock lock(&m_mutex);
  m_clients.push_back(context);
}

// The context's address becomes the completion key, which is how a worker finds the connection. It
// is never null, which leaves key 0 free as the end signal.
bool ZNIocpServer::AssociateWithIOCP(ZNClientContext* context) {
  return CreateIoCompletionPort(reinterpret_cast<HANDLE>(context->GetSocket()), m_completionPort,
                                reinterpret_cast<ULONG_PTR>(context), 0) != nullptr;
}

// The list decides ownership: a pointer no longer in it is ignored without being dereferenced, so
// a context is not deleted twice. Deleting under the lock keeps CleanUp from closing a context
// that is being freed.
void ZNIocpServer::RemoveFromClientListAndFreeMemory(ZNClientContext* context) {
  ZNMutexLock lock(&m_mutex);
  auto found = std::find(m_clients.begin(), m_clients.end(), context);
  if (found == m_clients.end()) return;
  m_clients.erase(found);
  delete context;  // closes the socket
}

void ZNIocpServer::CleanClientList() {
  ZNMutexLock lock(&m_mutex);
  for (ZNClientContext* context : m_clients) {
    // Still listed after the drain: its aborted operation never came back,
    // so the system may yet write into it. Closing is all that is safe.
    context->CloseSocket();
  }
  m_clients.clear();
}

void ZNIocpServer::DebugTrace(const char*, ...) {}

bool ZNIocpServer::ServeAccepted(SOCKET socket) {
  ZNClientContext* context = CreateContext(socket);
  context->SetSocket(socket);
  context->SetOpCode(ZNClientContext::kSend);
  // Listed before anything can fail, because removal frees only listed contexts.
  AddToClientList(context);
  if (!AssociateWithIOCP(context)) {
    RemoveFromClientListAndFreeMemory(context);
    return false;
  }
  // Set before posting: a worker may take the completion and read the code before PostRecv
  // returns.
  context->SetOpCode(ZNClientContext::kRecv);
  return PostRecv(context);
}

bool ZNIocpServer::AcceptConnection(SOCKET listenSocket) {
  sockaddr_in peer = {};
  int length = sizeof(peer);
  SOCKET socket = WSAAccept(listenSocket, reinterpret_cast<sockaddr*>(&peer), &length, nullptr, 0);
  if (socket == INVALID_SOCKET) return false;
  DebugTrace("\nClient connected from: %s", inet_ntoa(peer.sin_addr));
  return ServeAccepted(socket);
}

unsigned __stdcall ZNIocpServer::AcceptThread(void* argument) {
  ZNIocpServer& server = *static_cast<ZNIocpServer*>(argument);
  while (WaitForSingleObject(server.m_stopEvent, 0) != WAIT_OBJECT_0) {
    // The stop event is not part of this wait, so the 100 ms limit bounds how long CleanUp waits
    // for an idle accept thread.
    if (WSAWaitForMultipleEvents(1, &server.m_networkEvent, FALSE, 100, FALSE) ==
        WSA_WAIT_TIMEOUT) {
      continue;
    }
    WSANETWORKEVENTS events = {};
    // Also resets the event, without which the next wait would return at once.
    if (WSAEnumNetworkEvents(server.m_listenSocket, server.m_networkEvent, &events) != 0) continue;
    if ((events.lNetworkEvents & FD_ACCEPT) == 0 || events.iErrorCode[FD_ACCEPT_BIT] != 0) {
      continue;
    }
    // One accept per signal is enough: Winsock signals the event again if more connections are
    // queued.
    server.AcceptConnection(server.m_listenSocket);
  }
  return 0;
}

unsigned __stdcall ZNIocpServer::WorkerThread(void* argument) {
  ZNIocpServer& server = *static_cast<ZNIocpServer*>(argument);
  for (;;) {
    DWORD bytes = 0;
    ULONG_PTR key = 0;
    OVERLAPPED* overlapped = nullptr;
    const BOOL ok =
        GetQueuedCompletionStatus(server.m_completionPort, &bytes, &key, &overlapped, INFINITE);
    if (!ok && overlapped == nullptr) {
      // Nothing was dequeued: the port itself failed. Not a connection.
      return 1;
    }
    if (key == 0) return 0;
    ZNClientContext* context = reinterpret_cast<ZNClientContext*>(key);
    // Zero bytes on a receive means the peer closed its side. Nothing else is in flight for this
    // context, so it can be destroyed.
    if (!ok || bytes == 0) {
      server.RemoveFromClientListAndFreeMemory(context);
      continue;
    }
    // With one operation at a time, the code stored before posting tells which one completed. The
    // handler may free the context, so it is not used afterwards.
    if (context->GetOpCode() == ZNClientContext::kSend) {
      server.OnSendComplete(context, bytes);
    } else {
      server.OnRecvComplete(context, bytes);
    }
  }
}

}  // namespace ZnLib
