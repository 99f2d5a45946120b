#ifndef SRC_WEBAPI_QV_REQUEST_URL_H_
#define SRC_WEBAPI_QV_REQUEST_URL_H_

#include <string>

namespace ZnLib {

// The two address transforms of the web API's requests, shared by the
// request thread, the local server's forwarding and the updater. Values are
// sent as the senders inserted them: nothing is percent-encoded.

// The address of a GET: the UTF-8 address followed by "&signature=" and the
// lower-case hexadecimal MD5 of the UTF-8 text after the first "?" followed
// by the signing text. Without "?" the address is returned in the ANSI code
// page, with an empty query in UTF-8; neither is signed.
std::string SignRequestUrl(const std::wstring& url);

// The POST split at the first "?": `address` up to and including it, `body`
// after it, both UTF-8. Without "?" the whole text is the address and the
// body is empty.
void SplitRequestUrl(const std::wstring& url, std::string& address, std::string& body);

// The 20-character text shared with the web API that signs every GET. A
// deployment setting: it must equal the server's. Never logged.
void SetRequestSigningText(const std::wstring& text);
std::wstring GetRequestSigningText();

}  // namespace ZnLib

#endif  // SRC_WEBAPI_QV_REQUEST_URL_H_
