#ifndef COMMON_SYSTEM_INTERNAL_ZN_COM_REF_H_
#define COMMON_SYSTEM_INTERNAL_ZN_COM_REF_H_

#include <windows.h>

#include <objbase.h>
#include <oleauto.h>

namespace ZnLib {
namespace internal {

// COM for one call on this thread; undone only when this call's own
// initialisation counted.
class ScopedCom {
 public:
  ScopedCom() {
    const HRESULT result = CoInitialize(nullptr);
    initialized_ = result == S_OK || result == S_FALSE;
  }
  ~ScopedCom() {
    if (initialized_) CoUninitialize();
  }
  ScopedCom(const ScopedCom&) = delete;
  ScopedCom& operator=(const ScopedCom&) = delete;

 private:
  bool initialized_;
};

// One reference to a COM interface.
template <typename T>
class ComRef {
 public:
  ComRef() : pointer_(nullptr) {}
  ~ComRef() {
    if (pointer_ != nullptr) pointer_->Release();
  }
  ComRef(const ComRef&) = delete;
  ComRef& operator=(const ComRef&) = delete;
  T* operator->() const { return pointer_; }
  T* Get() const { return pointer_; }
  T** Out() { return &pointer_; }
  void** OutVoid() { return reinterpret_cast<void**>(&pointer_); }

 private:
  T* pointer_;
};

// A VT_I4 variant, the index that automation collections take.
inline VARIANT IndexVariant(long index) {
  VARIANT variant;
  VariantInit(&variant);
  variant.vt = VT_I4;
  variant.lVal = index;
  return variant;
}

}  // namespace internal
}  // namespace ZnLib

#endif  // COMMON_SYSTEM_INTERNAL_ZN_COM_REF_H_
