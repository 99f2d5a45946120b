#ifndef COMMON_FOUNDATION_ZN_INTERNET_FILE_H_
#define COMMON_FOUNDATION_ZN_INTERNET_FILE_H_

#include <windows.h>

#include "common/foundation/zn_export.h"
#include "common/foundation/zn_internet_handle.h"

namespace ZnLib {

class ZNInternetInfo;

// One WinINet request: a URL opened on a caller's session, or a POST of a
// text body that opens its own session and connection. Typed header queries
// and a read that keeps a ZNInternetInfo current. A request that failed to
// open makes every query false and every read 0xFFFFFFFF. Handles close
// request first, then connection, then session.
class ZN_API ZNInternetFile {
 public:
  // InternetOpenUrlW(session, url, headers, headersLength, flags, 0). The
  // session stays the caller's.
  ZNInternetFile(void* session, const wchar_t* url, const wchar_t* headers,
                 unsigned long headersLength, unsigned long flags);
  // POST of the first `bodyLength` characters of `body`, sent as ANSI text,
  // to server:port over HTTP/1.0, with connect, send and receive time-outs of
  // `timeoutMs`. A body length of 0 sends nothing (the status query then
  // fails). The send's own result is left to the status query.
  ZNInternetFile(const wchar_t* server, const wchar_t* object, const wchar_t* body,
                 unsigned long bodyLength, unsigned long timeoutMs, unsigned short port = 80);
  ~ZNInternetFile();

  ZNInternetFile(const ZNInternetFile&) = delete;
  ZNInternetFile& operator=(const ZNInternetFile&) = delete;

  bool IsOpen() const { return request_ != nullptr; }
  void* GetRequest() const { return request_; }

  // HttpQueryInfoW with HTTP_QUERY_FLAG_NUMBER.
  bool QueryInfo(unsigned long level, unsigned long& value, unsigned long* index = nullptr);
  // HttpQueryInfoW with HTTP_QUERY_FLAG_SYSTEMTIME.
  bool QueryInfo(unsigned long level, SYSTEMTIME& value, unsigned long* index = nullptr);
  // The header's text (at most 19 characters), its leading decimal digits.
  bool QueryInfo(unsigned long level, unsigned long long& value, unsigned long* index = nullptr);
  // HttpQueryInfoW as it is: `length` in bytes.
  bool QueryInfo(unsigned long level, void* buffer, unsigned long* length,
                 unsigned long* index = nullptr);

  // One InternetReadFile: the bytes read, 0 at the end of the data,
  // 0xFFFFFFFF on failure. Adds to the info's total read and updates its
  // times and speeds.
  unsigned long Read(void* buffer, unsigned long count, ZNInternetInfo& info);
  // InternetSetFilePointer with the distance as a signed 32-bit value;
  // 0xFFFFFFFF without a request.
  unsigned long SetFilePointer(unsigned long distance, unsigned long moveMethod);

 private:
  // Declared parent first so that the request closes first.
  ZNInternetHandle session_;
  ZNInternetHandle connection_;
  ZNInternetHandle request_;
};

}  // namespace ZnLib

#endif  // COMMON_FOUNDATION_ZN_INTERNET_FILE_H_
