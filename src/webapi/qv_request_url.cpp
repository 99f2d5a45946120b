/*
 * Signs request URLs and splits them into address and body at the first question mark. The
 * signature is the lower-case MD5 of the query followed by the shared signing text, both as UTF-8,
 * so the address is not covered by it. It is appended as the last parameter, and splitting a
 * signed URL therefore leaves it in the body.
 */
#include "src/webapi/qv_request_url.h"

#include <mutex>

#include "common/foundation/zn_md5_utils.h"
#include "common/foundation/zn_string_convert.h"
#include "common/foundation/zn_string_utils.h"

namespace ZnLib {

namespace {

// Must equal the web API's; deployments may set their own.
constexpr wchar_t kDefaultSigningText[] = L"qv-webapi-sign-2026k";

std::mutex& SigningMutex() {
  static std::mutex mutex;
  return mutex;
}

// Returns the shared text itself, so SigningMutex must be held for as long as the reference is
// used.
std::wstring& SigningText() {
  static std::wstring text = kDefaultSigningText;
  return text;
}

}  // namespace

void SetRequestSigningText(const std::wstring& text) {
  std::lock_guard<std::mutex> lock(SigningMutex());
  SigningText() = text;
}

std::wstring GetRequestSigningText() {
  std::lock_guard<std::mutex> lock(SigningMutex());
  // The copy is made before the lock is released.
  return SigningText();
}

std::string SignRequestUrl(const std::wstring& url) {
  const std::wstring::size_type mark = url.find(L'?');
  if (mark == std::wstring::npos) return ZNStringConvert::ZNStringToZNStringA(url);
  const std::wstring query = url.substr(mark + 1);
  // A URL ending in its question mark has nothing to sign and gets no signature.
  if (query.empty()) return ZNStringConvert::ToUtf8(url);
  std::wstring signature = ZNMD5Utils::CalcuteMD5String(ZNStringConvert::ToUtf8(query + GetRequestSigningText()));
  ZNStringUtils::MakeLower(signature);
  return ZNStringConvert::ToUtf8(url) + "&signature=" + ZNStringConvert::ToUtf8(signature);
}

void SplitRequestUrl(const std::wstring& url, std::string& address, std::string& body) {
  const std::wstring::size_type mark = url.find(L'?');
  if (mark == std::wstring::npos) {
    address = ZNStringConvert::ToUtf8(url);
    body.clear();
    return;
  }
  // The address keeps the question mark: "a?x=1" gives "a?" and "x=1".
  address = ZNStringConvert::ToUtf8(url.substr(0, mark + 1));
  body = ZNStringConvert::ToUtf8(url.substr(mark + 1));
}

}  // namespace ZnLib
