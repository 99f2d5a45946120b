/*
 * Drives the process event sink in two ways: with hand-made WMI objects passed straight to
 * Indicate, and registered with the local WMI service through real asynchronous queries. Fake
 * objects serve properties from a table, the sink turns them into handler calls, and a recording
 * handler stores those calls for comparison. The recorder is locked because WMI delivers on
 * threads of its own while the test thread reads. Reference counts matter throughout: a fake
 * object starts at one, a sink at zero, so each test that feeds or registers a sink takes its own
 * reference first.
 */
#include "common/system/zn_process_event_sink.h"

#include <windows.h>

#include <oleauto.h>
#include <wbemcli.h>

#include <map>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/folder_link.h"
#include "testing/starts_threads.h"
#include "testing/test_env.h"
#include "testing/wait_until.h"

namespace ZnLib {
namespace {

// A WMI object that answers Get from a table of properties; everything else
// is not needed by the sink.
class FakeObject : public IWbemClassObject {
 public:
  FakeObject() = default;
  // Clearing a VARIANT frees its string or releases its object, so the last Release of an event
  // also gives up the target instance stored in it.
  virtual ~FakeObject() {
    for (auto& p : properties_) VariantClear(&p.second);
  }
  // Returns the object itself so that properties can be chained onto a new expression. Set each
  // name once per object: the map assignment overwrites a VARIANT without clearing it.
  FakeObject* Text(const wchar_t* name, const std::wstring& value) {
    VARIANT v;
    VariantInit(&v);
    V_VT(&v) = VT_BSTR;
    V_BSTR(&v) = SysAllocStringLen(value.data(), static_cast<UINT>(value.size()));
    // A plain struct copy: the map now owns the BSTR, so `v` must not be cleared here.
    properties_[name] = v;
    return this;
  }
  FakeObject* Int(const wchar_t* name, LONG value) {
    VARIANT v;
    VariantInit(&v);
    V_VT(&v) = VT_I4;
    V_I4(&v) = value;
    properties_[name] = v;
    return this;
  }
  // No AddRef is made, so a freshly created object can be passed in without a Release afterwards.
  // A null `value` is allowed and gives a VT_UNKNOWN property with a null pointer, one of the
  // cases the sink has to skip.
  FakeObject* Object(const wchar_t* name, IUnknown* value) {
    VARIANT v;
    VariantInit(&v);
    V_VT(&v) = VT_UNKNOWN;
    V_UNKNOWN(&v) = value;  // the property takes the reference
    properties_[name] = v;
    return this;
  }
  LONG references() const { return references_; }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IWbemClassObject)) {
      *object = static_cast<IWbemClassObject*>(this);
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return InterlockedIncrement(&references_); }
  ULONG STDMETHODCALLTYPE Release() override {
    // The result is kept in a local because the member is gone once the object has deleted itself.
    const LONG left = InterlockedDecrement(&references_);
    if (left == 0) delete this;
    return left;
  }
  // Flags, type and flavor are ignored. The caller gets a copy of its own, a new string or an
  // added object reference, and has to clear it; a missed VariantClear in the sink would show up
  // as a leftover reference on a target.
  HRESULT STDMETHODCALLTYPE Get(LPCWSTR name, LONG, VARIANT* value, CIMTYPE*, LONG*) override {
    auto it = properties_.find(name);
    if (it == properties_.end()) return WBEM_E_NOT_FOUND;
    // VariantCopy clears its destination first, so a VARIANT the caller left uninitialized has to
    // be made empty before it.
    VariantInit(value);
    return VariantCopy(value, &it->second);
  }
  HRESULT STDMETHODCALLTYPE GetQualifierSet(IWbemQualifierSet**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Put(LPCWSTR, LONG, VARIANT*, CIMTYPE) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Delete(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetNames(LPCWSTR, LONG, VARIANT*, SAFEARRAY**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE BeginEnumeration(LONG) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Next(LONG, BSTR*, VARIANT*, CIMTYPE*, LONG*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE EndEnumeration() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetPropertyQualifierSet(LPCWSTR, IWbemQualifierSet**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE Clone(IWbemClassObject**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetObjectText(LONG, BSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SpawnDerivedClass(LONG, IWbemClassObject**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE SpawnInstance(LONG, IWbemClassObject**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE CompareTo(LONG, IWbemClassObject*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetPropertyOrigin(LPCWSTR, BSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE InheritsFrom(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetMethod(LPCWSTR, LONG, IWbemClassObject**,
                                      IWbemClassObject**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE PutMethod(LPCWSTR, LONG, IWbemClassObject*,
                                      IWbemClassObject*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE DeleteMethod(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE BeginMethodEnumeration(LONG) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE NextMethod(LONG, BSTR*, IWbemClassObject**,
                                       IWbemClassObject**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE EndMethodEnumeration() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetMethodQualifierSet(LPCWSTR, IWbemQualifierSet**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetMethodOrigin(LPCWSTR, BSTR*) override { return E_NOTIMPL; }

 private:
  // Starts at one, owned by whoever called new; Object() takes that reference over for a nested
  // instance.
  LONG references_ = 1;
  std::map<std::wstring, VARIANT> properties_;
};

struct Call {
  char kind;  // 'c'reated, 'd'eleted, 'i'nstance
  unsigned long id;
  std::wstring name;
  // Lets EXPECT_EQ compare whole vectors of calls, order included.
  bool operator==(const Call& o) const { return kind == o.kind && id == o.id && name == o.name; }
};

class RecordingHandler : public ZNWMIProcessEventHandler {
 public:
  void OnProcessCreated(unsigned long id, wchar_t* name) override { Add('c', id, name); }
  void OnProcessDeleted(unsigned long id, wchar_t* name) override { Add('d', id, name); }
  void OnProcessInstance(unsigned long id, wchar_t* name) override {
    // Thrown before Add, so a failing call leaves no record.
    if (throwOnInstance == 'r') throw std::runtime_error("handler failed");
    if (throwOnInstance == 'm') throw std::bad_alloc();
    Add('i', id, name);
  }
  // Returns a copy made under the lock, so the caller can walk it while WMI's thread goes on
  // adding calls.
  std::vector<Call> Calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  char throwOnInstance = 0;  // 'r'untime error, 'm'emory

 private:
  void Add(char kind, unsigned long id, wchar_t* name) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The name is copied into a std::wstring here, so the record does not depend on the sink's
    // buffer after the callback returns.
    calls_.push_back(Call{kind, id, name});
  }
  std::mutex mutex_;
  std::vector<Call> calls_;
};

// The result carries one reference, which the caller must release or hand to Object().
FakeObject* Process(LONG id, const std::wstring& name) {
  return (new FakeObject)->Text(L"__Class", L"Win32_Process")->Int(L"ProcessID", id)->Text(
      L"Name", name);
}

TEST(ProcessEventSinkTest, TurnsEventsAndInstancesIntoHandlerCalls) {
  RecordingHandler handler;
  ZNProcessEventSink* sink = new ZNProcessEventSink(&handler);
  // The count starts at zero, so without this reference a balanced AddRef and Release inside a
  // call would delete the sink under the test.
  sink->AddRef();
  const std::wstring longName(300, L'x');
  // Nine objects go in and four calls are expected: the created, deleted and plain process, and
  // the process without properties.
  std::vector<FakeObject*> objects = {
      (new FakeObject)
          ->Text(L"__Class", L"__InstanceCreationEvent")
          ->Object(L"TargetInstance", static_cast<IWbemClassObject*>(Process(11, L"a.exe"))),
      (new FakeObject)
          ->Text(L"__Class", L"__InstanceDeletionEvent")
          ->Object(L"TargetInstance", static_cast<IWbemClassObject*>(Process(12, longName))),
      Process(13, L"c.exe"),
      // No target object, a null one, a text one: no call.
      (new FakeObject)->Text(L"__Class", L"__InstanceCreationEvent"),
      (new FakeObject)->Text(L"__Class", L"__InstanceCreationEvent")->Object(L"TargetInstance", nullptr),
      (new FakeObject)->Text(L"__Class", L"__InstanceDeletionEvent")->Text(L"TargetInstance", L"x"),
      // Other classes and objects without one are skipped.
      (new FakeObject)->Text(L"__Class", L"Win32_Service"),
      (new FakeObject)->Int(L"__Class", 5),
      // A process without properties: id left alone, name empty.
      (new FakeObject)->Text(L"__Class", L"Win32_Process"),
  };
  // An array of derived pointers does not convert to an array of base pointers, hence the second
  // vector. It only borrows the objects; `objects` is used to release them.
  std::vector<IWbemClassObject*> raw(objects.begin(), objects.end());
  EXPECT_EQ(sink->Indicate(static_cast<LONG>(raw.size()), raw.data()), WBEM_S_NO_ERROR);
  // Calls come in array order. The 300-character name arrives as 259 characters, which with the
  // NUL fills 260. The last entry has id 0 because a missing ProcessID leaves the sink's starting
  // value in place.
  const std::vector<Call> expected = {
      {'c', 11, L"a.exe"},
      {'d', 12, std::wstring(259, L'x')},
      {'i', 13, L"c.exe"},
      {'i', 0, L""},
  };
  EXPECT_EQ(handler.Calls(), expected);
  for (FakeObject* object : objects) {
    EXPECT_EQ(object->references(), 1) << "the sink keeps no reference";
    object->Release();
  }

  // A throwing handler is answered with an error, not an exception.
  const struct {
    char thrown;
    HRESULT result;
  } failures[] = {{'r', static_cast<HRESULT>(WBEM_E_FAILED)}, {'m', E_OUTOFMEMORY}};
  for (const auto& f : failures) {
    handler.throwOnInstance = f.thrown;
    IWbemClassObject* process = Process(14, L"d.exe");
    // The same sink is used for both failures, so it also has to keep working after the handler
    // has thrown.
    EXPECT_EQ(sink->Indicate(1, &process), f.result) << f.thrown;
    process->Release();
  }
  EXPECT_EQ(sink->SetStatus(0, S_OK, nullptr, nullptr), WBEM_S_NO_ERROR);
  // Zero here shows that neither the successful nor the failing Indicate calls left a reference
  // behind.
  EXPECT_EQ(sink->Release(), 0u);
}

TEST(ProcessEventSinkTest, CountsItsReferencesAndAnswersOnlyItsInterfaces) {
  RecordingHandler handler;
  ZNProcessEventSink* sink = new ZNProcessEventSink(&handler);
  void* out = nullptr;
  EXPECT_EQ(sink->QueryInterface(IID_IWbemObjectSink, &out), S_OK);
  EXPECT_EQ(out, static_cast<IWbemObjectSink*>(sink));
  EXPECT_EQ(sink->QueryInterface(IID_IUnknown, &out), S_OK);
  // `out` still holds the pointer from the query before, so the null check that follows proves
  // that a refusal clears it.
  EXPECT_EQ(sink->QueryInterface(IID_IWbemClassObject, &out), E_NOINTERFACE);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(sink->QueryInterface(IID_IUnknown, nullptr), E_POINTER);
  // Two successful queries made the count 2, and this AddRef makes it 3; the three Release calls
  // below take it back to 0.
  EXPECT_EQ(sink->AddRef(), 3u) << "refused queries leave the count alone";

  // A copy has references of its own.
  ZNProcessEventSink* copy = new ZNProcessEventSink(*sink);
  // The original stands at 3 at this point, so a result of 1 shows the count was not copied.
  EXPECT_EQ(copy->AddRef(), 1u);
  EXPECT_EQ(copy->Release(), 0u);
  EXPECT_EQ(sink->Release(), 2u);
  EXPECT_EQ(sink->Release(), 1u);
  EXPECT_EQ(sink->Release(), 0u);

  unsigned long id = 7;
  // Filled with a marker and no NUL, so that a write of even one character can be noticed.
  wchar_t name[4] = {L'q', L'q', L'q', L'q'};
  IWbemClassObject* process = Process(9, L"long.exe");
  EXPECT_EQ(ZNProcessEventSink::GetProcessInfo(process, nullptr, name, 4), E_POINTER);
  EXPECT_EQ(ZNProcessEventSink::GetProcessInfo(process, &id, name, 0), S_OK);
  EXPECT_EQ(name[0], L'q') << "a zero-size buffer is not written";
  // Room for four characters means three of the name plus the NUL: "long.exe" becomes "lon".
  EXPECT_EQ(ZNProcessEventSink::GetProcessInfo(process, &id, name, 4), S_OK);
  EXPECT_EQ(id, 9u);
  EXPECT_EQ(std::wstring(name), L"lon");
  process->Release();
}

// A connection to the local WMI namespace for one test, COM included.
class WmiServices {
 public:
  // A failed initialization, locator or connection leaves `services_` null instead of throwing, so
  // a test must check get() before using it.
  WmiServices() {
    // S_FALSE, for a thread already initialized the same way, also counts as success and needs its
    // own CoUninitialize; a failure must not be balanced by one.
    initialized_ = SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED));
    if (!initialized_ ||
        CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                         reinterpret_cast<void**>(&locator_)) != S_OK) {
      return;
    }
    BSTR space = SysAllocString(L"ROOT\\CIMV2");
    if (locator_->ConnectServer(space, nullptr, nullptr, nullptr, 0, nullptr, nullptr, &services_) != S_OK) {
      services_ = nullptr;
    }
    SysFreeString(space);
    if (services_ != nullptr) {
      // Sets the security of this one proxy and leaves process-wide COM security alone.
      // Impersonation level lets WMI act as the calling user when it gathers the data.
      CoSetProxyBlanket(services_, RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr, RPC_C_AUTHN_LEVEL_CALL,
                        RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE);
    }
  }
  ~WmiServices() {
    // Both interfaces must be released before CoUninitialize, which may unload the code behind
    // them.
    if (services_ != nullptr) services_->Release();
    if (locator_ != nullptr) locator_->Release();
    if (initialized_) CoUninitialize();
  }
  WmiServices(const WmiServices&) = delete;
  WmiServices& operator=(const WmiServices&) = delete;
  // The pointer is borrowed: no reference is added, and it is valid only as long as this object
  // lives.
  IWbemServices* get() const { return services_; }

 private:
  bool initialized_ = false;
  IWbemLocator* locator_ = nullptr;
  IWbemServices* services_ = nullptr;
};

QV_STARTS_THREADS("ProcessEventSinkTest.FindsThisProcessThroughWmi",
                  "WMI's asynchronous query calls back on a thread of its own");
// The sink under WMI's own asynchronous query: it finds this process.
TEST(ProcessEventSinkTest, FindsThisProcessThroughWmi) {
  WmiServices wmi;
  ASSERT_NE(wmi.get(), nullptr);
  RecordingHandler handler;
  ZNProcessEventSink* sink = new ZNProcessEventSink(&handler);
  sink->AddRef();
  BSTR language = SysAllocString(L"WQL");
  BSTR query = SysAllocString(L"SELECT * FROM Win32_Process");
  // Returns without waiting for the results, which reach the sink through Indicate on another
  // thread.
  const HRESULT started = wmi.get()->ExecQueryAsync(language, query, 0, nullptr, sink);
  SysFreeString(language);
  SysFreeString(query);
  ASSERT_EQ(started, S_OK);
  const unsigned long self = GetCurrentProcessId();
  wchar_t path[MAX_PATH];
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  // Win32_Process gives the bare file name, so the folder is cut off after the last backslash.
  const std::wstring image = wcsrchr(path, L'\\') + 1;
  // Results arrive in batches at an unknown time, so each pass takes a fresh copy of the calls and
  // searches it from the start.
  EXPECT_TRUE(qvtest::WaitUntil([&] {
    for (const Call& call : handler.Calls()) {
      // The id and the name must both match; case is ignored because the two sources may spell the
      // file name differently.
      if (call.kind == 'i' && call.id == self && _wcsicmp(call.name.c_str(), image.c_str()) == 0) {
        return true;
      }
    }
    return false;
  }));
  // Cancelled while the sink and its handler are both still alive, as the handler is a local that
  // ends with this test.
  wmi.get()->CancelAsyncCall(sink);
  sink->Release();
}

QV_STARTS_THREADS("ProcessEventSinkTest.WmiAcceptsTheProcessEventQuery",
                  "WMI works on threads of its own");
// The event query the sink is made for must at least be accepted; whether
// events then arrive is WMI's part.
TEST(ProcessEventSinkTest, WmiAcceptsTheProcessEventQuery) {
  WmiServices wmi;
  ASSERT_NE(wmi.get(), nullptr);
  RecordingHandler handler;
  ZNProcessEventSink* sink = new ZNProcessEventSink(&handler);
  sink->AddRef();
  BSTR language = SysAllocString(L"WQL");
  // WITHIN 1 has WMI look for new instances once a second, and ISA narrows the events to those
  // whose target is a process.
  BSTR events = SysAllocString(
      L"SELECT * FROM __InstanceCreationEvent WITHIN 1 WHERE TargetInstance ISA 'Win32_Process'");
  const HRESULT eventQuery = wmi.get()->ExecNotificationQueryAsync(language, events, 0, nullptr, sink);
  SysFreeString(events);
  SysFreeString(language);
  // Only an accepted query leaves a registration to cancel.
  if (SUCCEEDED(eventQuery)) wmi.get()->CancelAsyncCall(sink);
  sink->Release();
  // Handled last, so the strings and the sink are already released whichever way the query went.
  if (FAILED(eventQuery)) {
    QV_WINE_SHORTFALL("process event queries fail (0x" << std::hex << eventQuery << ")");
  }
}

}  // namespace
}  // namespace ZnLib
