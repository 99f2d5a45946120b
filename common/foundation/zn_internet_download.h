#ifndef COMMON_FOUNDATION_ZN_INTERNET_DOWNLOAD_H_
#define COMMON_FOUNDATION_ZN_INTERNET_DOWNLOAD_H_

#include <string>
#include <vector>

#include "common/foundation/zn_buffer.h"
#include "common/foundation/zn_export.h"

namespace ZnLib {

class ZNDownloadXml;
class ZNFile;
class ZNInternetFile;
class ZNInternetInfo;
class ZNInternetSession;

// Static WinINet transfers: a URL into a memory buffer, a POST of a text body
// into a buffer, a URL into a file (or into a folder under a name the server
// or the URL gives), a test whether a URL opens, and the download lists.
//
// What every transfer guarantees:
// - Only status 200 is accepted (DownloadToFileEx follows 302 itself, at
//   most 10 times). A Content-Length of 0 is a failure.
// - A transfer succeeds only with all of its data: with a Content-Length,
//   exactly that many bytes; without one, only once the server ended the
//   data (a read of 0 bytes). A failed read, a cancel, a time-out or data
//   beyond the size assumed for an unannounced length (10 MiB for buffers,
//   50 MiB or the caller's length for files) are failures.
// - A Content-Length is the server's claim: buffers grow with the data that
//   actually arrives up to it, never allocating it whole up front.
// - Four reads of 0 bytes (10 ms apart) while announced data is still
//   missing end a transfer.
// - A failed file download leaves what it wrote on disk.
//
// A cancel event is the caller's Win32 event; a transfer stops before its
// next read once the event is set. Sessions the transfers open themselves
// use a 2 s connect time-out and 3 connect retries. No shared state: any
// number of transfers may run at once.
class ZN_API ZNInternetDownload {
 public:
  ZNInternetDownload() = delete;

  // GET into `buffer` (capacity at least the data plus a zero byte after
  // it); `length` receives the byte count. `timeoutMs` 0 means none.
  static bool DownloadToBuffer(const std::wstring& url, ZNBuffer<unsigned char>& buffer,
                               unsigned& length, unsigned long openFlags, void* cancelEvent,
                               unsigned long timeoutMs);
  // The same on the caller's session.
  static bool DownloadToBufferSameSession(const ZNInternetSession& session, const std::wstring& url,
                                          ZNBuffer<unsigned char>& buffer, unsigned& length,
                                          unsigned long openFlags, void* cancelEvent,
                                          unsigned long timeoutMs);
  // POST of `body` (as ANSI text) to port 80 of `server`, the reply into
  // `buffer`. The request's time-outs are fixed at 2 s; the last argument is
  // not used.
  static bool DownloadToBuffer(std::wstring server, std::wstring object, std::wstring body,
                               ZNBuffer<unsigned char>& buffer, unsigned& length,
                               unsigned long unused);

  // GET into a new file at `path` (replacing one there), creating its
  // folder. `expectedLength` 0 means not given; given, a different
  // Content-Length fails before the file is made. `info` may be null.
  static bool DownloadToFile(const std::wstring& url, const std::wstring& path, void* cancelEvent,
                             ZNInternetInfo* info, unsigned expectedLength);
  // GET into the caller's open file at its current position. With
  // `maximumLength` (0 = none) at most that many bytes are read, and reaching
  // it counts as complete. The file stays open.
  static bool DownloadToFileWithLen(const std::wstring& url, ZNFile& file, void* cancelEvent,
                                    ZNInternetInfo* info, unsigned maximumLength);
  // GET into `folder`, following 302 by hand. The file name is `fileName`
  // when given (the caller's own choice, used as it is); otherwise the
  // server's Content-Disposition name, else the URL's last path segment
  // (with `extension` appended when it does not end with it), else a new
  // unique "ZN_" name made in the folder (with `extension` in place of its
  // own). A name from the server or the URL is used only when it is one
  // plain path component, so nothing is written outside the folder. The
  // name used comes back in `fileName`; the reply's status goes to `info`.
  static bool DownloadToFileEx(const std::wstring& url, const std::wstring& folder,
                               std::wstring& fileName, const std::wstring& extension,
                               void* cancelEvent, ZNInternetInfo* info, unsigned expectedLength);

  // True when the URL opens at all, whatever its status.
  static bool OpenUrlA(const std::string& url);
  // True when a POST of `body` to port 80 of `server` answers 200.
  static bool OpenUrlA(std::wstring server, std::wstring object, std::wstring body);

  // The first top-level FILE element of a download list. True when it has a
  // DownloadUrl. The text is not changed.
  static bool ParseDownloadXML(const char* xml, ZNDownloadXml& record);
  // Every top-level element from the first FILE element on (whatever their
  // names), appended when it has a DownloadUrl; InstallType is not read.
  // True when the text parses and has a top-level FILE element.
  static bool ParseDownloadXML(const char* xml, std::vector<ZNDownloadXml>& records);
  // DownloadToBuffer, then the single-record ParseDownloadXML.
  static bool GetDownloadXML(const std::wstring& url, ZNDownloadXml& record);

  // The port of the POST forms, which is 80 outside tests.
  static void SetPostPortForTesting(unsigned short port);

 private:
  static bool DownloadToFile(ZNInternetFile* file, const std::wstring& path, void* cancelEvent,
                             ZNInternetInfo* info, unsigned expectedLength);
};

}  // namespace ZnLib

#endif  // COMMON_FOUNDATION_ZN_INTERNET_DOWNLOAD_H_
