#ifndef COMMON_FOUNDATION_ZN_HTTP_POST_MESSAGE_H_
#define COMMON_FOUNDATION_ZN_HTTP_POST_MESSAGE_H_

#include <functional>
#include <memory>
#include <string>

#include "common/foundation/zn_buffer.h"
#include "common/foundation/zn_export.h"

namespace ZnLib {

// The text fields and files of one multipart/form-data request, with the
// exact byte layout of its body, and the reply of the last post that asked
// for it (ZNHttpPost sends the message).
//
// The boundary is 27 '-' then 14 random letters and digits, chosen anew for
// each message and again whenever a text added to it holds the boundary, so a
// field value can't end its part and forge others. File contents are not
// searched (they are streamed at send time); the random part keeps a file
// written before the message from holding it. The body is never
// built in memory: its length is computed from the texts and the file sizes
// recorded by AddFile, and the files are streamed when the message is sent.
// Part headers are UTF-8. Names, file names and content types holding a
// double quote, CR or LF are refused, since they would end the header they
// stand in; field values go into the body as they are.
class ZN_API ZNHttpPostMessage {
 public:
  ZNHttpPostMessage();
  ~ZNHttpPostMessage();

  ZNHttpPostMessage(const ZNHttpPostMessage&) = delete;
  ZNHttpPostMessage& operator=(const ZNHttpPostMessage&) = delete;

  // False, adding nothing, for a refused name.
  bool AddField(const std::wstring& name, const std::wstring& value);
  // The value is the number in decimal.
  bool AddField(const std::wstring& name, unsigned number);
  // Records the file's size now; the post sends exactly that many bytes. An
  // empty `fileName` sends the path's last component. False, adding nothing,
  // when the path is no existing file, the file has 4 GiB or more, or a
  // name or the content type is refused.
  bool AddFile(const std::wstring& partName, const std::wstring& path,
               const std::wstring& contentType, std::wstring fileName = std::wstring());

  // Stays the same from one call to the next unless a part is added.
  std::wstring GetBoundary() const;
  // "--" boundary CR LF: 45 bytes.
  std::string GetBoundaryLineA() const;
  // "--" boundary "--" CR LF: 47 bytes.
  std::string GetBoundaryTailA() const;
  // The Content-Type request header with its CR LF.
  std::wstring GetHttpAppendHeader() const;
  // The body's length in bytes, cut to 32 bits (see IsContentLengthValid).
  unsigned GetContentLength() const;
  // False when the body would reach 4 GiB, which no post can announce.
  bool IsContentLengthValid() const;

  // Whether ZNHttpPost reads the reply's status and body into the message.
  void SetNeedReponse(bool need);
  bool NeedReponse() const;
  // The reply body, always followed by a zero byte within the capacity.
  ZNBuffer<unsigned char>& GetReponse();
  unsigned GetStatusCode() const;

 private:
  friend class ZNHttpPost;
  struct Contents;

  void SetStatusCode(unsigned code);
  // Draws a new boundary while any text of the parts holds the current one.
  void KeepBoundaryOutOfTheParts();
  unsigned long long BodyLength() const;
  // Hands the body to `write` piece by piece, in order, reading the files
  // through `chunk` bytes of `buffer`. False as soon as `write` fails, a
  // file cannot be opened or ends before its recorded size.
  bool WriteBody(const std::function<bool(const void* data, unsigned long size)>& write,
                 unsigned char* buffer, unsigned long chunk) const;

  std::unique_ptr<Contents> contents_;
};

}  // namespace ZnLib

#endif  // COMMON_FOUNDATION_ZN_HTTP_POST_MESSAGE_H_
