/*
 * Cuts a URL into its parts with plain searches for ':', '/', '?' and brackets, and joins them
 * again on request. Parse works on local variables and stores them in the members at the end, so
 * one call's leftovers do not mix with the next, apart from the scheme, which may carry over.
 * GetUrl and the parameter lookups read only those members. The query is kept as one string and
 * split anew on each lookup.
 */
#include "common/foundation/zn_url_parser.h"

#include <vector>

#include "common/foundation/zn_string_token.h"
#include "common/foundation/zn_string_utils.h"

namespace ZnLib {

namespace {

int DefaultPort(const std::wstring& scheme) { return scheme == L"https" ? 443 : 80; }

}  // namespace

ZNUrlParser::ZNUrlParser() : ZNUrlParser(L"http") {}

ZNUrlParser::ZNUrlParser(const wchar_t* defaultScheme)
    : scheme_(defaultScheme ? defaultScheme : L""), port_(80) {}

bool ZNUrlParser::Parse(std::wstring url) {
  const std::wstring::size_type npos = std::wstring::npos;
  std::wstring::size_type start = url.find_first_not_of(L" \t");
  // A blank URL puts start at the end of the text, a position the compare and substr calls below
  // still accept.
  if (start == npos) start = url.size();

  std::wstring scheme;
  std::wstring host;
  std::wstring path;
  std::wstring query;
  const std::wstring::size_type colon = url.find(L':');
  if (colon != npos && colon >= start) scheme = url.substr(start, colon - start);
  // Taken from the scheme in this URL, not from scheme_. A URL without one gets 80 even if scheme_
  // is https, and GetUrl then writes ":80".
  int port = DefaultPort(scheme);

  // Without a scheme the authority starts where the scheme would have.
  std::wstring::size_type authority = npos;
  if (scheme.empty()) {
    authority = colon != npos ? colon : start;
  } else if (url.compare(colon + 1, 2, L"//") == 0) {
    // Skips the colon and both slashes. With other text after the colon, authority stays npos and
    // the host, path and query remain empty.
    authority = colon + 3;
  }
  if (authority != npos) {
    // A query may follow the host directly ("h?x=1"): the host ends there too.
    std::wstring::size_type slash = url.find_first_of(L"/?", authority);
    if (slash == npos) slash = url.size();
    std::wstring::size_type portColon = npos;
    bool hostFound = true;
    if (url.compare(authority, 1, L"[") == 0) {
      const std::wstring::size_type bracket = url.find(L']', authority);
      if (bracket == npos) {
        hostFound = false;
      } else {
        // The search starts at the closing bracket because the colons before it belong to the
        // address: [::1]:81 gives port 81.
        portColon = url.find(L':', bracket);
      }
    } else {
      portColon = url.find(L':', authority);
    }
    if (hostFound) {
      // A colon beyond the end of the host is part of the path or query, as in h/a:b, so it does
      // not start a port.
      if (portColon != npos && portColon < slash) {
        host = url.substr(authority, portColon - authority);
        const std::wstring portText = url.substr(portColon + 1, slash - portColon - 1);
        port = static_cast<int>(ZNStringUtils::ConvertStringToInt64(portText.c_str()));
      } else {
        host = url.substr(authority, slash - authority);
      }
      if (slash < url.size() && url[slash] == L'?') {
        query = url.substr(slash + 1);
      } else if (slash < url.size()) {
        const std::wstring rest = url.substr(slash + 1);
        const std::wstring::size_type question = rest.find(L'?');
        // With no '?' the count is npos, and the path takes all of the rest.
        path = rest.substr(0, question);
        if (question != npos) query = rest.substr(question + 1);
      }
    }
  }

  if (!scheme.empty()) scheme_ = scheme;
  host_ = host;
  port_ = port;
  path_ = path;
  query_ = query;
  return true;
}

std::wstring ZNUrlParser::GetUrl() const {
  std::wstring url = scheme_ + L"://" + host_;
  // Compares with the default of the stored scheme: https with port 80 is written out, http with
  // port 80 is not.
  if (port_ != DefaultPort(scheme_)) url += L":" + ZNStringUtils::ConvertInt32ToString(port_);
  if (!path_.empty() || query_.empty()) url += L"/";
  url += path_;
  if (!query_.empty()) url += L"?" + query_;
  return url;
}

void ZNUrlParser::GetParamsMap(std::map<std::wstring, std::wstring>& params) const {
  params.clear();
  std::vector<std::wstring> pieces;
  ZNStringToken::StringToArray(query_, L'&', pieces);
  for (std::wstring& piece : pieces) {
    // GetLine takes the name off the front and leaves the value in piece, so b=x=y gives the name
    // b and the value x=y.
    std::wstring name = ZNStringUtils::GetLine(piece, L"=");
    // insert does not overwrite, which is what lets the first of two equal names win.
    params.insert(std::make_pair(name, piece));
  }
}

// Builds the whole map on each call, so use GetParamsMap when several names are needed. An absent
// name and an empty value look the same here.
std::wstring ZNUrlParser::GetParam(const std::wstring& name) const {
  std::map<std::wstring, std::wstring> params;
  GetParamsMap(params);
  const auto found = params.find(name);
  return found == params.end() ? std::wstring() : found->second;
}

}  // namespace ZnLib
