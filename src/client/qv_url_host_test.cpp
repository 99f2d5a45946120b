#include "src/client/qv_url_host.h"

#include <gtest/gtest.h>

namespace ZnLib {
namespace {

TEST(QVUrlHostTest, ParsesSchemeHostAndPortWithDefaults) {
  struct Case {
    const wchar_t* address;
    bool ok;
    const wchar_t* scheme;
    const wchar_t* host;
    int port;
  } cases[] = {
      {L"http://School.Example/page", true, L"http", L"school.example", 80},
      {L"HTTPS://school.example", true, L"https", L"school.example", 443},
      {L"http://school.example:8080?x=1", true, L"http", L"school.example", 8080},
      {L"https://user:pw@school.example:444/", true, L"https", L"school.example", 444},
      // The part before '@' is user info, whatever it looks like.
      {L"http://school.example@evil.example/x.exe", true, L"http", L"evil.example", 80},
      {L"http://[::1]:9183/", true, L"http", L"[::1]", 9183},
      {L"ftp://school.example/x.exe", false, L"", L"", 0},
      {L"file:///C:/x.exe", false, L"", L"", 0},
      {L"C:\\tools\\x.exe", false, L"", L"", 0},
      {L"http:///x.exe", false, L"", L"", 0},
      {L"http://school.example:0/", false, L"", L"", 0},
      {L"http://school.example:99999/", false, L"", L"", 0},
      {L"http://school.example:8o/", false, L"", L"", 0},
      // Where a browser and libcurl (which fetches the address) could read
      // two hosts, the address names no place.
      {L"http://school.example\\@evil.example/x", false, L"", L"", 0},
      {L"http://a@b@school.example/", false, L"", L"", 0},
      {L"http://sch%6fol.example/", false, L"", L"", 0},
      {L"http://school.example\n/", false, L"", L"", 0},
      {L"http://sch ool.example/", false, L"", L"", 0},
      {L"http:///school.example/", false, L"", L"", 0},
      // A backslash or escape after the authority moves nothing.
      {L"http://school.example/a\\b%2f", true, L"http", L"school.example", 80},
  };
  for (const Case& c : cases) {
    QVUrlHost host;
    EXPECT_EQ(c.ok, QVUrlHost::Parse(c.address, &host)) << c.address;
    EXPECT_EQ(c.scheme, host.scheme) << c.address;
    EXPECT_EQ(c.host, host.host) << c.address;
    EXPECT_EQ(c.port, host.port) << c.address;
  }
}

TEST(QVUrlHostTest, HostListMatchesWithoutCaseAndWithDefaultPorts) {
  const std::vector<std::wstring> hosts = {L"School.Example", L"api.example:8443",
                                           L"127.0.0.1:9000", L"[::1]:9183"};
  struct Case {
    const wchar_t* address;
    bool on;
  } cases[] = {
      {L"http://school.example/", true},
      {L"http://SCHOOL.example:80/", true},
      {L"https://school.example:443/", true},
      {L"http://school.example:81/", false},
      {L"https://api.example:8443/tool.exe", true},
      {L"https://api.example/tool.exe", false},
      {L"http://127.0.0.1:9000/a", true},
      {L"http://127.0.0.1/a", false},
      {L"http://school.example.evil.example/", false},
      {L"http://school.example./", false},
      {L"http://127.1:9000/", true},
      {L"http://[::ffff:127.0.0.1]:9000/", false},
      {L"http://[0::1]:9183/", true},
      {L"http://[::1]/", false},
      {L"http://school.example@evil.example/", false},
      {L"http://school.example\\@evil.example/", false},
      {L"http://school.example\\@127.0.0.1:9000/", false},
      {L"ftp://school.example/", false},
      {L"file://school.example/c$/x.exe", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.on, QVUrlHost::IsOnHosts(c.address, hosts)) << c.address;
  }
  EXPECT_FALSE(QVUrlHost::IsOnHosts(L"http://school.example/", {}));
}

// Other spellings of hosts and ports: each names the place the fetch goes
// to, or none. An IPv6 literal is one place however its zeros are written,
// and so is an IPv4 address in its short or numeric forms; a trailing dot
// or an IPv4-mapped address stays a place of its own (as a browser's origin
// does), so the web application's host written so is not on its list; a
// port is a plain number from 1 to 65535.
TEST(QVUrlHostTest, OtherSpellingsOfHostsAndPorts) {
  struct Case {
    const wchar_t* address;
    const wchar_t* origin;  // empty: no place
  } cases[] = {
      {L"http://[::1]/", L"http://[::1]:80"},
      {L"http://[::1]:9183/", L"http://[::1]:9183"},
      {L"http://[0:0::1]:9183/", L"http://[::1]:9183"},
      {L"http://[0000:0000:0000:0000:0000:0000:0000:0001]:9183/", L"http://[::1]:9183"},
      {L"http://[::FFFF:7F00:1]/", L"http://[::ffff:7f00:1]:80"},
      {L"http://[::1/", L""},
      {L"http://::1/", L""},
      {L"http://[::1]x/", L""},
      {L"http://[fe80::1%25eth0]/", L""},
      {L"http://[::1]:/", L"http://[::1]:80"},
      {L"http://school.example./", L"http://school.example.:80"},
      // Empty labels: names no resolver knows, never the host without them.
      {L"http://school.example../", L"http://school.example..:80"},
      {L"http://.school.example/", L"http://.school.example:80"},
      {L"http://school.example:/", L"http://school.example:80"},
      {L"http://school.example:0080/", L"http://school.example:80"},
      {L"http://school.example:65535/", L"http://school.example:65535"},
      {L"http://school.example:65536/", L""},
      {L"http://school.example:4294967376/", L""},
      {L"http://school.example:+80/", L""},
      {L"http://school.example:-80/", L""},
      {L"http://school.example:80:80/", L""},
      {L"http://school.example:0x50/", L""},
      {L"http://127.1:9000/", L"http://127.0.0.1:9000"},
      {L"http://2130706433:9000/", L"http://127.0.0.1:9000"},
      {L"http://0x7f.0.0.1:9000/", L"http://127.0.0.1:9000"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(std::wstring(c.origin), QVUrlHost::OriginOf(c.address)) << c.address;
  }
}

}  // namespace
}  // namespace ZnLib
