// A seeded search of the HTTP layer's costs under machines that hold what
// they may: many connections from one address and from several (a machine
// can take more than one), each with a head of the shapes that cost most
// per counted byte or a body trickled in small pieces, held, trickled and
// closed at random steps. Its invariants are read from outside the server:
// what the process asks of memory (testing/resource_meter.h), whether a
// classmate's real request gets its real reply, and what each held
// connection is answered, against a model of the rules the server states.

#include "src/classroom/http_server.h"
#include "src/classroom/http_server_crowd_test_util.h"

#include <winsock2.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <event2/buffer.h>
#include <event2/http.h>
#include <gtest/gtest.h>

#include "testing/loopback_http.h"
#include "testing/process_memory.h"
#include "testing/resource_meter.h"
#include "testing/search_seed.h"
#include "testing/starts_threads.h"
#include "testing/wait_until.h"

namespace ZnLib {
namespace {

// The crowd server with a body time: a few steps reach every one of its
// limits.
using crowd_test::ClassmateAnswered;
using HeldPlacesServer = crowd_test::CrowdServer;

// The most the process may hold at once while every place is held, as the
// heap lays its blocks out: each place 32 KiB (a head within its bound as
// the HTTP layer keeps it, the server's copy, the blocks a read fills), the
// bodies of all machines in blocks of up to twice their bytes, and 512 KiB
// of slack (the classmate, the sockets' own). A head counted by its bytes
// alone would let each place hold about 1 MiB of header records.
constexpr uint64_t kHeldBound =
    HeldPlacesServer::kTotal * (32u << 10) + 2 * HeldPlacesServer::kBodies + (512u << 10);
// What may stay held once every connection has gone: the server's table of
// connections and the event loop's sets of sockets keep their room.
constexpr int64_t kKeptBound = 512 << 10;

// What a head costs by the rule the server states: each ended line its
// bytes with its end and HttpServer::kHeadLineCost, the line still open its
// bytes. Worked out here from the text alone.
uint64_t HeadCost(const std::string& text) {
  uint64_t cost = 0;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\n') continue;
    cost += i - start + 1 + HttpServer::kHeadLineCost;
    start = i + 1;
  }
  return cost + (text.size() - start);
}

// One connection of a holding machine, and what the model expects of it.
struct Held {
  enum Kind { kHeadWithin, kHeadBeyond, kBody };
  SOCKET s = INVALID_SOCKET;
  std::string address;
  std::string what;     // its shape, for a failure's message
  Kind kind = kHeadWithin;
  bool chunked = false;  // a body in chunks of one byte
  size_t rest = 0;      // of a body, bytes still to be trickled
  std::string reply;    // what the server sent it
  bool ended = false;   // the server ended it
  DWORD head_ms = 0;    // how long sending its head (and what came with it) took
};

// Reads what the server sent `h`, without waiting; true once it ended it.
bool Ended(Held& h) {
  while (!h.ended) {
    char buffer[1024];
    const int got = recv(h.s, buffer, sizeof(buffer), 0);
    if (got > 0) {
      h.reply.append(buffer, static_cast<size_t>(got));
    } else if (got == 0 || WSAGetLastError() != WSAEWOULDBLOCK) {
      h.ended = true;
    } else {
      break;
    }
  }
  return h.ended;
}

// Sends `text` on a non-blocking socket, in pieces of `piece` bytes (1: a
// byte at a time), each send as the socket takes it; what the server does
// not read stays unsent.
void Send(SOCKET s, const char* text, size_t size, size_t piece) {
  for (size_t at = 0; at < size;) {
    const int n = send(s, text + at, static_cast<int>(std::min(piece, size - at)), 0);
    if (n <= 0) return;
    at += static_cast<size_t>(n);
  }
}

// A head of one of the shapes that cost most per counted byte, not ended:
// lines of a lone colon (CR LF or LF), of "a:", a value continued, long
// lines, one line without end, a first line without end; as many lines as
// the server's bound lets through, one or two fewer or more, as many as the
// HTTP layer's own count (a line's bytes without their end) would let
// through, or a few.
std::string CostlyHead(std::mt19937& random, std::string* what) {
  auto pick = [&](size_t n) { return static_cast<size_t>(random() % n); };
  const size_t kMax = HttpServer::kDefaultMaxHeadSize;
  std::string first = "GET /up HTTP/1.1\r\n";
  std::string line;
  size_t layer_counts = 1;  // what libevent counts of `line`
  switch (pick(7)) {
    case 0: line = ":\r\n"; *what = "colons CR LF"; break;
    case 1: line = ":\n"; *what = "colons LF"; break;
    case 2: line = "a:\n"; layer_counts = 2; *what = "a: lines"; break;
    case 3:
      first += "X-A: b\r\n";
      line = " c\r\n";
      layer_counts = 2;
      *what = "continued";
      break;
    case 4:
      line = "X-Long: " + std::string(1000, 'v') + "\r\n";
      layer_counts = 1008;
      *what = "long lines";
      break;
    case 5: {
      // One line without end: its bytes alone count.
      const size_t within = kMax - HeadCost(first) - 8;
      const size_t sizes[] = {within, within - 1, within + 1, within + 2, 1 + pick(within)};
      const size_t n = sizes[pick(5)];
      *what = "a line without end of " + std::to_string(n) + " bytes";
      return first + "X-Long: " + std::string(n, 'v');
    }
    default: {
      const size_t within = kMax - 10;
      const size_t sizes[] = {within, within + 1, 1 + pick(within)};
      const size_t n = sizes[pick(3)];
      *what = "a first line without end of " + std::to_string(10 + n) + " bytes";
      return "GET /up?q=" + std::string(n, 'q');
    }
  }
  const uint64_t per_line = line.size() + HttpServer::kHeadLineCost;
  const size_t within = static_cast<size_t>((kMax - HeadCost(first)) / per_line);
  const size_t counts[] = {within, within - 1, within + 1, within + 2,
                           (kMax - first.size()) / layer_counts, 1 + pick(within)};
  const size_t lines = counts[pick(6)];
  *what += ", " + std::to_string(lines) + " lines";
  std::string text = first;
  for (size_t i = 0; i < lines; ++i) text += line;
  return text;
}

QV_STARTS_THREADS("HttpServerHeldPlaces.MachinesHoldingEveryPlaceTheyMayKeepTheClassServedAndLittleMemory",
                  "the server's loop runs on a thread of its own");
// Runs of steps from machines of one to seven addresses (127.0.0.2 ...
// 127.0.0.8): each step opens as many connections as an address may, and
// a few more, each sending a costly head (CostlyHead) in one write, in
// small pieces or a byte at a time, or the head of a body (declared, or
// chunked in one-byte chunks) and a part of it; or trickles a few more
// bytes of the bodies held; or closes held connections mid-head or
// mid-body. After every step a classmate from 127.0.0.9 is answered, a head
// beyond the bound has been refused 400 (or its place given to another
// address, or refused as it came), no head within it has been refused 400,
// and the process has held no more than kHeldBound at once. At the end of a
// run every held head and body is ended by the server within its time, and
// once all are closed no more than kKeptBound stays held.
// QV_HTTP_CROWD_SEED replays a run, QV_HTTP_CROWD_STEPS makes it longer.
TEST(HttpServerHeldPlaces, MachinesHoldingEveryPlaceTheyMayKeepTheClassServedAndLittleMemory) {
  WSADATA data;
  ASSERT_EQ(0, WSAStartup(MAKEWORD(2, 2), &data));
  std::shared_ptr<void> cleanup(nullptr, [](void*) { WSACleanup(); });
  const char* more = std::getenv("QV_HTTP_CROWD_STEPS");
  const int steps = more ? std::atoi(more) : 8;
  qvtest::SearchSeeds seeds("http-server-held-places", "QV_HTTP_CROWD_SEED", 80217001, 1,
                            "runs of " + std::to_string(steps) + " steps");
  qvtest::ResourceMeter meter;
  if (!meter.Active()) GTEST_SKIP() << qvtest::kNoOwnModuleList;
  {
    // The machine's several addresses are loopback ones a socket binds to.
    SOCKET probe = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in local = {};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = inet_addr("127.0.0.8");
    const int bound = bind(probe, reinterpret_cast<sockaddr*>(&local), sizeof(local));
    closesocket(probe);
    if (bound != 0) GTEST_SKIP() << "a socket cannot bind to 127.0.0.8 here: one machine has one address";
  }
  const auto mib = [](double bytes) { return bytes / (1u << 20); };
  for (const uint64_t run_seed : seeds) {
    SCOPED_TRACE("seed " + std::to_string(run_seed));
    std::mt19937 random(static_cast<unsigned>(run_seed));
    auto pick = [&](size_t n) { return static_cast<size_t>(random() % n); };
    HeldPlacesServer server(/*body_timeout=*/true);
    const uint16_t port = qvtest::FreeLoopbackPort();
    std::shared_ptr<std::thread> loop(new std::thread([&server, port] { server.Start(port, 0, ""); }),
                                      [&server](std::thread* t) {
                                        server.ExitLoop();
                                        t->join();
                                        delete t;
                                      });
    ASSERT_TRUE(qvtest::WaitUntil([&] { return server.base() != nullptr; }));
    ASSERT_TRUE(qvtest::WaitUntil([&] { return ClassmateAnswered(port); }));
    std::vector<Held> held;
    std::shared_ptr<void> close_all(nullptr, [&](void*) {
      for (Held& h : held) closesocket(h.s);
    });
    // One address, or three to seven: three fill every place.
    const size_t addresses = pick(4) == 0 ? 1 : 3 + pick(5);
    const uint64_t private_before = qvtest::HeldPrivateBytes();
    uint64_t private_most = private_before;
    size_t most_open = 0;
    // The bodies' bytes are sent from here: the meter sees the whole
    // process, and what the machine sends is not what the server holds.
    const std::string filler(HeldPlacesServer::kBodyPerAddress + (64u << 10), 'd');
    std::string chunks;
    for (size_t c = 0; c < 4000; ++c) chunks += "1\r\nx\r\n";
    held.reserve(2048);
    meter.Reset();
    std::string shapes;
    for (int step = 0; step < steps; ++step) {
      shapes.clear();
      SCOPED_TRACE("step " + std::to_string(step));
      const size_t refused_before = server.RefusedConnections() + server.EvictedConnections();
      std::vector<size_t> fresh;
      const size_t op = pick(10);
      if (op < 6) {
       const size_t first = pick(addresses);
       const size_t taking = 1 + pick(addresses);
       for (size_t a = 0; a < taking; ++a) {
        const std::string from = "127.0.0." + std::to_string(2 + (first + a) % addresses);
        const size_t count = HeldPlacesServer::kPerAddress + pick(3);
        for (size_t i = 0; i < count; ++i) {
          Held h;
          h.address = from;
          std::string text;
          if (pick(4) == 0) {
            h.kind = Held::kBody;
            const uint64_t lengths[] = {1000, 64u << 10, 200u << 10, 300u << 10};
            // Never whole: a byte short of its length, or no last chunk.
            if (pick(2) == 0) {
              const uint64_t length = lengths[pick(4)];
              h.rest = static_cast<size_t>(length) - 1;
              text = "POST /up HTTP/1.1\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
              h.what = "declared body of " + std::to_string(length);
            } else {
              h.chunked = true;
              h.rest = 4000;
              text = "POST /up HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
              h.what = "chunked body of 1-byte chunks";
            }
          } else {
            text = CostlyHead(random, &h.what);
            h.kind = HeadCost(text) > HttpServer::kDefaultMaxHeadSize ? Held::kHeadBeyond
                                                                       : Held::kHeadWithin;
          }
          h.s = crowd_test::ConnectNonBlocking(from, port);
          if (h.s == INVALID_SOCKET) continue;
          // A byte at a time on a few only: each byte is a turn of the loop.
          const size_t pieces[] = {text.size(), text.size(), 1 + pick(64), 1};
          const size_t piece = pieces[pick(i == 0 ? 4 : 3)];
          const DWORD sending = GetTickCount();
          Send(h.s, text.data(), text.size(), piece);
          h.head_ms = GetTickCount() - sending;
          if (h.kind == Held::kBody) {
            // A part of the body with its head.
            const size_t now = pick(h.rest);
            if (h.chunked) {
              Send(h.s, chunks.data(), now * 6, piece);
            } else {
              Send(h.s, filler.data(), now, piece);
            }
            h.rest -= now;
          }
          h.what += piece == 1 ? ", a byte at a time" : piece < text.size() ? ", in pieces" : "";
          shapes += h.what + " | ";
          if (pick(8) == 0) {
            // Gone mid-head or mid-body.
            closesocket(h.s);
            continue;
          }
          fresh.push_back(held.size());
          held.push_back(h);
        }
       }
      } else if (op < 8) {
        for (Held& h : held) {
          if (h.kind != Held::kBody || h.ended || h.rest == 0) continue;
          const size_t n = std::min(h.rest, 1 + pick(64));
          if (h.chunked) {
            Send(h.s, chunks.data(), n * 6, 1 + pick(n * 6));
          } else {
            Send(h.s, filler.data(), n, 1 + pick(n));
          }
          h.rest -= n;
        }
      } else {
        for (size_t i = 0; i < held.size();) {
          if (pick(3) == 0) {
            closesocket(held[i].s);
            held.erase(held.begin() + static_cast<std::ptrdiff_t>(i));
          } else {
            ++i;
          }
        }
      }
      most_open = std::max(most_open, held.size());
      // Every head beyond the bound sent this step is ended; those within
      // it are not refused for their cost.
      bool all_ended = qvtest::WaitUntil([&] {
        for (size_t i : fresh) {
          if (held[i].kind == Held::kHeadBeyond && !Ended(held[i])) return false;
        }
        return true;
      }, 10000);
      size_t unanswered = 0;
      for (size_t i : fresh) {
        Held& h = held[i];
        Ended(h);
        if (h.kind == Held::kHeadBeyond) {
          EXPECT_TRUE(h.ended) << h.what << " from " << h.address << " is kept";
          if (h.ended && h.reply.empty()) ++unanswered;
          // Sent a byte at a time on a loaded machine, a head may take
          // longer than its time before it passes the bound: its 408 then
          // ends it as soundly. One sent within half its time has passed
          // the bound well before its time runs out, and is refused for it.
          const bool slow = h.head_ms * 2 >= HeldPlacesServer::kHeadSeconds * 1000u;
          if (!h.reply.empty() && !(slow && h.reply.find("HTTP/1.1 408 ") == 0)) {
            EXPECT_EQ(0u, h.reply.find("HTTP/1.1 400 ")) << h.what << " (sent in " << h.head_ms << " ms): " << h.reply;
          }
        } else if (h.kind == Held::kHeadWithin) {
          EXPECT_EQ(std::string::npos, h.reply.find(" 400 ")) << h.what << " within the bound is refused";
        }
      }
      // A head beyond the bound ended without a word has given its place
      // to another address, or was refused as it came.
      EXPECT_LE(unanswered, server.RefusedConnections() + server.EvictedConnections() - refused_before)
          << "heads beyond the bound ended without their 400";
      EXPECT_TRUE(all_ended);
      EXPECT_TRUE(ClassmateAnswered(port)) << "a classmate is not answered while " << held.size()
                                           << " connections from " << addresses << " addresses are held";
      private_most = std::max(private_most, qvtest::HeldPrivateBytes());
      EXPECT_LT(meter.PeakLaidOut(), kHeldBound) << "held at once with " << held.size()
                                                 << " connections: " << shapes;
      if (::testing::Test::HasFailure()) break;
    }
    // Every head and body held is ended within its time (a body's time
    // here is at most 1 s and 1 s for its 256 KiB; the server looks once a
    // second), whatever its bytes.
    const uint64_t most_ms = (HeldPlacesServer::kHeadSeconds + HeldPlacesServer::kBodySeconds + 4) * 1000u;
    const DWORD start = GetTickCount();
    const bool all_ended = qvtest::WaitUntil([&] {
      for (Held& h : held) {
        if (!Ended(h)) return false;
      }
      return true;
    }, 20000);
    const DWORD took = GetTickCount() - start;
    for (Held& h : held) {
      if (!h.ended) {
        ADD_FAILURE() << h.what << " from " << h.address << " is still held";
        break;
      }
      if (h.kind == Held::kBody) {
        EXPECT_EQ(std::string::npos, h.reply.find(" 200 ")) << h.what << " taken before it came whole";
      }
    }
    EXPECT_TRUE(all_ended);
    EXPECT_LE(took, most_ms + 10000) << "held connections ended only after " << took << " ms";
    const uint64_t peak = meter.PeakLaidOut();
    for (Held& h : held) closesocket(h.s);
    held.clear();
    int64_t kept = 0;
    qvtest::WaitUntil([&] { return (kept = meter.HeldSinceReset()) <= kKeptBound; }, 20000);
    std::printf("seed %llu: %zu addresses, %zu connections opened and held by the machine at most, %zu refused, %zu gave their "
                "place, %zu heads refused, %zu bodies refused: %.2f MiB laid out at once (bound %.2f), "
                "%.2f MiB kept after; private memory %.1f MiB before, %.1f MiB at most\n",
                static_cast<unsigned long long>(run_seed), addresses, most_open,
                server.RefusedConnections(), server.EvictedConnections(), server.RefusedHeads(),
                server.RefusedBodies(), mib(static_cast<double>(peak)), mib(static_cast<double>(kHeldBound)),
                mib(static_cast<double>(kept)), mib(static_cast<double>(private_before)),
                mib(static_cast<double>(private_most)));
    EXPECT_LE(kept, kKeptBound) << "kept after every connection closed";
    if (::testing::Test::HasFailure()) break;
  }
}

}  // namespace
}  // namespace ZnLib
