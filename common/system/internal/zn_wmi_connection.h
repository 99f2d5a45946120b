#ifndef COMMON_SYSTEM_INTERNAL_ZN_WMI_CONNECTION_H_
#define COMMON_SYSTEM_INTERNAL_ZN_WMI_CONNECTION_H_

#include <windows.h>

#include <objbase.h>
#include <oleauto.h>
#include <stdint.h>
#include <wbemidl.h>

#include <string>

namespace ZnLib {
namespace internal {

// One WMI connection to ROOT\CIMV2 on the calling thread, closed by the
// destructor. COM is uninitialised only when this object's own
// initialisation counted, so a caller's apartment is never torn down.
class WmiConnection {
 public:
  WmiConnection() {
    static const CLSID kWbemLocatorClass = {
        0x4590f811, 0x1d3a, 0x11d0, {0x89, 0x1f, 0x00, 0xaa, 0x00, 0x4b, 0x2e, 0x24}};
    static const IID kWbemLocatorInterface = {
        0xdc12a687, 0x737f, 0x11cf, {0x88, 0x4d, 0x00, 0xaa, 0x00, 0x4b, 0x2e, 0x24}};
    const HRESULT init = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    comInitialized_ = init == S_OK || init == S_FALSE;
    if (FAILED(init) && init != RPC_E_CHANGED_MODE) return;
    const HRESULT security =
        CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_DEFAULT,
                             RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE, nullptr);
    // Security is process-wide and set once; a later call answers
    // RPC_E_TOO_LATE and the earlier settings hold.
    if (FAILED(security) && security != RPC_E_TOO_LATE) return;
    if (FAILED(CoCreateInstance(kWbemLocatorClass, nullptr, CLSCTX_INPROC_SERVER,
                                kWbemLocatorInterface, reinterpret_cast<void**>(&locator_)))) {
      locator_ = nullptr;
      return;
    }
    BSTR root = SysAllocString(L"ROOT\\CIMV2");
    const HRESULT connected =
        locator_->ConnectServer(root, nullptr, nullptr, nullptr, 0, nullptr, nullptr, &service_);
    SysFreeString(root);
    if (FAILED(connected)) {
      service_ = nullptr;
      return;
    }
    CoSetProxyBlanket(service_, RPC_C_AUTHN_DEFAULT, RPC_C_AUTHZ_NONE, nullptr,
                      RPC_C_AUTHN_LEVEL_CALL, RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE);
  }
  ~WmiConnection() {
    if (service_ != nullptr) service_->Release();
    if (locator_ != nullptr) locator_->Release();
    if (comInitialized_) CoUninitialize();
  }
  WmiConnection(const WmiConnection&) = delete;
  WmiConnection& operator=(const WmiConnection&) = delete;

  bool IsOpen() const { return service_ != nullptr; }

  // The 32-bit integer property of the object at `path`.
  bool GetUInt32(const std::wstring& path, const wchar_t* property, uint32_t& value) {
    if (service_ == nullptr) return false;
    BSTR objectPath = SysAllocString(path.c_str());
    IWbemClassObject* object = nullptr;
    const HRESULT got = service_->GetObject(objectPath, 0, nullptr, &object, nullptr);
    SysFreeString(objectPath);
    if (FAILED(got) || object == nullptr) return false;
    const bool ok = ReadUInt32(object, property, value);
    object->Release();
    return ok;
  }

  // The instances of `className`, shallow; null when the enumeration can't
  // be had. The caller releases it.
  IEnumWbemClassObject* EnumerateInstances(const wchar_t* className) {
    if (service_ == nullptr) return nullptr;
    BSTR name = SysAllocString(className);
    IEnumWbemClassObject* instances = nullptr;
    const HRESULT got = service_->CreateInstanceEnum(name, WBEM_FLAG_SHALLOW, nullptr, &instances);
    SysFreeString(name);
    return SUCCEEDED(got) ? instances : nullptr;
  }

  // A property as a 32-bit integer; false (value untouched) when missing,
  // VT_NULL or not an integer.
  static bool ReadUInt32(IWbemClassObject* object, const wchar_t* property, uint32_t& value) {
    VARIANT v;
    VariantInit(&v);
    bool ok = false;
    if (SUCCEEDED(object->Get(property, 0, &v, nullptr, nullptr))) {
      if (v.vt == VT_I4 || v.vt == VT_UI4 || v.vt == VT_INT || v.vt == VT_UINT) {
        value = v.ulVal;
        ok = true;
      } else if (v.vt == VT_I2 || v.vt == VT_UI2) {
        value = v.uiVal;
        ok = true;
      }
    }
    VariantClear(&v);
    return ok;
  }

  // A property as text; false (text untouched) when missing, empty, VT_NULL
  // or not convertible.
  static bool ReadText(IWbemClassObject* object, const wchar_t* property, std::wstring& text) {
    VARIANT v;
    VariantInit(&v);
    bool ok = false;
    if (SUCCEEDED(object->Get(property, 0, &v, nullptr, nullptr)) && v.vt != VT_EMPTY &&
        v.vt != VT_NULL) {
      VARIANT asText;
      VariantInit(&asText);
      if (SUCCEEDED(VariantChangeType(&asText, &v, 0, VT_BSTR)) && asText.bstrVal != nullptr) {
        text.assign(asText.bstrVal, SysStringLen(asText.bstrVal));
        ok = true;
      }
      VariantClear(&asText);
    }
    VariantClear(&v);
    return ok;
  }

 private:
  bool comInitialized_ = false;
  IWbemLocator* locator_ = nullptr;
  IWbemServices* service_ = nullptr;
};

}  // namespace internal
}  // namespace ZnLib

#endif  // COMMON_SYSTEM_INTERNAL_ZN_WMI_CONNECTION_H_
