/*
 * Receives batches of WMI objects through Indicate and turns them into handler calls. Dispatch
 * picks the call by class name: creation and deletion events are unwrapped to their
 * TargetInstance, while Win32_Process objects are used directly, and GetProcessInfo reads the id
 * and name in both cases. The reference count starts at 0 and the last Release deletes the object,
 * so it must be created with new and given an AddRef before others use it.
 */
#include "common/system/zn_process_event_sink.h"

#include <oleauto.h>

#include <cstring>
#include <new>

namespace ZnLib {

namespace {

const IID kIUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const IID kIWbemObjectSink = {0x7C857801, 0x7381, 0x11CF, {0x88, 0x4D, 0x00, 0xAA, 0x00, 0x4B, 0x2E, 0x24}};

const IID kIWbemClassObject = {0xDC12A681, 0x737F, 0x11CF, {0x88, 0x4D, 0x00, 0xAA, 0x00, 0x4B, 0x2E, 0x24}};

const unsigned kNameSize = 260;

// A BSTR owned for one scope; a failed allocation throws std::bad_alloc,
// which Indicate turns into E_OUTOFMEMORY.
class ScopedBstr {
 public:
  // SysAllocString also returns null for null text, so that throws as well.
  explicit ScopedBstr(const wchar_t* text) : value_(SysAllocString(text)) {
    if (value_ == nullptr) throw std::bad_alloc();
  }
  ~ScopedBstr() { SysFreeString(value_); }
  ScopedBstr(const ScopedBstr&) = delete;
  ScopedBstr& operator=(const ScopedBstr&) = delete;
  BSTR get() const { return value_; }

 private:
  BSTR value_;
};

class ScopedVariant {
 public:
  // VariantInit makes the later VariantClear valid even when nothing was stored. The clear frees
  // the string or releases the interface held, so pointers taken from the variant must not outlive
  // this object.
  ScopedVariant() { VariantInit(&value_); }
  ~ScopedVariant() { VariantClear(&value_); }
  ScopedVariant(const ScopedVariant&) = delete;
  ScopedVariant& operator=(const ScopedVariant&) = delete;
  VARIANT* get() { return &value_; }

 private:
  VARIANT value_;
};

bool Equals(BSTR value, const wchar_t* text) {
  ScopedBstr other(text);
  // VARCMP_EQ is 1 and VARCMP_LT is 0, so testing for S_OK or plain success would give wrong
  // answers. Flags of 0 keep the comparison case-sensitive.
  return VarBstrCmp(value, other.get(), LOCALE_USER_DEFAULT, 0) == static_cast<HRESULT>(VARCMP_EQ);
}

}  // namespace

ZNProcessEventSink::ZNProcessEventSink(ZNWMIProcessEventHandler* handler)
    : references_(0), done_(0), handler_(handler) {}

// The copy starts at 0 references, because those counted on the other object don't point here.
ZNProcessEventSink::ZNProcessEventSink(const ZNProcessEventSink& other)
    : references_(0), done_(other.done_), handler_(other.handler_) {}

ZNProcessEventSink& ZNProcessEventSink::operator=(const ZNProcessEventSink& other) {
  // The count belongs to this object's own references.
  done_ = other.done_;
  handler_ = other.handler_;
  return *this;
}

ZNProcessEventSink::~ZNProcessEventSink() { done_ = 1; }

HRESULT ZNProcessEventSink::QueryInterface(REFIID iid, void** object) {
  if (object == nullptr) return E_POINTER;
  if (IsEqualIID(iid, kIUnknown) || IsEqualIID(iid, kIWbemObjectSink)) {
    *object = static_cast<IWbemObjectSink*>(this);
    // The caller receives its own reference and must release it.
    AddRef();
    return S_OK;
  }
  *object = nullptr;
  return E_NOINTERFACE;
}

ULONG ZNProcessEventSink::AddRef() { return InterlockedIncrement(&references_); }

ULONG ZNProcessEventSink::Release() {
  // The result is kept in a local because members can't be read after the delete.
  const LONG left = InterlockedDecrement(&references_);
  if (left == 0) {
    done_ = 1;
    delete this;
  }
  return left;
}

HRESULT ZNProcessEventSink::Indicate(LONG count, IWbemClassObject** objects) {
  if (count > 0 && objects == nullptr) return WBEM_E_INVALID_PARAMETER;
  // Exceptions must not cross the COM boundary, including ones thrown by the handler. A throw ends
  // the batch, and the objects after it are not dispatched.
  try {
    for (LONG i = 0; i < count; ++i) {
      if (objects[i] != nullptr) Dispatch(objects[i]);
    }
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (...) {
    return WBEM_E_FAILED;
  }
  return WBEM_S_NO_ERROR;
}

void ZNProcessEventSink::Dispatch(IWbemClassObject* object) {
  ScopedVariant className;
  if (FAILED(object->Get(L"__Class", 0, className.get(), nullptr, nullptr)) ||
      V_VT(className.get()) != VT_BSTR) {
    return;
  }
  // Borrowed from className, which stays in scope for all the comparisons below.
  const BSTR type = V_BSTR(className.get());
  const bool created = Equals(type, L"__InstanceCreationEvent");
  if (created || Equals(type, L"__InstanceDeletionEvent")) {
    ScopedVariant target;
    if (FAILED(object->Get(L"TargetInstance", 0, target.get(), nullptr, nullptr)) ||
        V_VT(target.get()) != VT_UNKNOWN || V_UNKNOWN(target.get()) == nullptr) {
      return;
    }
    // QueryInterface adds a reference of its own, separate from the one target holds, and the
    // Release below balances it.
    IWbemClassObject* process = nullptr;
    if (FAILED(V_UNKNOWN(target.get())
                   ->QueryInterface(kIWbemClassObject, reinterpret_cast<void**>(&process))) ||
        process == nullptr) {
      return;
    }
    // Stays 0 when the process id can't be read.
    unsigned long id = 0;
    wchar_t name[kNameSize];
    GetProcessInfo(process, &id, name, kNameSize);
    // Released before the handler runs, so a throwing handler can't leak it; id and name are
    // already local copies.
    process->Release();
    if (handler_ == nullptr) return;
    if (created) {
      handler_->OnProcessCreated(id, name);
    } else {
      handler_->OnProcessDeleted(id, name);
    }
    return;
  }
  if (Equals(type, L"Win32_Process")) {
    unsigned long id = 0;
    wchar_t name[kNameSize];
    GetProcessInfo(object, &id, name, kNameSize);
    if (handler_ != nullptr) handler_->OnProcessInstance(id, name);
  }
}

// Status reports are accepted and ignored.
HRESULT ZNProcessEventSink::SetStatus(LONG, HRESULT, BSTR, IWbemClassObject*) {
  return WBEM_S_NO_ERROR;
}

// Reads the two properties independently and returns S_OK even when one is missing: the id then
// keeps the caller's value, and the name becomes empty.
HRESULT ZNProcessEventSink::GetProcessInfo(IWbemClassObject* object, unsigned long* processId,
                                           wchar_t* name, unsigned size) {
  if (object == nullptr || processId == nullptr) return E_POINTER;
  {
    ScopedVariant id;
    // WMI hands 32-bit unsigned values over as VT_I4, so the variant is converted in place before
    // the unsigned member is read.
    if (SUCCEEDED(object->Get(L"ProcessID", 0, id.get(), nullptr, nullptr)) &&
        SUCCEEDED(VariantChangeType(id.get(), id.get(), 0, VT_UI4))) {
      *processId = V_UI4(id.get());
    }
  }
  // Lets a caller ask for the id alone, and keeps size - 1 below from wrapping at 0.
  if (name == nullptr || size == 0) return S_OK;
  ScopedVariant text;
  if (SUCCEEDED(object->Get(L"Name", 0, text.get(), nullptr, nullptr)) &&
      V_VT(text.get()) == VT_BSTR && V_BSTR(text.get()) != nullptr) {
    const unsigned length = SysStringLen(V_BSTR(text.get()));
    // One element is kept for the terminator: with a size of 260, a 300-character name is cut to
    // 259.
    const unsigned copied = length < size - 1 ? length : size - 1;
    std::memcpy(name, V_BSTR(text.get()), copied * sizeof(wchar_t));
    name[copied] = L'\0';
  } else {
    std::memset(name, 0, size * sizeof(wchar_t));
  }
  return S_OK;
}

}  // namespace ZnLib
