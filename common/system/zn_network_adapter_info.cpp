/*
 * Holds one adapter's MAC, as bytes and as text, together with the MIB_IFROW that supplies its
 * state and counters. The indexed constructor fills the row once, and SetMacAddress writes both
 * forms of the MAC so that they always agree.
 */
#include "common/system/zn_network_adapter_info.h"

#include <string.h>

#include "common/foundation/zn_shared_library.h"
#include "common/foundation/zn_string_utils.h"

namespace ZnLib {

ZNNetworkAdapterInfo::ZNNetworkAdapterInfo() {
  memset(mac_, 0, sizeof(mac_));
  memset(&row_, 0, sizeof(row_));
}

// Delegating first zeroes mac_ and row_, so the early returns leave no member uninitialised.
ZNNetworkAdapterInfo::ZNNetworkAdapterInfo(unsigned long index) : ZNNetworkAdapterInfo() {
  // GetIfEntry reads dwIndex to know which interface is meant, so it has to be set before the
  // call.
  row_.dwIndex = index;
  typedef DWORD(WINAPI * GetIfEntryFn)(PMIB_IFROW);
  ZNSharedLibrary iphlpapi;
  if (!iphlpapi.LoadSharedLib(L"Iphlpapi.dll")) return;
  GetIfEntryFn getIfEntry = reinterpret_cast<GetIfEntryFn>(
      reinterpret_cast<void*>(iphlpapi.GetSharedLibProc("GetIfEntry")));
  if (getIfEntry == nullptr) return;
  // A failed lookup must not leave the requested index behind, as the row would then look like a
  // real one.
  if (getIfEntry(&row_) != NO_ERROR) memset(&row_, 0, sizeof(row_));
}

const std::wstring& ZNNetworkAdapterInfo::GetMacAddress() const { return macText_; }

void ZNNetworkAdapterInfo::GetMacData(unsigned char mac[6]) const { memcpy(mac, mac_, 6); }

void ZNNetworkAdapterInfo::SetMacAddress(const unsigned char mac[6]) {
  memcpy(mac_, mac, 6);
  ZNStringUtils::Format(macText_, L"%02x%02x%02x%02x%02x%02x", mac[0], mac[1], mac[2], mac[3],
                        mac[4], mac[5]);
}

unsigned long ZNNetworkAdapterInfo::GetReceiveBytes() const { return row_.dwInOctets; }

unsigned long ZNNetworkAdapterInfo::GetSendBytes() const { return row_.dwOutOctets; }

unsigned long ZNNetworkAdapterInfo::GetState() const { return row_.dwOperStatus; }

unsigned long ZNNetworkAdapterInfo::getIndex() const { return row_.dwIndex; }

void ZNNetworkAdapterInfo::SetInterfaceRowForTesting(const MIB_IFROW& row) { row_ = row; }

}  // namespace ZnLib
