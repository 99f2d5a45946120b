#ifndef COMMON_HOOKS_ZN_SECRET_DOWNLOAD_H_
#define COMMON_HOOKS_ZN_SECRET_DOWNLOAD_H_

#include <atomic>
#include <string>
#include <vector>

#include "common/foundation/zn_buffer.h"
#include "common/foundation/zn_export.h"

namespace ZnLib {

class ZNDownloadXml;
class ZNInternetSession;

// Selects the encoding library's key. Passed through unchanged: the values
// mean something only to that library.
enum ZNKeyTypes : int { ZNKeyDefault = 0 };

// WinINet transfers whose addresses and replies pass through the outside
// encoding library Q5UrlEncrypt.dll: the address is encoded before the
// request, the reply decoded after it. The library is looked for beside the
// running program's executable, then in its parent folder, bound once on
// first need and kept for the life of the process; its entry points use the
// C calling convention and its output buffers are released with free.
//
// Every operation returns false on failure and throws nothing. A failed
// encoding of the address means no request is made. With encoding switched
// off every operation is the plain transfer (or returns its input) and no
// library is loaded. The switch belongs before concurrent use; the first
// load is guarded, so two threads never load the library twice.
class ZN_API ZNSecretDownload {
 public:
  ZNSecretDownload() = delete;

  // Loads the library; true when it is held.
  static bool Init();
  static void SetEncrypted(bool encrypted);
  // Kept for callers; nothing reads it.
  static void SetDebugLog(bool debugLog);

  static bool EncodeUrl(const std::wstring& url, ZNKeyTypes key, std::wstring& encoded);
  static bool DecodeUrl(const std::wstring& text, ZNKeyTypes key, std::wstring& decoded);
  // The buffer's valid bytes; with encoding off the output is untouched.
  static bool EncodeData(const ZNBuffer<unsigned char>& data, ZNKeyTypes key,
                         std::wstring& encoded);
  // The text's bytes; the result in the ANSI code page. With encoding off
  // the output is untouched.
  static bool EncodeData(const std::string& text, ZNKeyTypes key, std::string& encoded);
  // The decoded bytes, with one zero byte behind them that the data length
  // does not count; with encoding off, a copy of the input.
  static bool DecodeData(const ZNBuffer<unsigned char>& data, ZNKeyTypes key,
                         ZNBuffer<unsigned char>& decoded);
  static bool DecodeString(const std::string& text, ZNKeyTypes key, std::string& decoded);

  // GET of the encoded address (no time-out). Arrived bytes are decoded in
  // place and `length` becomes the decoded count; when decoding fails the
  // received bytes stay as they came. Zero bytes are not decoded.
  static bool DownloadToBuffer(ZNKeyTypes key, const std::wstring& url,
                               ZNBuffer<unsigned char>& buffer, unsigned& length,
                               unsigned long openFlags, void* cancelEvent);
  // POST of `body` (unchanged) to the encoded address's host, port 80, and
  // its path, "?" and query; the reply decoded as above.
  static bool DownloadToBuffer(ZNKeyTypes key, const std::wstring& url, const std::wstring& body,
                               ZNBuffer<unsigned char>& buffer, unsigned& length,
                               unsigned long timeout);
  // The first DownloadToBuffer on the caller's session.
  static bool DownloadToBufferSameSession(ZNKeyTypes key, const ZNInternetSession& session,
                                          const std::wstring& url,
                                          ZNBuffer<unsigned char>& buffer, unsigned& length,
                                          unsigned long openFlags);
  // Download, decode and read the first FILE entry of a download list.
  static bool GetDownloadXML(ZNKeyTypes key, const std::wstring& url, ZNDownloadXml& record);
  // The same for every entry.
  static bool GetDownloadXML(ZNKeyTypes key, const std::wstring& url,
                             std::vector<ZNDownloadXml>& records);
  // What GetDownloadXML does with a list once it has arrived, for tests of
  // the reading alone: `reply` as the transfer leaves it (its bytes and a
  // zero byte behind them) decoded, then every entry appended to `records`.
  static bool ReadDownloadListForTesting(ZNKeyTypes key, const std::string& reply,
                                         std::vector<ZNDownloadXml>& records);
  // True when the encoded address opens.
  static bool OpenUrl(ZNKeyTypes key, const std::wstring& url);
  // True when a POST of `body` to the encoded address answers 200.
  static bool OpenUrl(ZNKeyTypes key, const std::wstring& url, const std::wstring& body);

 private:
  // Decodes an arrived list reply in place; true when bytes are left to read.
  static bool DecodeList(ZNKeyTypes key, ZNBuffer<unsigned char>& buffer, unsigned& length);
  // Encodes `url`, fetches the list it names into `buffer` and decodes it
  // there; the one fetch both GetDownloadXML overloads read from.
  static bool FetchDecodedList(ZNKeyTypes key, const std::wstring& url,
                               ZNBuffer<unsigned char>& buffer);

  static std::atomic<bool> sm_bEncrypted;
  static std::atomic<bool> sm_bDebugLog;
};

}  // namespace ZnLib

#endif  // COMMON_HOOKS_ZN_SECRET_DOWNLOAD_H_
