#ifndef COMMON_SYSTEM_ZN_PROCESS_EVENT_SINK_H_
#define COMMON_SYSTEM_ZN_PROCESS_EVENT_SINK_H_

#include <windows.h>

#include <wbemcli.h>

#include "common/foundation/zn_export.h"
#include "common/system/zn_wmi_process_event_handler.h"

namespace ZnLib {

// A WMI object sink that turns __InstanceCreationEvent and
// __InstanceDeletionEvent of processes, and Win32_Process objects, into calls
// on a handler. The caller connects to WMI, runs its query with this sink
// and keeps the handler alive while the sink is registered.
//
// A COM object: made with new, counted from 0, deleted by its last Release.
// A copy starts at count 0 with the same handler. Nothing thrown inside
// Indicate crosses COM: an allocation failure gives E_OUTOFMEMORY, anything
// else the handler throws WBEM_E_FAILED.
class ZN_API ZNProcessEventSink : public IWbemObjectSink {
 public:
  explicit ZNProcessEventSink(ZNWMIProcessEventHandler* handler);
  ZNProcessEventSink(const ZNProcessEventSink& other);
  ZNProcessEventSink& operator=(const ZNProcessEventSink& other);
  virtual ~ZNProcessEventSink();

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override;
  ULONG STDMETHODCALLTYPE AddRef() override;
  ULONG STDMETHODCALLTYPE Release() override;
  HRESULT STDMETHODCALLTYPE Indicate(LONG count, IWbemClassObject** objects) override;
  HRESULT STDMETHODCALLTYPE SetStatus(LONG flags, HRESULT result, BSTR text,
                                      IWbemClassObject* object) override;

  // Reads "ProcessID" into `processId` (left alone when it can't be read)
  // and "Name" into `name`, cut to `size` characters with its NUL; without a
  // name the buffer is zeroed. A zero `size` writes nothing. E_POINTER for
  // a null object or id.
  static HRESULT GetProcessInfo(IWbemClassObject* object, unsigned long* processId,
                                wchar_t* name, unsigned size);

 private:
  void Dispatch(IWbemClassObject* object);

  LONG references_;
  LONG done_;
  ZNWMIProcessEventHandler* handler_;
};

}  // namespace ZnLib

#endif  // COMMON_SYSTEM_ZN_PROCESS_EVENT_SINK_H_
