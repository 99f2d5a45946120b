/*
 * Implements script contexts and script values for the render side. Entered contexts sit on a
 * per-thread stack: Enter pushes, Exit pops, and the static lookups read the top, which is where
 * ExecuteFunction takes its context from. An object or function value has two states. While ref_
 * is 0, its properties and handler are used straight from the C++ object; once ref_ is set, the
 * same calls are handed to ScriptEngine. Array calls go to the engine directly. A context
 * registers with the engine when built and is taken out again by Invalidate, using the id it got
 * there.
 */
#include "platform/cef/cef_v8.h"

#include <vector>

#include "platform/cef/cef_task.h"
#include "platform/cef/internal/runtime.h"
#include "platform/cef/internal/script_engine.h"
#include "platform/cef/internal/v8_context.h"

namespace {

// Contexts entered on this thread, innermost last. A plain pointer, made on
// the first Enter and freed when the last context is left: MinGW's
// destructors of thread_local objects can crash at thread exit.
thread_local std::vector<CefRefPtr<CefV8Context>>* t_entered = nullptr;

bool NothingEntered() { return t_entered == nullptr || t_entered->empty(); }

}  // namespace

namespace cef_internal {

// A null document is replaced by an empty one, so document_ is non-null for the life of the
// context.
V8ContextImpl::V8ContextImpl(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                             std::shared_ptr<const HtmlDocument> document)
    : browser_(browser),
      frame_(frame),
      document_(document ? document : std::make_shared<const HtmlDocument>()) {
  engine_id_ = ScriptEngine::Get().AddContext(this);
}

// The engine's entry is removed here only on the renderer thread. Code that ends a document calls
// Invalidate itself and doesn't rely on the last reference going away.
V8ContextImpl::~V8ContextImpl() {
  if (valid_ && CefCurrentlyOn(TID_RENDERER)) Invalidate();
}

// Clearing valid_ first makes a second call return at once. With no engine running there is no
// entry left to remove.
void V8ContextImpl::Invalidate() {
  if (!valid_) return;
  valid_ = false;
  ScriptEngine* engine = ScriptEngine::Running();
  if (engine != nullptr) engine->RemoveContext(engine_id_);
}

// Validity is tested inside the closure, on the renderer thread, so a context released before the
// closure ran yields null. The closure writes to a local by reference, so this function must not
// return before it has finished.
CefRefPtr<CefV8Value> V8ContextImpl::GetGlobal() {
  CefRefPtr<CefV8Value> global;
  auto read = [&] {
    ScriptEngine* engine = ScriptEngine::Running();
    if (valid_ && engine != nullptr) global = engine->Global(engine_id_);
  };
  if (CefCurrentlyOn(TID_RENDERER)) {
    read();
  } else {
    RunAndWait(TID_RENDERER, read);
  }
  return global;
}

// An invalid context refuses entry, and the caller must then not call Exit. Entering the same
// context twice pushes it twice, so each successful Enter needs its own Exit.
bool V8ContextImpl::Enter() {
  if (!valid_) return false;
  if (t_entered == nullptr) t_entered = new std::vector<CefRefPtr<CefV8Context>>();
  t_entered->push_back(this);
  return true;
}

// Only the innermost context can be left: after A and then B were entered, A's Exit returns false
// until B has exited. The pop drops a reference to this context, so nothing after it touches a
// member.
bool V8ContextImpl::Exit() {
  if (NothingEntered() || t_entered->back().get() != this) return false;
  t_entered->pop_back();
  if (t_entered->empty()) {
    delete t_entered;
    t_entered = nullptr;
  }
  return true;
}

}  // namespace cef_internal

CefRefPtr<CefV8Context> CefV8Context::GetCurrentContext() {
  return NothingEntered() ? nullptr : t_entered->back();
}

CefRefPtr<CefV8Context> CefV8Context::GetEnteredContext() { return GetCurrentContext(); }

bool CefV8Context::InContext() { return !NothingEntered(); }

// Runs for values that never reached the engine too, so Release is also handed a ref_ of 0.
CefV8Value::~CefV8Value() { cef_internal::ScriptEngine::Release(ref_, generation_); }

CefRefPtr<CefV8Value> CefV8Value::CreateArray(int length) {
  if (length < 0) return nullptr;
  return cef_internal::ScriptEngine::NewArray(length);
}

// Identity, not equality: two separate CreateInt(5) values with ref_ 0 are not the same. Only when
// both have engine references is the engine asked.
bool CefV8Value::IsSame(CefRefPtr<CefV8Value> that) {
  if (!that) return false;
  if (that.get() == this) return true;
  if (ref_ == 0 || that->ref_ == 0) return false;
  return cef_internal::ScriptEngine::IsSame(this, that.get());
}

int CefV8Value::GetArrayLength() const {
  return IsArray() ? cef_internal::ScriptEngine::ArrayLength(const_cast<CefV8Value*>(this)) : 0;
}

CefRefPtr<CefV8Value> CefV8Value::GetValue(int index) const {
  if (!IsArray() || index < 0) return nullptr;
  return cef_internal::ScriptEngine::GetIndex(const_cast<CefV8Value*>(this), index);
}

bool CefV8Value::SetValue(int index, CefRefPtr<CefV8Value> value) {
  if (!IsArray() || index < 0 || !value) return false;
  return cef_internal::ScriptEngine::SetIndex(this, index, value);
}

CefRefPtr<CefV8Value> CefV8Value::CreateUndefined() { return new CefV8Value(Kind::kUndefined); }

CefRefPtr<CefV8Value> CefV8Value::CreateNull() { return new CefV8Value(Kind::kNull); }

CefRefPtr<CefV8Value> CefV8Value::CreateBool(bool value) {
  CefRefPtr<CefV8Value> v = new CefV8Value(Kind::kBool);
  v->bool_ = value;
  return v;
}

CefRefPtr<CefV8Value> CefV8Value::CreateInt(int32_t value) {
  CefRefPtr<CefV8Value> v = new CefV8Value(Kind::kInt);
  v->int_ = value;
  return v;
}

CefRefPtr<CefV8Value> CefV8Value::CreateDouble(double value) {
  CefRefPtr<CefV8Value> v = new CefV8Value(Kind::kDouble);
  v->double_ = value;
  return v;
}

CefRefPtr<CefV8Value> CefV8Value::CreateString(const CefString& value) {
  CefRefPtr<CefV8Value> v = new CefV8Value(Kind::kString);
  v->string_ = value;
  return v;
}

CefRefPtr<CefV8Value> CefV8Value::CreateObject(CefRefPtr<CefV8Accessor> accessor) {
  return new CefV8Value(Kind::kObject);
}

// A null handler is refused because ExecuteFunctionWithContext calls handler_ without testing it.
CefRefPtr<CefV8Value> CefV8Value::CreateFunction(const CefString& name,
                                                 CefRefPtr<CefV8Handler> handler) {
  if (!handler) return nullptr;
  CefRefPtr<CefV8Value> v = new CefV8Value(Kind::kFunction);
  v->string_ = name;
  v->handler_ = handler;
  return v;
}

const CefV8Value::Property* CefV8Value::Find(const CefString& key) const {
  for (const Property& p : properties_) {
    if (p.key == key) return &p;
  }
  return nullptr;
}

bool CefV8Value::HasValue(const CefString& key) const {
  if (!IsObject()) return false;
  if (ref_ != 0) return cef_internal::ScriptEngine::HasValue(const_cast<CefV8Value*>(this), key);
  return Find(key) != nullptr;
}

CefRefPtr<CefV8Value> CefV8Value::GetValue(const CefString& key) const {
  if (!IsObject()) return nullptr;
  if (ref_ != 0) return cef_internal::ScriptEngine::GetValue(const_cast<CefV8Value*>(this), key);
  const Property* p = Find(key);
  return p != nullptr ? p->value : nullptr;
}

// Overwriting a property keeps its first attribute and ignores the one passed. A key set with
// READONLY makes the next SetValue for it return false. New keys go to the end, which gives
// GetKeys its order.
bool CefV8Value::SetValue(const CefString& key, CefRefPtr<CefV8Value> value,
                          PropertyAttribute attribute) {
  if (!IsObject() || !value) return false;
  if (ref_ != 0) return cef_internal::ScriptEngine::SetValue(this, key, value, attribute);
  for (Property& p : properties_) {
    if (p.key == key) {
      if ((p.attribute & V8_PROPERTY_ATTRIBUTE_READONLY) != 0) return false;
      p.value = value;
      return true;
    }
  }
  properties_.push_back({key, value, attribute});
  return true;
}

// False covers both an absent key and one marked DONTDELETE.
bool CefV8Value::DeleteValue(const CefString& key) {
  if (!IsObject()) return false;
  if (ref_ != 0) return cef_internal::ScriptEngine::DeleteValue(this, key);
  for (size_t i = 0; i < properties_.size(); ++i) {
    if (properties_[i].key == key) {
      if ((properties_[i].attribute & V8_PROPERTY_ATTRIBUTE_DONTDELETE) != 0) return false;
      properties_.erase(properties_.begin() + static_cast<std::ptrdiff_t>(i));
      return true;
    }
  }
  return false;
}

// For a value not yet in the engine, the keys come in insertion order with no filtering by
// attribute.
bool CefV8Value::GetKeys(std::vector<CefString>& keys) const {
  if (!IsObject()) return false;
  if (ref_ != 0) return cef_internal::ScriptEngine::GetKeys(const_cast<CefV8Value*>(this), &keys);
  keys.clear();
  for (const Property& p : properties_) keys.push_back(p.key);
  return true;
}

CefRefPtr<CefV8Value> CefV8Value::ExecuteFunctionWithContext(CefRefPtr<CefV8Context> context,
                                                             CefRefPtr<CefV8Value> object,
                                                             const CefV8ValueList& arguments) {
  // Cleared before the first early return, so HasException speaks of this call and not of an
  // earlier one.
  exception_.clear();
  if (!IsFunction() || !context) return nullptr;
  // A function that reached a page runs in the engine, whatever it is.
  if (ref_ != 0) {
    CefString exception;
    CefRefPtr<CefV8Value> result =
        cef_internal::ScriptEngine::Call(this, context, object, arguments, &exception);
    exception_ = exception;
    return exception.empty() ? result : nullptr;
  }
  // Entering makes `context` the current one while the handler runs, so a nested ExecuteFunction
  // finds it. A released context refuses entry and the handler isn't called.
  if (!context->Enter()) return nullptr;
  CefRefPtr<CefV8Value> retval;
  CefString exception;
  const bool handled = handler_->Execute(string_, object, arguments, retval, exception);
  context->Exit();
  if (!exception.empty()) {
    exception_ = exception;
    return nullptr;
  }
  if (!handled) return nullptr;
  // A handled call that set no result gives undefined, which leaves null to mean failure.
  return retval ? retval : CreateUndefined();
}

// Outside a call there is no current context, and the null passed on makes the result null.
CefRefPtr<CefV8Value> CefV8Value::ExecuteFunction(CefRefPtr<CefV8Value> object,
                                                  const CefV8ValueList& arguments) {
  return ExecuteFunctionWithContext(CefV8Context::GetCurrentContext(), object, arguments);
}
