/*
 * Checks the choice of the MAC address mostly on invented data: Adapter and Card build records
 * that CreateForTesting puts in place of the machine's lists, so state, counters and order are
 * fully controlled. The last test goes through the real constructor instead. It seeds registry
 * keys for an adapter that IP Helper reports, expects that adapter to become physical, and
 * compares its address with the one Linux gives when the test runs under Wine.
 */
#include "common/system/zn_network_adapter.h"

#include <winsock2.h>

#include <windows.h>

#include <iphlpapi.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/system/testdata/seeded_card_keys.h"

namespace {

using ZnLib::ZNNetworkAdapter;
using ZnLib::ZNNetworkAdapterInfo;

ZNNetworkAdapterInfo Adapter(const std::wstring& guid, unsigned char last, unsigned long state,
                             unsigned long received) {
  ZNNetworkAdapterInfo info;
  info.adapterName = guid;
  // Only the last byte varies, so the expected text names the chosen adapter: last = 2 gives
  // "001a2b3c4d02".
  const unsigned char mac[6] = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, last};
  info.SetMacAddress(mac);
  MIB_IFROW row = {};
  row.dwOperStatus = state;
  row.dwInOctets = received;
  // Replaces the whole row, so dwIndex becomes 0 along with everything else not set above.
  info.SetInterfaceRowForTesting(row);
  return info;
}

// A non-empty connection name mirrors what the registry scan stores, but IsPhysicalNic compares
// the service name alone.
ZNNetworkAdapter::ZNPhysicalNicInfo Card(const std::wstring& guid) {
  ZNNetworkAdapter::ZNPhysicalNicInfo card;
  card.serviceName = guid;
  card.connectionName = L"Ethernet";
  return card;
}

const wchar_t kA[] = L"{AAAAAAAA-0000-0000-0000-000000000001}";
const wchar_t kB[] = L"{BBBBBBBB-0000-0000-0000-000000000002}";
const wchar_t kC[] = L"{CCCCCCCC-0000-0000-0000-000000000003}";

TEST(ZNNetworkAdapterTest, MacText) {
  ZNNetworkAdapterInfo info;
  const unsigned char mac[6] = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
  info.SetMacAddress(mac);
  EXPECT_EQ(L"001a2b3c4d5e", info.GetMacAddress());
  unsigned char back[6] = {};
  info.GetMacData(back);
  EXPECT_EQ(0, memcmp(mac, back, 6));
  // A new record and one whose interface row can't be read count as down.
  EXPECT_EQ(0u, ZNNetworkAdapterInfo().GetState());
  // An index that no interface is expected to have, so GetIfEntry fails and the row is cleared,
  // the index included.
  ZNNetworkAdapterInfo unknown(0x7FFFFFF0);
  EXPECT_EQ(0u, unknown.GetState());
  EXPECT_EQ(0u, unknown.getIndex());
}

TEST(ZNNetworkAdapterTest, SelectionRules) {
  const unsigned long kUp = 5;
  const unsigned long kDown = 2;
  struct Case {
    const char* what;
    std::vector<ZNNetworkAdapterInfo> adapters;
    std::vector<ZNNetworkAdapter::ZNPhysicalNicInfo> cards;
    std::wstring expected;
  };
  // Each case changes one thing about the choice. In "unsigned counters", 0x80000000 would be
  // negative as a signed 32-bit number and lose to 0x7FFFFFFF. In "all down", the later adapter
  // wins with 0 bytes against 500, because traffic doesn't count among adapters that are not
  // operational.
  const Case cases[] = {
      {"no physical card", {Adapter(kA, 1, kUp, 10)}, {}, L""},
      {"equal counters: the first",
       {Adapter(kA, 1, kUp, 100), Adapter(kB, 2, kUp, 100)},
       {Card(kA), Card(kB)},
       L"001a2b3c4d01"},
      {"more received bytes wins",
       {Adapter(kA, 1, kUp, 100), Adapter(kB, 2, kUp, 101)},
       {Card(kA), Card(kB)},
       L"001a2b3c4d02"},
      {"unsigned counters",
       {Adapter(kA, 1, kUp, 0x7FFFFFFF), Adapter(kB, 2, kUp, 0x80000000)},
       {Card(kA), Card(kB)},
       L"001a2b3c4d02"},
      {"all down: the last",
       {Adapter(kA, 1, kDown, 500), Adapter(kB, 2, 0, 0)},
       {Card(kA), Card(kB)},
       L"001a2b3c4d02"},
      {"an operational one beats a busier down one",
       {Adapter(kA, 1, kDown, 900), Adapter(kB, 2, kUp, 1)},
       {Card(kA), Card(kB)},
       L"001a2b3c4d02"},
      {"not physical never counts",
       {Adapter(kA, 1, kUp, 900), Adapter(kC, 3, kUp, 1)},
       {Card(kC)},
       L"001a2b3c4d03"},
      {"GUID compared exactly",
       {Adapter(L"{aaaaaaaa-0000-0000-0000-000000000001}", 1, kUp, 1)},
       {Card(kA)},
       L""},
  };
  for (const Case& c : cases) {
    // No transports are given, so an empty result can't be hidden by the NetBIOS fallback.
    const ZNNetworkAdapter adapter = ZNNetworkAdapter::CreateForTesting(c.adapters, {}, c.cards);
    EXPECT_EQ(c.expected, adapter.SelectMacAddress()) << c.what;
  }
}

TEST(ZNNetworkAdapterTest, NetBiosTransports) {
  // The five entries cover the skipped first transport, upper-case digits, a repeated address, a
  // name without braces and a short address. Four go through AddNetBiosMACAddress and three are
  // stored.
  const std::vector<ZNNetworkAdapter::Transport> transports = {
      {L"\\Device\\NetBT_Tcpip_{FFFFFFFF-0000-0000-0000-00000000000F}", L"0A0B0C0D0E0F"},
      {L"\\Device\\NetBT_Tcpip_" + std::wstring(kA), L"AABBCCDDEEFF"},
      {L"\\Device\\NetBT_Tcpip_" + std::wstring(kB), L"aabbccddeeff"},  // same address again
      {L"\\Device\\NoBraces", L"112233445566"},
      {L"\\Device\\NetBT_Tcpip_" + std::wstring(kC), L"1234"},
  };
  const ZNNetworkAdapter adapter = ZNNetworkAdapter::CreateForTesting(
      {}, transports, {Card(kA), Card(kB), Card(L"{FFFFFFFF-0000-0000-0000-00000000000F}")});
  // The first transport gives no entry even though its card is physical.
  EXPECT_FALSE(adapter.FindMacAddress(L"0a0b0c0d0e0f"));
  // The address was given in upper case; the text is formatted again from the parsed bytes, which
  // makes it lower case.
  EXPECT_TRUE(adapter.FindMacAddress(L"aabbccddeeff"));
  EXPECT_TRUE(adapter.FindMacAddress(L"112233445566"));
  // A short address leaves the missing bytes 0.
  unsigned char mac[6] = {9, 9, 9, 9, 9, 9};
  // mac starts as nines, so the zeros compared below must have been written by the call.
  ASSERT_TRUE(adapter.GetMacAddressData(L"123400000000", mac));
  const unsigned char expected[6] = {0x12, 0x34, 0, 0, 0, 0};
  EXPECT_EQ(0, memcmp(expected, mac, 6));
  EXPECT_FALSE(adapter.FindMacAddress(L""));
  // With no physical adapter, the first physical transport decides.
  EXPECT_EQ(L"aabbccddeeff", adapter.SelectMacAddress());

  // Braces missing: an empty GUID, which no registered card has.
  const ZNNetworkAdapter unnamed = ZNNetworkAdapter::CreateForTesting(
      {}, {{L"first", L"000000000001"}, {L"\\Device\\NoBraces", L"112233445566"}}, {Card(kA)});
  EXPECT_TRUE(unnamed.FindMacAddress(L"112233445566"));
  // The transport can be found by its address but has no GUID to join on, so it is never selected.
  EXPECT_EQ(L"", unnamed.SelectMacAddress());
}

TEST(ZNNetworkAdapterTest, PhysicalListAppendsAndFindsNonPhysicalToo) {
  const ZNNetworkAdapter adapter = ZNNetworkAdapter::CreateForTesting(
      {Adapter(kA, 1, 5, 1), Adapter(kB, 2, 5, 1), Adapter(kC, 3, 5, 1)}, {}, {Card(kC), Card(kA)});
  // Two blank records are already in the list, to show that the call appends after them and
  // doesn't clear it.
  std::vector<ZNNetworkAdapterInfo> list = {ZNNetworkAdapterInfo(), ZNNetworkAdapterInfo()};
  adapter.GetPhysicalNicInfoList(list);
  ASSERT_EQ(4u, list.size());
  EXPECT_EQ(L"", list[0].adapterName);
  EXPECT_EQ(L"", list[1].adapterName);
  EXPECT_EQ(kA, list[2].adapterName);  // IP Helper order, not the cards' order
  EXPECT_EQ(kC, list[3].adapterName);
  // The kB adapter has no card, yet it is found, since this search ignores the physical filter.
  EXPECT_TRUE(adapter.FindMacAddress(L"001a2b3c4d02"));
  unsigned char mac[6] = {};
  ASSERT_TRUE(adapter.GetMacAddressData(L"001a2b3c4d03", mac));
  EXPECT_EQ(3, mac[5]);
}

// The MAC texts Linux gives its interfaces, through Wine's Z: drive.
std::vector<std::wstring> LinuxMacTexts() {
  std::vector<std::wstring> macs;
  WIN32_FIND_DATAW found;
  HANDLE find = FindFirstFileW(L"Z:\\sys\\class\\net\\*", &found);
  if (find == INVALID_HANDLE_VALUE) return macs;
  do {
    // In a do-while loop, continue jumps to the condition, so FindNextFileW still moves on past
    // "." and "..".
    if (found.cFileName[0] == L'.') continue;
    const std::wstring path =
        std::wstring(L"Z:\\sys\\class\\net\\") + found.cFileName + L"\\address";
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              0, nullptr);
    if (file == INVALID_HANDLE_VALUE) continue;
    // One byte is kept back from ReadFile, so the text stays zero-terminated.
    char text[64] = {0};
    DWORD got = 0;
    ReadFile(file, text, sizeof(text) - 1, &got, nullptr);
    CloseHandle(file);
    std::wstring mac;
    for (DWORD i = 0; i < got; ++i) {
      // Keeps the hex digits and drops the colons and the line end: "00:1A:2b:3c:4d:5e" becomes
      // "001a2b3c4d5e", the form SelectMacAddress returns.
      if (isxdigit(static_cast<unsigned char>(text[i])))
        mac += static_cast<wchar_t>(tolower(text[i]));
    }
    macs.push_back(mac);
  } while (FindNextFileW(find, &found));
  FindClose(find);
  return macs;
}

TEST(ZNNetworkAdapterTest, MachineAdapterWithSeededRegistry) {
  std::vector<ZNNetworkAdapterInfo> none;
  ZNNetworkAdapter().GetPhysicalNicInfoList(none);
  // The checks below expect an empty result at first and then exactly one physical adapter, which
  // holds only if the machine lists none of its own.
  if (!none.empty()) GTEST_SKIP() << "this machine already lists physical network cards";

  // The IP Helper adapter to make physical.
  ULONG size = 0;
  GetAdaptersInfo(nullptr, &size);
  // Whole 8-byte elements keep the structure's pointers aligned, and the added one covers the
  // remainder: 700 bytes give 88 elements, or 704 bytes.
  std::vector<unsigned long long> buffer(size / 8 + 1);
  IP_ADAPTER_INFO* info = reinterpret_cast<IP_ADAPTER_INFO*>(buffer.data());
  if (size == 0 || GetAdaptersInfo(info, &size) != ERROR_SUCCESS) {
    GTEST_SKIP() << "no network adapter on this machine";
  }
  std::wstring guid;
  // AdapterName is narrow text; widening it character by character works because GUID texts are
  // plain ASCII.
  for (const char* c = info->AdapterName; *c; ++c) guid += static_cast<wchar_t>(*c);
  ASSERT_EQ(L'{', guid[0]) << "adapter names are GUID texts";

  {
    qvtest::SeededCardKeys keys(guid);
    // A connection name without a TCP/IP interface key is not physical.
    ASSERT_TRUE(keys.WriteCard(L"Ethernet"));
    // A new object is needed after every registry change, because the lists are read only in the
    // constructor.
    EXPECT_EQ(L"", ZNNetworkAdapter().SelectMacAddress());

    ASSERT_TRUE(keys.WriteTcpip());
    const ZNNetworkAdapter adapter;
    const std::wstring mac = adapter.SelectMacAddress();
    ASSERT_EQ(12u, mac.size());
    EXPECT_EQ(std::wstring::npos, mac.find_first_not_of(L"0123456789abcdef")) << mac;
    std::vector<ZNNetworkAdapterInfo> physical;
    adapter.GetPhysicalNicInfoList(physical);
    // Only the first adapter's GUID was seeded, so the others IP Helper may report must be
    // filtered out.
    ASSERT_EQ(1u, physical.size());
    EXPECT_EQ(guid, physical[0].adapterName);
    EXPECT_EQ(mac, physical[0].GetMacAddress());
    // A failed GetIfEntry would have zeroed the index, so this also shows that the interface row
    // was read.
    EXPECT_EQ(info->Index, physical[0].getIndex());
    std::wstring ip;
    for (const char* c = info->IpAddressList.IpAddress.String; *c; ++c)
      ip += static_cast<wchar_t>(*c);
    EXPECT_EQ(ip, physical[0].ipAddress);

    // Linux itself names the same hardware address.
    const std::vector<std::wstring> linux = LinuxMacTexts();
    // By now the registry checks have run; only the comparison with Linux is skipped.
    if (linux.empty()) GTEST_SKIP() << "Wine: /sys/class/net is not readable through Z:";
    bool known = false;
    // The order of the directory listing says nothing about which interface was seeded, so a match
    // with any of them is enough.
    for (const std::wstring& text : linux) known = known || text == mac;
    EXPECT_TRUE(known) << mac;
  }
}

}  // namespace
