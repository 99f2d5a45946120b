#ifndef PLATFORM_CEF_TESTDATA_GEN_URL_H_
#define PLATFORM_CEF_TESTDATA_GEN_URL_H_

// The page server's /gen route (page_server.py) answers what its query asks;
// these build that query.

#include <cctype>
#include <string>

namespace page_server {

// `text` as one query value: everything but letters, digits and "-_.~/"
// %-escaped, so documents and addresses nest inside each other.
inline std::string Escaped(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// The path of a page whose document is `body`.
inline std::string Document(const std::string& body) { return "/gen?body=" + Escaped(body); }

// The path of a redirect (`status`) whose Location header is `location`
// byte for byte.
inline std::string Redirect(const std::string& location, int status = 302) {
  return "/gen?status=" + std::to_string(status) + "&loc=" + Escaped(location);
}

}  // namespace page_server

#endif  // PLATFORM_CEF_TESTDATA_GEN_URL_H_
