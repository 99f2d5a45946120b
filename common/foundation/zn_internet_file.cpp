/*
 * Opens a WinINet request, either from a URL or as a POST, and then serves header queries and
 * reads on it. Both constructors leave their result in request_, and a null there is the one sign
 * of failure the later calls test. The typed queries all pass through the raw QueryInfo, while
 * Read keeps its progress in the caller's ZNInternetInfo, so one info object belongs to one
 * transfer.
 */
#include "common/foundation/zn_internet_file.h"

#include <wininet.h>

#include <cwchar>
#include <string>

#include "common/foundation/zn_internet_info.h"
#include "common/foundation/zn_string_convert.h"
#include "common/foundation/zn_string_utils.h"

namespace ZnLib {

ZNInternetFile::ZNInternetFile(void* session, const wchar_t* url, const wchar_t* headers,
                               unsigned long headersLength, unsigned long flags) {
  request_ = InternetOpenUrlW(session, url, headers, headersLength, flags, 0);
}

ZNInternetFile::ZNInternetFile(const wchar_t* server, const wchar_t* object, const wchar_t* body,
                               unsigned long bodyLength, unsigned long timeoutMs,
                               unsigned short port) {
  // Each step needs the handle before it. An early return leaves request_ null, and the members
  // close whatever was opened.
  session_ = InternetOpenW(nullptr, INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0);
  if (session_ == nullptr) return;
  connection_ = InternetConnectW(session_, server, port, nullptr, nullptr, INTERNET_SERVICE_HTTP,
                                 0, 0);
  if (connection_ == nullptr) return;
  // WinINet finds the end of this list by its null pointer.
  const wchar_t* acceptTypes[] = {L"*/*", nullptr};
  request_ = HttpOpenRequestW(connection_, L"POST", object, L"HTTP/1.0", nullptr, acceptTypes,
                              INTERNET_FLAG_RELOAD | INTERNET_FLAG_NO_CACHE_WRITE, 0);
  if (request_ == nullptr) return;
  // Set before sending, since the send is what connects and waits.
  DWORD timeout = timeoutMs;
  InternetSetOptionW(request_, INTERNET_OPTION_CONNECT_TIMEOUT, &timeout, sizeof(timeout));
  InternetSetOptionW(request_, INTERNET_OPTION_CONTROL_SEND_TIMEOUT, &timeout, sizeof(timeout));
  InternetSetOptionW(request_, INTERNET_OPTION_CONTROL_RECEIVE_TIMEOUT, &timeout,
                     sizeof(timeout));
  if (bodyLength == 0 || body == nullptr) return;
  // Never past the body's end, whatever length the caller claims.
  const size_t available = std::wcslen(body);
  // `body` must end in a NUL even when `bodyLength` is shorter. For a body of 9 characters, a
  // length of 3 sends 3 and a length of 100 sends 9.
  const std::string ansi = ZNStringConvert::ZNStringToZNStringA(
      std::wstring(body, bodyLength < available ? bodyLength : available));
  // The size is that of the converted text, which can differ from the character count.
  HttpSendRequestW(request_, nullptr, 0, const_cast<char*>(ansi.data()),
                   static_cast<DWORD>(ansi.size()));
}

ZNInternetFile::~ZNInternetFile() = default;

bool ZNInternetFile::QueryInfo(unsigned long level, unsigned long& value, unsigned long* index) {
  DWORD number = 0;
  DWORD size = sizeof(number);
  if (!QueryInfo(level | HTTP_QUERY_FLAG_NUMBER, &number, &size, index)) return false;
  value = number;
  return true;
}

bool ZNInternetFile::QueryInfo(unsigned long level, SYSTEMTIME& value, unsigned long* index) {
  DWORD size = sizeof(value);
  return QueryInfo(level | HTTP_QUERY_FLAG_SYSTEMTIME, &value, &size, index);
}

bool ZNInternetFile::QueryInfo(unsigned long level, unsigned long long& value,
                               unsigned long* index) {
  // Read as text because HTTP_QUERY_FLAG_NUMBER yields 32 bits, too few for a length such as
  // 5000000000.
  wchar_t text[20] = {};
  // One character short of the buffer, so the text always ends in a NUL.
  DWORD size = sizeof(text) - sizeof(wchar_t);
  if (!QueryInfo(level, text, &size, index)) return false;
  value = ZNStringUtils::ConvertStringToUInt64(text);
  return true;
}

bool ZNInternetFile::QueryInfo(unsigned long level, void* buffer, unsigned long* length,
                               unsigned long* index) {
  if (request_ == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  // Copied back on failure too, because WinINet reports the needed size this way when the buffer
  // is too small.
  DWORD size = *length;
  DWORD position = index ? *index : 0;
  const BOOL ok = HttpQueryInfoW(request_, level, buffer, &size, index ? &position : nullptr);
  *length = size;
  if (index) *index = position;
  return ok != FALSE;
}

unsigned long ZNInternetFile::Read(void* buffer, unsigned long count, ZNInternetInfo& info) {
  if (request_ == nullptr) return 0xFFFFFFFF;
  DWORD read = 0;
  if (!InternetReadFile(request_, buffer, count, &read)) return 0xFFFFFFFF;
  info.SetTotalRead(info.GetTotalRead() + read);
  // The tick count wraps after about 49.7 days; unsigned subtraction still gives the right
  // interval across the wrap.
  const unsigned now = GetTickCount();
  if (now != info.GetLastTime()) {
    const unsigned sinceCalc = now - info.GetLastCalcTime();
    if (sinceCalc > 1000) {
      // Bytes per millisecond since the last window, in whole numbers: 3000 new bytes in 1400 ms
      // give 2.
      info.SetSpeed((info.GetTotalRead() - info.GetIncrementRead()) / sinceCalc);
      info.SetLastCalcTime(now);
      info.SetIncrementRead(info.GetTotalRead());
    }
    info.SetLastTime(now);
    // No average in the starting tick, where the division would be by zero.
    const unsigned sinceStart = now - info.GetStartTime();
    if (sinceStart != 0) info.SetAverageSpeed(static_cast<double>(info.GetTotalRead()) / sinceStart);
  }
  return read;
}

unsigned long ZNInternetFile::SetFilePointer(unsigned long distance, unsigned long moveMethod) {
  if (request_ == nullptr) return 0xFFFFFFFF;
  // The cast allows moving backwards: 0xFFFFFFF6 becomes -10.
  return InternetSetFilePointer(request_, static_cast<LONG>(distance), nullptr, moveMethod, 0);
}

}  // namespace ZnLib
