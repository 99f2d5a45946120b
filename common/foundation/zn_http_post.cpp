/*
 * Runs one HTTP POST over WinINet from opening the session to reading the reply. HttpPostMessage
 * opens session, connection and request in turn, sends the headers, and lets the message push its
 * body through a write callback. Only after the request is ended can ReadReply fetch status and
 * body into the same message. The cancel event is shared with other threads and polled between
 * steps, so a blocking WinINet call is not interrupted by it.
 */
#include "common/foundation/zn_http_post.h"

#include <windows.h>
#include <wininet.h>

#include <cstring>
#include <new>
#include <vector>

#include "common/foundation/zn_http_post_message.h"
#include "common/foundation/zn_internet_handle.h"

namespace ZnLib {

namespace {

const unsigned long kFileChunk = 1024 * 1024;
const unsigned kUnknownReplySize = 1024 * 1024;
const unsigned kReadPiece = 4096;

// Grows `buffer` so that it has room for `needed` data bytes and the zero
// byte after them, zero-filling the new room; never beyond `limit` + 1.
void EnsureRoom(ZNBuffer<unsigned char>& buffer, unsigned long long needed,
                unsigned long long limit) {
  const unsigned long long capacity = buffer.GetCapacity();
  if (needed + 1 <= capacity) return;
  // Doubling keeps reallocations rare. With a limit of 3 MiB, a capacity of 1048577 grows to
  // 2097154 and then, instead of 4194308, to 3145729, which is the limit plus the zero byte.
  unsigned long long grown = capacity * 2 > needed + 1 ? capacity * 2 : needed + 1;
  if (grown > limit + 1) grown = limit + 1;
  // SetCapacity takes a 32-bit count, so the value must fit before the cast.
  if (grown > 0xFFFFFFFFULL) grown = 0xFFFFFFFFULL;
  buffer.SetCapacity(static_cast<unsigned>(grown));
  std::memset(buffer.data() + capacity, 0, static_cast<size_t>(grown - capacity));
}

}  // namespace

ZNHttpPost::ZNHttpPost() { cancel_.Create(true, false); }

ZNHttpPost::~ZNHttpPost() = default;

void ZNHttpPost::CancelPost() { cancel_.Set(); }

bool ZNHttpPost::CheckCancel() const {
  void* event = cancel_;
  // A zero timeout polls without blocking. If the event does not exist, the post counts as not
  // cancelled.
  return event != nullptr && WaitForSingleObject(event, 0) == WAIT_OBJECT_0;
}

bool ZNHttpPost::HttpPostMessage(ZNHttpPostMessage& message, const std::wstring& agent,
                                 const std::wstring& server, const std::wstring& object,
                                 unsigned short port) {
  // A cancel left over from an earlier post would otherwise stop this one at its first check.
  cancel_.Reset();
  if (!message.IsContentLengthValid()) {
    SetLastError(ERROR_FILE_TOO_LARGE);
    return false;
  }
  // Declared parent first: the destructors close the request, then the
  // connection, then the session.
  ZNInternetHandle session;
  ZNInternetHandle connection;
  ZNInternetHandle request;
  session = InternetOpenW(agent.c_str(), INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0);
  if (session == nullptr) return false;
  connection = InternetConnectW(session, server.c_str(), port, nullptr, nullptr,
                                INTERNET_SERVICE_HTTP, 0, 0);
  if (connection == nullptr || CheckCancel()) return false;
  request = HttpOpenRequestW(connection, L"POST", object.c_str(), nullptr, nullptr, nullptr,
                             INTERNET_FLAG_NO_CACHE_WRITE, 0);
  if (request == nullptr) return false;

  // Kept in a local because `buffers` only points at its text, which must stay alive until the
  // headers are sent.
  const std::wstring header = message.GetHttpAppendHeader();
  INTERNET_BUFFERSW buffers = {};
  buffers.dwStructSize = sizeof(buffers);
  buffers.lpcszHeader = header.c_str();
  buffers.dwHeadersLength = static_cast<DWORD>(header.size());
  // Announces the size of the whole body up front, while the bytes follow later through
  // InternetWriteFile.
  buffers.dwBufferTotal = message.GetContentLength();
  if (CheckCancel() || !HttpSendRequestExW(request, &buffers, nullptr, 0, 0)) return false;

  std::vector<unsigned char> chunk;
  try {
    chunk.resize(kFileChunk);
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return false;
  }
  // A write that takes fewer bytes than given counts as failed, because the body would no longer
  // match the announced length.
  auto write = [this, &request](const void* data, unsigned long size) {
    if (CheckCancel()) return false;
    DWORD written = 0;
    return InternetWriteFile(request, data, size, &written) != FALSE && written == size;
  };
  if (!message.WriteBody(write, chunk.data(), kFileChunk)) return false;

  if (CheckCancel()) return false;
  // Completes the request; WinINet has the reply's status and headers to query only after this.
  const bool ended = HttpEndRequestW(request, nullptr, 0, 0) != FALSE;
  if (!message.NeedReponse()) return ended;
  return ended && ReadReply(request, message);
}

bool ZNHttpPost::ReadReply(void* request, ZNHttpPostMessage& message) {
  DWORD status = 0;
  DWORD size = sizeof(status);
  if (!HttpQueryInfoW(request, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &status, &size,
                      nullptr)) {
    return false;
  }
  // Stored before the body is read, so the message keeps the status even if reading fails later.
  message.SetStatusCode(status);

  DWORD length = 0;
  size = sizeof(length);
  unsigned long long expected = 0;
  if (HttpQueryInfoW(request, HTTP_QUERY_CONTENT_LENGTH | HTTP_QUERY_FLAG_NUMBER, &length, &size,
                     nullptr)) {
    expected = length;
  } else if (GetLastError() == ERROR_HTTP_HEADER_NOT_FOUND) {
    // No Content-Length is not an error: the loop then reads until the server ends the reply or 1
    // MiB is reached.
    expected = kUnknownReplySize;
  } else {
    return false;
  }

  // The buffer follows the data that actually comes: a Content-Length is the
  // server's claim and must not size an allocation by itself.
  ZNBuffer<unsigned char>& response = message.GetReponse();
  try {
    response.SetCapacity(0);
    // Reserves at most 1 MiB at first, whatever was announced. An expected 0 still gets one byte,
    // for the terminating zero.
    EnsureRoom(response, expected < kUnknownReplySize ? expected : kUnknownReplySize, expected);
    unsigned long long total = 0;
    while (total < expected) {
      unsigned long long want = expected - total;
      // For 5000 expected bytes the requests are 4096 and then 904 if the first is filled; a
      // partial read just makes the next request start earlier.
      if (want > kReadPiece) want = kReadPiece;
      EnsureRoom(response, total + want, expected);
      DWORD got = 0;
      if (!InternetReadFile(request, response.data() + total, static_cast<DWORD>(want), &got)) {
        return false;
      }
      // A successful read of 0 bytes is the end of the reply. A body shorter than announced is
      // therefore accepted with the length that arrived.
      if (got == 0) break;
      total += got;
    }
    // Sets the length to the bytes received, not to the capacity, which may be larger.
    response.SetDataLength(static_cast<unsigned>(total));
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return false;
  }
  return true;
}

}  // namespace ZnLib
