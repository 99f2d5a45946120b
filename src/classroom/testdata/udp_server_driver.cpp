// Runs the teacher's UDP server engine for peers that are not ours (the
// python3 student and second teacher of udp_peers.py) and writes what the
// engine reports, one line each, to an event file:
//   ready
//   bind <session id> <address>
//   message <session id> <ackid> <payload>
//   disconnect <session id>
//   monitor <address> <payload>
//   lost <ackid>                   (the server gave one of its packets up)
// A message whose payload begins with "push" is answered with a reliable
// message of the server's own, ackid 100000 + the message's ackid and payload
// "pushed <ackid>": the server's sending side has no other user here.
// Usage: qv_udp_server_driver <event file> <port> <seconds> <address>...
// It ends after <seconds>, or earlier once "<event file>.stop" exists.
#include <winsock2.h>
#include <windows.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "src/classroom/udp_server.h"

namespace {

using ZnLib::ClientSession;

class EventFile : public ZnLib::ServerLogic {
 public:
  explicit EventFile(const std::string& path) : path_(path) {}

  void Write(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    HANDLE file = CreateFileA(path_.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    const std::string text = line + "\n";
    DWORD written = 0;
    WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    CloseHandle(file);
  }

  void Log(const char* format, ...) override {
    char line[512];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    int ackid = 0;
    if (std::sscanf(line, "丢包[%d]", &ackid) == 1) {
      Write("lost " + std::to_string(ackid));
    }
  }
  void DebugLog(const char*, ...) override {}
  void BindSuccessCallback(ClientSession* session, const char* address) override {
    Write("bind " + session->id() + " " + address);
  }
  void DisconnectCallback(ClientSession* session) override {
    Write("disconnect " + session->id());
  }
  void MessageCallback(ClientSession* session, int ackid, int, const char* payload) override {
    Write("message " + session->id() + " " + std::to_string(ackid) + " " + payload);
    if (std::strncmp(payload, "push", 4) == 0) {
      ZnLib::UdpPacket packet;
      packet.cmd = ZnLib::UDP_CMD_MESSAGE;
      packet.ackid = 100000 + ackid;
      packet.SetSessionId(session->id());
      packet.extra2 = 1;
      packet.SetPayload("pushed " + std::to_string(ackid));
      session->pending().Queue(packet, ZnLib::UdpMonotonicMilliseconds());
    }
  }
  void MonitorCallback(const char* address, int, const char* payload) override {
    Write(std::string("monitor ") + address + " " + payload);
  }

 private:
  const std::string path_;
  std::mutex mutex_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) return 2;
  const std::string events = argv[1];
  const int port = std::atoi(argv[2]);
  const int seconds = std::atoi(argv[3]);
  std::vector<std::string> addresses(argv + 4, argv + argc);

  WSADATA data;
  WSAStartup(MAKEWORD(2, 2), &data);
  EventFile logic(events);
  ZnLib::UdpAnnounceInfo info;
  info.server_version = "1.6.4.1084";
  info.local_server_port = 9183;
  info.agent_req_port = 9500;
  info.agent_download_port = 9501;
  info.agent_upload_port = 9502;
  info.server_uuid = "DRIVER00-0000-4000-8000-000000000001";
  ZnLib::UdpServer server(addresses, port, info, &logic);
  server.Start();
  server.StartRecvThreads();
  logic.Write("ready");

  const std::string stop = events + ".stop";
  const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(seconds) * 1000;
  while (GetTickCount64() < deadline &&
         GetFileAttributesA(stop.c_str()) == INVALID_FILE_ATTRIBUTES) {
    Sleep(100);
  }
  server.Stop();
  logic.Write("stopped");
  WSACleanup();
  return 0;
}
