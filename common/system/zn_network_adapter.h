#ifndef COMMON_SYSTEM_ZN_NETWORK_ADAPTER_H_
#define COMMON_SYSTEM_ZN_NETWORK_ADAPTER_H_

#include <string>
#include <utility>
#include <vector>

#include "common/foundation/zn_export.h"
#include "common/system/zn_network_adapter_info.h"

namespace ZnLib {

// The machine's network adapters and the one MAC address that identifies the
// machine to the web API. The constructor gathers three lists once (IP
// Helper adapters, NetBIOS transports, the physical cards the registry
// lists); queries never refresh them.
//
// An adapter or transport is physical when its GUID text is the service name
// of a registered card that the control panel names as a connection and that
// has a TCP/IP interface key. SelectMacAddress gives 12 lower-case hex digits
// or an empty text, nothing else.
//
// System failures leave the affected list empty and are not reported. An
// object belongs to the thread that made it.
class ZN_API ZNNetworkAdapter {
 public:
  struct ZNNetBiosInfo {
    std::wstring guid;  // in braces, or empty
    std::wstring macText;
    unsigned char mac[6];
  };

  struct ZNPhysicalNicInfo {
    std::wstring serviceName;  // the card's GUID text in braces
    std::wstring description;
    std::wstring connectionName;
  };

  // A NetBIOS transport as the workstation service names it: the transport
  // name and its address text (12 hex digits).
  typedef std::pair<std::wstring, std::wstring> Transport;

  // An object over given lists instead of the machine's. The transports go
  // through the same reading as enumerated ones (the first is skipped).
  static ZNNetworkAdapter CreateForTesting(const std::vector<ZNNetworkAdapterInfo>& adapters,
                                           const std::vector<Transport>& transports,
                                           const std::vector<ZNPhysicalNicInfo>& cards);

  ZNNetworkAdapter();
  ~ZNNetworkAdapter();
  ZNNetworkAdapter(const ZNNetworkAdapter&) = default;
  ZNNetworkAdapter& operator=(const ZNNetworkAdapter&) = default;

  // The operational physical adapter with the most received bytes (the
  // earlier on a tie), else the last physical adapter that is not
  // operational, else the first physical NetBIOS transport; empty when none.
  std::wstring SelectMacAddress() const;
  // Appends the physical adapters in IP Helper order.
  void GetPhysicalNicInfoList(std::vector<ZNNetworkAdapterInfo>& adapters) const;
  // Any adapter or transport, physical or not, with this MAC text.
  bool FindMacAddress(const std::wstring& macText) const;
  bool GetMacAddressData(const std::wstring& macText, unsigned char mac[6]) const;

 private:
  struct ForTesting {};
  explicit ZNNetworkAdapter(ForTesting) {}

  void GetMacIdByIPHelp();
  void GetMacIdByNetBiosEnum();
  void GetPhysicalNicInfo();
  void AddTransports(const std::vector<Transport>& transports);
  void FilterPhysicalNicInfoList(std::vector<ZNNetworkAdapterInfo>& adapters,
                                 std::vector<ZNNetBiosInfo>& netBios) const;
  bool IsPhysicalNic(const std::wstring& guid) const;
  static std::wstring ReadRegString(HKEY key, const wchar_t* name);
  void AddNetBiosMACAddress(const std::wstring& transportName, const unsigned char mac[6]);

  std::vector<ZNNetworkAdapterInfo> adapters_;
  std::vector<ZNNetBiosInfo> netBios_;
  std::vector<ZNPhysicalNicInfo> cards_;
};

}  // namespace ZnLib

#endif  // COMMON_SYSTEM_ZN_NETWORK_ADAPTER_H_
