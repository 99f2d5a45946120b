/*
 * Gathers three lists in the constructor and answers queries by joining them on GUID text:
 * adapters_ from IP Helper, netBios_ from the workstation service's transports and cards_ from the
 * registry. FilterPhysicalNicInfoList does the join, and SelectMacAddress picks one MAC from what
 * it keeps. FindMacAddress and GetMacAddressData search the unfiltered lists instead. A failed
 * load or call leaves its own list empty without disturbing the other two. CreateForTesting fills
 * the same members from given lists, so the query methods run on invented adapters exactly as on
 * real ones.
 */
#include "common/system/zn_network_adapter.h"

#include <winsock2.h>

#include <windows.h>

#include <iphlpapi.h>
#include <lm.h>
#include <string.h>

#include <vector>

#include "common/foundation/zn_shared_library.h"
#include "common/foundation/zn_string_convert.h"
#include "common/foundation/zn_string_utils.h"

namespace ZnLib {

namespace {

const wchar_t kCardsKey[] = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\NetworkCards";
const wchar_t kConnectionKeyFormat[] =
    L"SYSTEM\\CurrentControlSet\\Control\\Network\\{4D36E972-E325-11CE-BFC1-08002BE10318}\\"
    L"%s\\Connection";
const wchar_t kTcpipKeyPrefix[] =
    L"SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces\\";
const unsigned long kOperational = 5;  // IF_OPER_STATUS_OPERATIONAL

template <typename Fn>
Fn Bind(const ZNSharedLibrary& library, const char* name) {
  // A null procedure address stays null through the casts, and the callers test for it before
  // calling.
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(library.GetSharedLibProc(name)));
}

int HexValue(wchar_t c) {
  if (c >= L'0' && c <= L'9') return c - L'0';
  if (c >= L'a' && c <= L'f') return c - L'a' + 10;
  if (c >= L'A' && c <= L'F') return c - L'A' + 10;
  return -1;
}

// Six bytes from the leading hex digit pairs; bytes the text lacks are 0.
void ParseTransportAddress(const std::wstring& text, unsigned char mac[6]) {
  memset(mac, 0, 6);
  // The second digit's index must lie inside the text. For "1234", i = 0 and 1 give 0x12 and 0x34,
  // and i = 2 would need index 5, so the loop ends; an odd last digit is dropped.
  for (size_t i = 0; i < 6 && 2 * i + 1 < text.size(); ++i) {
    const int high = HexValue(text[2 * i]);
    const int low = HexValue(text[2 * i + 1]);
    // The first pair with a non-hex character ends the parse; the bytes before it are kept and the
    // rest stay 0.
    if (high < 0 || low < 0) break;
    mac[i] = static_cast<unsigned char>(high * 16 + low);
  }
}

// Closes its key on leaving scope, which lets GetPhysicalNicInfo leave an iteration early. Copying
// is deleted because two owners would close the same handle twice. A key that can't be opened
// shows as a null get().
class RegKey {
 public:
  RegKey(HKEY root, const std::wstring& path) {
    if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &key_) != ERROR_SUCCESS) key_ = nullptr;
  }
  ~RegKey() {
    if (key_ != nullptr) RegCloseKey(key_);
  }
  RegKey(const RegKey&) = delete;
  RegKey& operator=(const RegKey&) = delete;
  HKEY get() const { return key_; }

 private:
  HKEY key_ = nullptr;
};

}  // namespace

ZNNetworkAdapter ZNNetworkAdapter::CreateForTesting(
    const std::vector<ZNNetworkAdapterInfo>& adapters, const std::vector<Transport>& transports,
    const std::vector<ZNPhysicalNicInfo>& cards) {
  ZNNetworkAdapter result{ForTesting()};
  result.adapters_ = adapters;
  result.AddTransports(transports);
  result.cards_ = cards;
  return result;
}

ZNNetworkAdapter::ZNNetworkAdapter() {
  GetMacIdByIPHelp();
  GetMacIdByNetBiosEnum();
  GetPhysicalNicInfo();
}

ZNNetworkAdapter::~ZNNetworkAdapter() {}

void ZNNetworkAdapter::GetMacIdByIPHelp() {
  typedef DWORD(WINAPI * GetAdaptersInfoFn)(PIP_ADAPTER_INFO, PULONG);
  ZNSharedLibrary iphlpapi;
  if (!iphlpapi.LoadSharedLib(L"Iphlpapi.dll")) return;
  GetAdaptersInfoFn getAdaptersInfo = Bind<GetAdaptersInfoFn>(iphlpapi, "GetAdaptersInfo");
  if (getAdaptersInfo == nullptr) return;
  ULONG size = 0;
  // Called without a buffer, this only reports the size needed. If the adapter set outgrows that
  // size before the second call, that call fails and the list stays empty. The rounding up below
  // never gives less than size: 700 bytes become 88 elements, which are 704 bytes.
  getAdaptersInfo(nullptr, &size);
  if (size == 0) return;
  // IP_ADAPTER_INFO holds pointers: keep the buffer aligned for them.
  std::vector<unsigned long long> buffer((size + sizeof(unsigned long long) - 1) /
                                         sizeof(unsigned long long));
  IP_ADAPTER_INFO* first = reinterpret_cast<IP_ADAPTER_INFO*>(buffer.data());
  if (getAdaptersInfo(first, &size) != ERROR_SUCCESS) return;
  for (const IP_ADAPTER_INFO* adapter = first; adapter != nullptr; adapter = adapter->Next) {
    // The constructor reads the interface row for this index, so the state and counters are a
    // snapshot taken here, one lookup per adapter.
    ZNNetworkAdapterInfo info(adapter->Index);
    info.adapterName = ZNStringConvert::CharToZNString(adapter->AdapterName);
    info.description = ZNStringConvert::CharToZNString(adapter->Description);
    info.SetMacAddress(adapter->Address);
    info.ipAddress = ZNStringConvert::CharToZNString(adapter->IpAddressList.IpAddress.String);
    info.ipMask = ZNStringConvert::CharToZNString(adapter->IpAddressList.IpMask.String);
    info.gateway = ZNStringConvert::CharToZNString(adapter->GatewayList.IpAddress.String);
    adapters_.push_back(info);
  }
}

void ZNNetworkAdapter::GetMacIdByNetBiosEnum() {
  typedef NET_API_STATUS(WINAPI * FreeFn)(LPVOID);
  typedef NET_API_STATUS(WINAPI * EnumFn)(LMSTR, DWORD, LPBYTE*, DWORD, LPDWORD, LPDWORD, LPDWORD);
  ZNSharedLibrary netapi;
  if (!netapi.LoadSharedLib(L"netapi32.dll")) return;
  FreeFn bufferFree = Bind<FreeFn>(netapi, "NetApiBufferFree");
  EnumFn transportEnum = Bind<EnumFn>(netapi, "NetWkstaTransportEnum");
  if (bufferFree == nullptr || transportEnum == nullptr) return;
  LPBYTE buffer = nullptr;
  DWORD read = 0;
  DWORD total = 0;
  // MAX_PREFERRED_LENGTH lets the service allocate as much as the data needs, so one call fetches
  // the transports and no resume handle is passed.
  const NET_API_STATUS status =
      transportEnum(nullptr, 0, &buffer, MAX_PREFERRED_LENGTH, &read, &total, nullptr);
  if (status == NERR_Success && buffer != nullptr) {
    const WKSTA_TRANSPORT_INFO_0* entries = reinterpret_cast<WKSTA_TRANSPORT_INFO_0*>(buffer);
    std::vector<Transport> transports;
    for (DWORD i = 0; i < read; ++i) {
      transports.emplace_back(
          entries[i].wkti0_transport_name ? entries[i].wkti0_transport_name : L"",
          entries[i].wkti0_transport_address ? entries[i].wkti0_transport_address : L"");
    }
    // The names and addresses were copied into wstrings above, because the entries point into the
    // buffer that is freed below.
    AddTransports(transports);
  }
  if (buffer != nullptr) bufferFree(buffer);
}

void ZNNetworkAdapter::AddTransports(const std::vector<Transport>& transports) {
  // The first transport the service reports is never a card of its own.
  for (size_t i = 1; i < transports.size(); ++i) {
    unsigned char mac[6];
    ParseTransportAddress(transports[i].second, mac);
    AddNetBiosMACAddress(transports[i].first, mac);
  }
}

void ZNNetworkAdapter::AddNetBiosMACAddress(const std::wstring& transportName,
                                            const unsigned char mac[6]) {
  ZNNetBiosInfo info;
  memcpy(info.mac, mac, 6);
  ZNStringUtils::Format(info.macText, L"%02x%02x%02x%02x%02x%02x", mac[0], mac[1], mac[2], mac[3],
                        mac[4], mac[5]);
  // Taken from the last opening to the last closing brace, both included, so that the text
  // compares equal to a card's service name: "\Device\NetBT_Tcpip_{AB}" gives "{AB}". Without a
  // proper pair the GUID stays empty, but the entry is still stored and can be found by its MAC.
  const size_t open = transportName.rfind(L'{');
  const size_t close = transportName.rfind(L'}');
  if (open != std::wstring::npos && close != std::wstring::npos && open < close) {
    info.guid = transportName.substr(open, close - open + 1);
  }
  // One entry per MAC: the first transport that reports an address keeps its GUID, and later ones
  // with the same address are dropped.
  for (const ZNNetBiosInfo& known : netBios_) {
    if (known.macText == info.macText) return;
  }
  netBios_.push_back(info);
}

std::wstring ZNNetworkAdapter::ReadRegString(HKEY key, const wchar_t* name) {
  wchar_t buffer[261];
  memset(buffer, 0, sizeof(buffer));
  // 520 bytes are 260 characters, one fewer than the buffer holds, so the last element is out of
  // the query's reach and can end a value stored without a terminator. A longer value makes the
  // query fail and gives an empty text.
  DWORD size = 520;
  if (RegQueryValueExW(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(buffer), &size) !=
      ERROR_SUCCESS) {
    return std::wstring();
  }
  buffer[260] = L'\0';
  return buffer;
}

void ZNNetworkAdapter::GetPhysicalNicInfo() {
  RegKey cards(HKEY_LOCAL_MACHINE, kCardsKey);
  if (cards.get() == nullptr) return;
  DWORD count = 0;
  DWORD longest = 0;
  // RegQueryInfoKeyW gives the longest subkey name without its terminator, hence the extra room in
  // the name buffer. The two limits of 1024 bound both the loop and the allocation; beyond them no
  // card is listed.
  if (RegQueryInfoKeyW(cards.get(), nullptr, nullptr, nullptr, &count, &longest, nullptr, nullptr,
                       nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS ||
      count > 1024 || longest > 1024) {
    return;
  }
  std::vector<wchar_t> name(longest + 2, L'\0');
  for (DWORD i = 0; i < count; ++i) {
    // Reset on every round, because RegEnumKeyExW takes the buffer's capacity here and overwrites
    // it with the length of the name it returns.
    DWORD length = longest + 1;
    if (RegEnumKeyExW(cards.get(), i, name.data(), &length, nullptr, nullptr, nullptr, nullptr) !=
        ERROR_SUCCESS) {
      continue;
    }
    RegKey card(cards.get(), name.data());
    if (card.get() == nullptr) continue;
    ZNPhysicalNicInfo info;
    info.serviceName = ReadRegString(card.get(), L"ServiceName");
    info.description = ReadRegString(card.get(), L"Description");
    // connectionName doubles as the verdict on the card. It is filled only when the Connection key
    // has a Name, and cleared again when the TCP/IP interface key won't open, so the single test
    // at the end covers both conditions.
    if (!info.serviceName.empty()) {
      std::wstring connectionPath;
      ZNStringUtils::Format(connectionPath, kConnectionKeyFormat, info.serviceName.c_str());
      RegKey connection(HKEY_LOCAL_MACHINE, connectionPath);
      if (connection.get() != nullptr) {
        info.connectionName = ReadRegString(connection.get(), L"Name");
      }
      if (!info.connectionName.empty()) {
        RegKey tcpip(HKEY_LOCAL_MACHINE, kTcpipKeyPrefix + info.serviceName);
        if (tcpip.get() == nullptr) info.connectionName.clear();
      }
    }
    if (!info.connectionName.empty()) cards_.push_back(info);
  }
}

bool ZNNetworkAdapter::IsPhysicalNic(const std::wstring& guid) const {
  for (const ZNPhysicalNicInfo& card : cards_) {
    // An exact, case-sensitive comparison. A transport with an empty GUID matches no card read
    // from the registry, since those without a service name are not stored.
    if (card.serviceName == guid) return true;
  }
  return false;
}

// Appends to both outputs without clearing them and keeps the order of adapters_ and netBios_, on
// which the tie-breaking in SelectMacAddress depends.
void ZNNetworkAdapter::FilterPhysicalNicInfoList(std::vector<ZNNetworkAdapterInfo>& adapters,
                                                 std::vector<ZNNetBiosInfo>& netBios) const {
  for (const ZNNetBiosInfo& entry : netBios_) {
    if (IsPhysicalNic(entry.guid)) netBios.push_back(entry);
  }
  for (const ZNNetworkAdapterInfo& adapter : adapters_) {
    if (IsPhysicalNic(adapter.adapterName)) adapters.push_back(adapter);
  }
}

std::wstring ZNNetworkAdapter::SelectMacAddress() const {
  std::vector<ZNNetworkAdapterInfo> adapters;
  std::vector<ZNNetBiosInfo> netBios;
  FilterPhysicalNicInfoList(adapters, netBios);
  if (adapters.empty() && netBios.empty()) return std::wstring();
  const ZNNetworkAdapterInfo* best = nullptr;
  std::wstring fallback;
  for (const ZNNetworkAdapterInfo& adapter : adapters) {
    if (adapter.GetState() != kOperational) {
      // Overwritten on each pass, so the last adapter that is not operational stays. It counts
      // only when best is null: a down adapter with 900 bytes loses to an operational one with 1.
      fallback = adapter.GetMacAddress();
    } else if (best == nullptr || adapter.GetReceiveBytes() > best->GetReceiveBytes()) {
      best = &adapter;
    }
  }
  std::wstring result = best != nullptr ? best->GetMacAddress() : fallback;
  if (result.empty()) {
    for (const ZNNetBiosInfo& entry : netBios) {
      if (!entry.macText.empty()) {
        result = entry.macText;
        break;
      }
    }
  }
  return result;
}

void ZNNetworkAdapter::GetPhysicalNicInfoList(std::vector<ZNNetworkAdapterInfo>& adapters) const {
  // Needed only because the filter fills both lists; the transports are discarded.
  std::vector<ZNNetBiosInfo> netBios;
  FilterPhysicalNicInfoList(adapters, netBios);
}

bool ZNNetworkAdapter::FindMacAddress(const std::wstring& macText) const {
  unsigned char mac[6];
  return GetMacAddressData(macText, mac);
}

bool ZNNetworkAdapter::GetMacAddressData(const std::wstring& macText, unsigned char mac[6]) const {
  // An adapter whose MAC was never set has an empty text, so an empty query would otherwise match
  // it.
  if (macText.empty()) return false;
  // Transports are searched before adapters. When nothing matches, mac is left as the caller
  // passed it.
  for (const ZNNetBiosInfo& entry : netBios_) {
    if (entry.macText == macText) {
      memcpy(mac, entry.mac, 6);
      return true;
    }
  }
  for (const ZNNetworkAdapterInfo& adapter : adapters_) {
    if (adapter.GetMacAddress() == macText) {
      adapter.GetMacData(mac);
      return true;
    }
  }
  return false;
}

}  // namespace ZnLib
