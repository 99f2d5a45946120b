#ifndef COMMON_SYSTEM_ZN_NETWORK_ADAPTER_INFO_H_
#define COMMON_SYSTEM_ZN_NETWORK_ADAPTER_INFO_H_

#include <winsock2.h>

#include <windows.h>

#include <iphlpapi.h>

#include <string>

#include "common/foundation/zn_export.h"

namespace ZnLib {

// One network adapter as IP Helper reports it, with its interface counters
// read once at construction. A plain value: the programs hold it in vectors
// that cross the library boundary, so its layout is part of the interface.
class ZN_API ZNNetworkAdapterInfo {
 public:
  ZNNetworkAdapterInfo();
  // Reads the interface row of `index` (GetIfEntry); when that fails the
  // whole row stays zero, index and state included.
  explicit ZNNetworkAdapterInfo(unsigned long index);

  // 12 lower-case hex digits.
  const std::wstring& GetMacAddress() const;
  void GetMacData(unsigned char mac[6]) const;
  void SetMacAddress(const unsigned char mac[6]);
  unsigned long GetReceiveBytes() const;
  unsigned long GetSendBytes() const;
  // 5 (IF_OPER_STATUS_OPERATIONAL) when the adapter is up.
  unsigned long GetState() const;
  unsigned long getIndex() const;

  // Gives the counters and state that the selection rules look at, for
  // tests that can't make real adapters.
  void SetInterfaceRowForTesting(const MIB_IFROW& row);

  std::wstring adapterName;  // the GUID text in braces
  std::wstring description;
  std::wstring ipAddress;  // first address, dotted
  std::wstring ipMask;
  std::wstring gateway;

 private:
  std::wstring macText_;
  unsigned char mac_[6];
  MIB_IFROW row_;
};

}  // namespace ZnLib

#endif  // COMMON_SYSTEM_ZN_NETWORK_ADAPTER_INFO_H_
