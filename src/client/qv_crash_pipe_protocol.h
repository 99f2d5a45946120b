#ifndef SRC_CLIENT_QV_CRASH_PIPE_PROTOCOL_H_
#define SRC_CLIENT_QV_CRASH_PIPE_PROTOCOL_H_

// The crash-dump pipe between a crashing program and the guardian, which
// writes the crashed program's minidump from outside.
//
// One connection carries one exchange on a message-mode pipe: the client
// writes one QVCrashDumpRequest, the guardian writes one QVCrashDumpReply
// once the dump file is complete (or could not be written), then the client
// closes its end. The guardian dumps the process at the other end of the
// pipe, whatever the request says: a request names no process.
//
// Both layouts are fixed-width so that a client and a server built for
// different pointer sizes still agree on the bytes; a pointer travels as 64
// bits and is meant in the client's own address space.

#include <cstddef>
#include <cstdint>

namespace ZnLib {

// The programs serve and call the pipe of their session
// (src/client/qv_crash_pipe_name.h), whose name begins with this.
constexpr wchar_t kQVCrashPipeName[] = L"\\\\.\\pipe\\BreakpadCrashServices\\QVTeacherServer";

constexpr uint32_t kQVCrashPipeMagic = 0x50435651;  // "QVCP"
constexpr uint32_t kQVCrashPipeVersion = 1;
constexpr uint32_t kQVCrashDumpPathMax = 260;

struct QVCrashDumpRequest {
  uint32_t magic;
  uint32_t version;
  // The thread whose exception the dump records; 0 with no exception.
  uint32_t thread_id;
  uint32_t reserved;
  // EXCEPTION_POINTERS* in the client's address space, 0 for a dump of a
  // process that did not crash. The server reads it from the client's memory.
  uint64_t exception_pointers;
};
static_assert(sizeof(QVCrashDumpRequest) == 24, "request layout is fixed");
static_assert(offsetof(QVCrashDumpRequest, exception_pointers) == 16, "request layout is fixed");

struct QVCrashDumpReply {
  uint32_t magic;
  uint32_t version;
  // 0 when the dump was written, else the Win32 error that stopped it.
  uint32_t result;
  // Characters in dump_path, without the terminator.
  uint32_t path_length;
  // UTF-16, NUL-terminated: the dump file, in the server's temporary folder.
  uint16_t dump_path[kQVCrashDumpPathMax];
};
static_assert(sizeof(QVCrashDumpReply) == 16 + 2 * kQVCrashDumpPathMax, "reply layout is fixed");
static_assert(offsetof(QVCrashDumpReply, dump_path) == 16, "reply layout is fixed");

}  // namespace ZnLib

#endif  // SRC_CLIENT_QV_CRASH_PIPE_PROTOCOL_H_
