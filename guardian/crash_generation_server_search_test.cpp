// A seeded search over what local processes do on the crash pipe: random
// sequences of connections, messages (whole requests, cut, padded, repeated,
// with their fields at edge values), reads and hang-ups, played by this
// test against a real server on a pipe name of its own.
//
// The server here answers without writing dumps: its client is this
// process, and a dump of a process taken from inside it suspends its
// threads; under Wine a run once hung for good that way. Dumps, also of
// clients that make up their exception, are tested with real client
// processes in crash_generation_server_test.cpp.
#include "guardian/crash_generation_server.h"

#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/client/qv_crash_pipe_protocol.h"
#include "testing/input_search.h"
#include "testing/scoped_temp_dir.h"
#include "testing/starts_threads.h"
#include "testing/wait_until.h"

namespace ZnLib {
namespace {

// The longest any one step of a client may wait: past the server's own
// bound of a connection (10 s) with room to spare.
constexpr DWORD kStepBoundMs = 15000;
// The most clients a sequence holds open at once: more than the server
// serves, so that it is full now and then.
constexpr size_t kMostOpen = CrashGenerationServer::kMaxClients + 4;
// The largest message a sequence writes (a size field at an edge value is
// cut to this).
constexpr uint32_t kLargestMessage = 65536 + 24;

// What the server reported; `live` is connections that began and have not
// ended, `most_live` its peak.
struct Recorder {
  std::mutex mutex;
  size_t connects = 0;
  size_t exits = 0;
  size_t live = 0;
  size_t most_live = 0;
  std::vector<std::wstring> dumps;

  static void OnConnect(void* self, const CrashClientInfo*) {
    Recorder* r = static_cast<Recorder*>(self);
    std::lock_guard<std::mutex> lock(r->mutex);
    ++r->connects;
    r->most_live = std::max(r->most_live, ++r->live);
  }
  static void OnExit(void* self, const CrashClientInfo*) {
    Recorder* r = static_cast<Recorder*>(self);
    std::lock_guard<std::mutex> lock(r->mutex);
    ++r->exits;
    --r->live;
  }
  static void OnDump(void* self, const CrashClientInfo*, const std::wstring* path) {
    Recorder* r = static_cast<Recorder*>(self);
    std::lock_guard<std::mutex> lock(r->mutex);
    r->dumps.push_back(*path);
  }
  // Before each input. The counts run on across inputs: a connection of an
  // earlier input whose client hung up before the server took it up may
  // report its start (and then its end) only now, and counts set to zero
  // between the two would leave one end over for good.
  void Reset() {
    std::lock_guard<std::mutex> lock(mutex);
    most_live = live;
    dumps.clear();
  }
  size_t Connects() {
    std::lock_guard<std::mutex> lock(mutex);
    return connects;
  }
  bool AllEnded() {
    std::lock_guard<std::mutex> lock(mutex);
    return exits == connects;
  }
};

// The client end of one connection.
struct Client {
  HANDLE pipe = INVALID_HANDLE_VALUE;
  std::string first_message;  // what it wrote first
  bool wrote = false;
  bool wrote_since_read = false;
  bool replied = false;
};

HANDLE Connect(const std::wstring& name) {
  const ULONGLONG deadline = GetTickCount64() + kStepBoundMs;
  for (;;) {
    HANDLE pipe = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                              OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (pipe != INVALID_HANDLE_VALUE) {
      DWORD mode = PIPE_READMODE_MESSAGE;
      SetNamedPipeHandleState(pipe, &mode, nullptr, nullptr);
      return pipe;
    }
    const DWORD error = GetLastError();
    const ULONGLONG now = GetTickCount64();
    if ((error != ERROR_PIPE_BUSY && error != ERROR_FILE_NOT_FOUND) || now >= deadline) {
      return INVALID_HANDLE_VALUE;
    }
    if (!WaitNamedPipeW(name.c_str(), static_cast<DWORD>(deadline - now))) Sleep(10);
  }
}

enum class Io { kDone, kFailed, kStuck };

// One transfer on `pipe`, held to kStepBoundMs.
Io Transfer(HANDLE pipe, bool write, void* data, DWORD size, DWORD* done) {
  OVERLAPPED overlapped = {};
  overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  *done = 0;
  BOOL ok = write ? WriteFile(pipe, data, size, nullptr, &overlapped)
                  : ReadFile(pipe, data, size, nullptr, &overlapped);
  Io result = Io::kFailed;
  if (ok || GetLastError() == ERROR_IO_PENDING) {
    if (WaitForSingleObject(overlapped.hEvent, kStepBoundMs) == WAIT_OBJECT_0) {
      result = GetOverlappedResult(pipe, &overlapped, done, FALSE) ? Io::kDone : Io::kFailed;
    } else {
      CancelIo(pipe);
      GetOverlappedResult(pipe, &overlapped, done, TRUE);
      result = Io::kStuck;
    }
  } else if (GetLastError() == ERROR_MORE_DATA) {
    GetOverlappedResult(pipe, &overlapped, done, TRUE);
  }
  CloseHandle(overlapped.hEvent);
  return result;
}

bool IsValidRequest(const std::string& message) {
  if (message.size() != sizeof(QVCrashDumpRequest)) return false;
  QVCrashDumpRequest request;
  std::memcpy(&request, message.data(), sizeof(request));
  return request.magic == kQVCrashPipeMagic && request.version == kQVCrashPipeVersion;
}

// A sequence of steps, one byte of kind and its operands each:
//   'c'                      connect
//   'w' <client> <u32 size> <bytes>
//                            write one message of `size` bytes (the bytes
//                            that follow, zeros past the input's end)
//   'r' <client>             read the reply, if the client wrote
//   'x' <client>             hang up
// Any other byte is skipped. A client operand picks among the open ones.
class Sequence {
 public:
  Sequence(const std::wstring& pipe, const std::wstring& folder, Recorder& recorder)
      : pipe_(pipe), folder_(folder), recorder_(recorder), connects_before_(recorder.Connects()) {}
  ~Sequence() { HangUpAll(); }

  // How many well-formed replies came.
  size_t replies() const { return replies_; }

  bool Play(const std::string& steps, std::string& why) {
    size_t at = 0;
    auto take = [&](size_t count) {
      const std::string piece = steps.substr(std::min(at, steps.size()), count);
      at += count;
      return piece;
    };
    while (at < steps.size()) {
      const char kind = steps[at++];
      if (kind == 'c') {
        if (clients_.size() >= kMostOpen) continue;
        Client client;
        client.pipe = Connect(pipe_);
        if (client.pipe == INVALID_HANDLE_VALUE) {
          why = "a connection found no pipe instance within " + std::to_string(kStepBoundMs) +
                " ms (error " + std::to_string(GetLastError()) + ")";
          return false;
        }
        clients_.push_back(client);
        ++opened_;
        continue;
      }
      if (kind != 'w' && kind != 'r' && kind != 'x') continue;
      const std::string pick = take(1);
      if (clients_.empty()) continue;
      Client& client = clients_[pick.empty() ? 0 : static_cast<unsigned char>(pick[0]) %
                                                       clients_.size()];
      if (kind == 'w') {
        std::string field = take(4);
        field.resize(4, '\0');
        uint32_t size;
        std::memcpy(&size, field.data(), 4);
        size = std::min(size, kLargestMessage);
        std::string message = take(size);
        message.resize(size, '\0');
        if (!Write(client, message, why)) return false;
      } else if (kind == 'r') {
        if (!Read(client, why)) return false;
      } else {
        CloseHandle(client.pipe);
        clients_.erase(clients_.begin() + (&client - clients_.data()));
        ++left_;
      }
    }
    return Settle(why);
  }

 private:
  bool Write(Client& client, std::string message, std::string& why) {
    if (!client.wrote) client.first_message = message;
    client.wrote = true;
    client.wrote_since_read = true;
    DWORD done = 0;
    if (Transfer(client.pipe, true, message.empty() ? nullptr : &message[0],
                 static_cast<DWORD>(message.size()), &done) == Io::kStuck) {
      why = "a message of " + std::to_string(message.size()) + " bytes was not taken within " +
            std::to_string(kStepBoundMs) + " ms";
      return false;
    }
    return true;
  }

  // A reply comes only to a whole request first on its connection, once,
  // and names a whole dump in the dump folder or none.
  bool Read(Client& client, std::string& why) {
    if (!client.wrote_since_read) return true;
    client.wrote_since_read = false;
    if (client.replied) {
      // Nothing more comes; waiting for it would wait out the server's
      // bound of the connection. Whatever is there already is a second reply.
      DWORD available = 0;
      if (PeekNamedPipe(client.pipe, nullptr, 0, nullptr, &available, nullptr) &&
          available != 0) {
        why = "a second reply on one connection";
        return false;
      }
      return true;
    }
    char buffer[sizeof(QVCrashDumpReply) + 64];
    DWORD done = 0;
    const Io io = Transfer(client.pipe, false, buffer, sizeof(buffer), &done);
    if (io == Io::kStuck) {
      why = "no reply nor hang-up within " + std::to_string(kStepBoundMs) + " ms";
      return false;
    }
    if (io != Io::kDone) return true;
    if (!IsValidRequest(client.first_message)) {
      why = "a reply to a connection that began with no whole request";
      return false;
    }
    client.replied = true;
    QVCrashDumpReply reply;
    if (done != sizeof(reply)) {
      why = "a reply of " + std::to_string(done) + " bytes";
      return false;
    }
    std::memcpy(&reply, buffer, sizeof(reply));
    if (reply.magic != kQVCrashPipeMagic || reply.version != kQVCrashPipeVersion ||
        reply.path_length >= kQVCrashDumpPathMax || reply.dump_path[reply.path_length] != 0 ||
        (reply.result == 0) != (reply.path_length != 0)) {
      why = "a malformed reply";
      return false;
    }
    ++replies_;
    if (reply.result != 0) return true;
    const std::wstring path(reply.dump_path, reply.dump_path + reply.path_length);
    const std::string bytes = qvtest::ReadFileBytes(path);
    if (path.compare(0, folder_.size(), folder_) != 0 || bytes.compare(0, 4, "MDMP") != 0) {
      why = "a reply named a file that is not a dump in the dump folder";
      return false;
    }
    return true;
  }

  // Waits for the server to take up every client still open (or hang up
  // on it), then hangs up on all and waits for every connection to end.
  //
  // A client that hung up itself may never be seen: when it came and went
  // before the server's listener turned to its instance (as the first one
  // after Start can, or one between two instances), the listener finds the
  // instance closed and listens again, with nobody to take up. So each such
  // client counts as accounted for; what the server does afterwards is
  // checked by the well-behaved client that follows the sequence.
  bool Settle(std::string& why) {
    const bool seen = qvtest::WaitUntil(
        [&] {
          size_t hung_up = 0;
          for (const Client& client : clients_) {
            DWORD available = 0;
            if (!PeekNamedPipe(client.pipe, nullptr, 0, nullptr, &available, nullptr)) ++hung_up;
          }
          return recorder_.Connects() - connects_before_ + hung_up + left_ >= opened_;
        },
        kStepBoundMs);
    HangUpAll();
    if (!seen) {
      why = "the server neither took up nor refused a connection";
      return false;
    }
    if (!qvtest::WaitUntil([&] { return recorder_.AllEnded(); }, kStepBoundMs)) {
      why = "a connection did not end after its client hung up";
      return false;
    }
    return true;
  }

  void HangUpAll() {
    for (Client& client : clients_) CloseHandle(client.pipe);
    clients_.clear();
  }

  const std::wstring pipe_;
  const std::wstring folder_;
  Recorder& recorder_;
  std::vector<Client> clients_;
  const size_t connects_before_;  // the server's count when the sequence began
  size_t opened_ = 0;
  size_t left_ = 0;  // clients that hung up themselves
  size_t replies_ = 0;
};

// A step writing a request on client `client`: whole, or its first `size`
// bytes followed by zeros.
std::string Request(char client, uint32_t thread_id = 0, uint64_t pointer = 0,
                    uint32_t size = sizeof(QVCrashDumpRequest)) {
  QVCrashDumpRequest request = {kQVCrashPipeMagic, kQVCrashPipeVersion, thread_id, 0, pointer};
  std::string bytes(reinterpret_cast<const char*>(&request), sizeof(request));
  bytes.resize(size, '\0');
  std::string out = "w";
  out += client;
  out.append(reinterpret_cast<const char*>(&size), 4);
  return out + bytes;
}

// The .dmp files in `folder`.
std::vector<std::wstring> FilesIn(const std::wstring& folder) {
  std::vector<std::wstring> names;
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW((folder + L"*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return names;
  do {
    const std::wstring name = found.cFileName;
    if (name != L"." && name != L"..") names.push_back(folder + name);
  } while (FindNextFileW(search, &found));
  FindClose(search);
  return names;
}

QV_STARTS_THREADS("CrashGenerationServerSearchTest.*",
                  "the crash server answers its clients on threads of its own");
// Whatever local clients do on the pipe: every step ends in time; only a
// whole request gets a reply, which names a whole dump in the dump folder;
// no more clients are served at once than the server allows; every
// connection ends once its client hangs up; nothing appears in the dump
// folder but reported dumps; and a well-behaved client is served after.
TEST(CrashGenerationServerSearchTest, ClientSequencesNeverBreakTheServer) {
  qvtest::ScopedTempDir dumps;
  const std::wstring folder = dumps.Path() + L"\\";
  const std::wstring pipe =
      L"\\\\.\\pipe\\QVCrashServerSearch-" + std::to_wstring(GetCurrentProcessId());
  Recorder recorder;
  CrashGenerationServer server(pipe, nullptr, &Recorder::OnConnect, &recorder, &Recorder::OnDump,
                               &recorder, &Recorder::OnExit, &recorder, false, folder);
  ASSERT_TRUE(server.Start());

  const std::string read0("r\0", 2);
  std::string short_request("cw\0", 3);
  const uint32_t eight = 8;
  short_request.append(reinterpret_cast<const char*>(&eight), 4);
  short_request += std::string(8, '\x51') + read0;
  const std::vector<std::string> seeds = {
      "c" + Request(0) + read0 + std::string("x\0", 2),
      // A request naming a thread and an exception address.
      "c" + Request(0, 0x40, 0x12345678) + read0,
      // Every slot taken by clients that say nothing, then two more.
      std::string(kMostOpen - 2, 'c') + Request(0) + read0 + Request(17) + "r\x11",
      // A cut message, then a request and more messages after its reply.
      short_request + "c" + Request(1) + "r\x01" + Request(1) + Request(1) + "r\x01",
      // A request cut after its version, and one with bytes after its end.
      "cc" + Request(0, 0, 0, 8) + read0 + Request(1, 0, 0, 32) + "r\x01",
      // Two clients asking at once, one hanging up before its reply.
      "cc" + Request(0) + Request(1) + "x\x01" + read0,
      // A client that writes a byte and hangs up at once, gone before the
      // listener may have turned to it.
      std::string("cw\0\x01\0\0\0@x\0", 10),
  };

  qvtest::InputSearch search("crash pipe client sequences", 60,
                             "crash-pipe-client-sequences", 38261271);
  search.SetTimeBound(90000);
  search.Run(seeds, [&](const std::string& steps, std::string& why) {
    recorder.Reset();
    {
      Sequence sequence(pipe, folder, recorder);
      if (!sequence.Play(steps, why)) return false;
    }
    // A well-behaved client is still served. Like the programs' client it
    // asks again after a short pause when the server hangs up without an
    // answer: the threads of the sequence's connections may still hold
    // their slots for a moment after they reported their end.
    bool served = false;
    const ULONGLONG deadline = GetTickCount64() + kStepBoundMs;
    while (!served && GetTickCount64() < deadline) {
      Sequence after(pipe, folder, recorder);
      if (!after.Play("c" + Request(0) + read0, why)) {
        why = "a well-behaved client after the sequence: " + why;
        return false;
      }
      served = after.replies() == 1;
      if (!served) Sleep(50);
    }
    if (!served) {
      why = "a well-behaved client after the sequence got no reply";
      return false;
    }
    std::lock_guard<std::mutex> lock(recorder.mutex);
    if (recorder.most_live > CrashGenerationServer::kMaxClients) {
      why = std::to_string(recorder.most_live) + " clients were served at once";
      return false;
    }
    std::vector<std::wstring> found = FilesIn(folder);
    std::vector<std::wstring> reported = recorder.dumps;
    std::sort(found.begin(), found.end());
    std::sort(reported.begin(), reported.end());
    if (found != reported) {
      why = "the dump folder holds " + std::to_string(found.size()) + " files for " +
            std::to_string(reported.size()) + " reported dumps";
      return false;
    }
    for (const std::wstring& path : found) DeleteFileW(path.c_str());
    return true;
  });
  server.Stop();
}

}  // namespace
}  // namespace ZnLib
