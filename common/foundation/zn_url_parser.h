#ifndef COMMON_FOUNDATION_ZN_URL_PARSER_H_
#define COMMON_FOUNDATION_ZN_URL_PARSER_H_

#include <map>
#include <string>

#include "common/foundation/zn_export.h"

namespace ZnLib {

// Splits a URL into scheme, host, port, path and query and puts it back
// together. A light splitter, not a validator: nothing is percent-decoded, a
// fragment stays part of the path or query, and a user-information part
// before the host is not recognised (its ':' reads as the port separator).
// An IPv6 literal keeps its brackets in the host.
//
// The port is the explicit one, else 443 for the scheme "https" (exactly, with
// case) and 80 for every other scheme.
class ZN_API ZNUrlParser {
 public:
  ZNUrlParser();
  // The scheme used while no parsed URL names one.
  explicit ZNUrlParser(const wchar_t* defaultScheme);

  // Always true. The host ends at the first '/' or '?' after "//". Host,
  // port, path and query are replaced every time; the scheme only when the
  // URL names one, so a URL without "scheme:" keeps the default (or the last
  // scheme seen). "scheme:" not followed by "//" leaves host, path and query
  // empty.
  bool Parse(std::wstring url);

  // scheme://host[:port]/path?query. The port is left out when it is the
  // scheme's default; the "/" is left out only when the path is empty and a
  // query follows.
  std::wstring GetUrl() const;

  // The query's name=value pairs split at '&'. The first of two equal names
  // wins; a piece without '=' is a name with an empty value.
  void GetParamsMap(std::map<std::wstring, std::wstring>& params) const;
  // Empty when the name is absent (names compare with case).
  std::wstring GetParam(const std::wstring& name) const;

  const std::wstring& GetScheme() const { return scheme_; }
  const std::wstring& GetHost() const { return host_; }
  int GetPort() const { return port_; }
  // Without the leading '/'.
  const std::wstring& GetPath() const { return path_; }
  // Without the '?'.
  const std::wstring& GetQuery() const { return query_; }

 private:
  std::wstring scheme_;
  std::wstring host_;
  int port_;
  std::wstring path_;
  std::wstring query_;
};

}  // namespace ZnLib

#endif  // COMMON_FOUNDATION_ZN_URL_PARSER_H_
