#ifndef COMMON_HOOKS_ZN_IOCP_SERVER_H_
#define COMMON_HOOKS_ZN_IOCP_SERVER_H_

#include <winsock2.h>

#include <list>
#include <string>
#include <vector>

#include "common/foundation/zn_export.h"
#include "common/foundation/zn_mutex.h"
#include "common/hooks/zn_client_context.h"

namespace ZnLib {

// A TCP server on an I/O completion port: one thread accepts, a fixed pool
// of workers completes the overlapped receives and sends, one context per
// connection. The base class echoes; a derived class supplies its own
// context type and what happens when a receive or a send completes, and
// keeps the rule that a context has at most one operation in flight.
//
// Nothing throws. A context is destroyed only after its socket is closed and
// its operation has completed; CleanUp closes every connection first and
// lets the workers drain the aborted operations before ending them.
class ZN_API ZNIocpServer {
 public:
  ZNIocpServer();
  virtual ~ZNIocpServer();

  ZNIocpServer(const ZNIocpServer&) = delete;
  ZNIocpServer& operator=(const ZNIocpServer&) = delete;

  // `workers` 0: two per processor.
  bool Init(unsigned workers);
  void SetListenIp(const char* dottedAddress);
  // Binds the first port of firstPort..lastPort that is free.
  bool Start(unsigned short firstPort, unsigned short lastPort);
  bool Start(unsigned short port);
  unsigned short GetPort() const;
  bool IsStarted() const;
  int GetConnectionsCount();
  void CleanUp();
  void DeInit();

  // Accepts one connection on `listenSocket` (blocking) and serves it.
  bool AcceptConnection(SOCKET listenSocket);

 protected:
  virtual ZNClientContext* CreateContext(SOCKET socket);
  virtual void OnRecvComplete(ZNClientContext* context, DWORD bytes);
  virtual void OnSendComplete(ZNClientContext* context, DWORD bytes);

  // Post an overlapped operation for the context's descriptor; false (the
  // context then destroyed) when it could not be posted.
  bool PostRecv(ZNClientContext* context);
  bool PostSend(ZNClientContext* context);

  void AddToClientList(ZNClientContext* context);
  bool AssociateWithIOCP(ZNClientContext* context);
  void RemoveFromClientListAndFreeMemory(ZNClientContext* context);
  void CleanClientList();
  void DebugTrace(const char* format, ...);

 private:
  static unsigned __stdcall AcceptThread(void* server);
  static unsigned __stdcall WorkerThread(void* server);
  bool ServeAccepted(SOCKET socket);

  SOCKET m_listenSocket;
  unsigned short m_port;
  std::string m_listenIp;
  HANDLE m_completionPort;
  HANDLE m_stopEvent;
  std::vector<HANDLE> m_workers;
  HANDLE m_acceptThread;
  WSAEVENT m_networkEvent;
  bool m_winsockStarted;
  ZNMutex m_mutex;
  std::list<ZNClientContext*> m_clients;
};

}  // namespace ZnLib

#endif  // COMMON_HOOKS_ZN_IOCP_SERVER_H_
