#ifndef SRC_CLIENT_QV_URL_HOST_H_
#define SRC_CLIENT_QV_URL_HOST_H_

#include <string>
#include <vector>

namespace ZnLib {

// Where an http or https address points, for deciding whether it belongs to
// the web application: the scheme, the host (lower case, no user info) and
// the port (the scheme's default when the address names none). Two
// addresses on the same host and port are the same place, however they are
// spelt ("HTTP://School.Example:80/" and "http://school.example/").
//
// This compares places only; it does not resolve names, so two names of one
// machine stay two places.
struct QVUrlHost {
  std::wstring scheme;  // "http" or "https"
  std::wstring host;
  int port = 0;

  // Host and port are libcurl's reading (the fetch's own). False (and `out`
  // untouched) for any other scheme, an empty host, a port that is not a
  // number from 1 to 65535, and an address whose authority a browser could
  // read otherwise than libcurl: a backslash, a '%' escape or a second '@'
  // in it, white space or a control character anywhere, anything outside
  // ASCII in it, or other than two slashes after the scheme.
  //
  // The one reading of an address's place: the bridge's frame check, the
  // scan tool's host check and the host list all go through it.
  static bool Parse(const std::wstring& address, QVUrlHost* out);

  // Whether the address is http or https and on one of `hosts`. Each entry
  // is "name" or "name:port"; a bare name stands for the address's scheme's
  // default port (http 80, https 443).
  static bool IsOnHosts(const std::wstring& address, const std::vector<std::wstring>& hosts);

  // "scheme://name:port" of an http or https address, lower case, with the
  // default port written out; empty for any other address.
  static std::wstring OriginOf(const std::wstring& address);

  // Whether the address is http or https and at one of `origins`, each
  // "scheme://name" or "scheme://name:port": scheme, host and port all
  // agree. An entry without a scheme matches nothing.
  static bool IsAtOrigins(const std::wstring& address, const std::vector<std::wstring>& origins);

  // "name" or "name:port" of an address (lower case, port only when written),
  // for a host list; empty where Parse fails.
  static std::wstring AuthorityOf(const std::wstring& address);
};

}  // namespace ZnLib

#endif  // SRC_CLIENT_QV_URL_HOST_H_
