#ifndef PLATFORM_CEF_CEF_V8_H_
#define PLATFORM_CEF_CEF_V8_H_

#include <cstdint>
#include <utility>
#include <vector>

#include "platform/cef/cef_base.h"
#include "platform/cef/cef_string.h"

class CefBrowser;
class CefFrame;
class CefV8Value;

namespace cef_internal {
class ScriptEngine;
}

using CefV8ValueList = std::vector<CefRefPtr<CefV8Value>>;

enum cef_v8_propertyattribute_t {
  V8_PROPERTY_ATTRIBUTE_NONE = 0,
  V8_PROPERTY_ATTRIBUTE_READONLY = 1 << 0,
  V8_PROPERTY_ATTRIBUTE_DONTENUM = 1 << 1,
  V8_PROPERTY_ATTRIBUTE_DONTDELETE = 1 << 2,
};
using PropertyAttribute = cef_v8_propertyattribute_t;

// Native code behind a script function. Called on the render thread with the
// function's name, the receiver and the arguments; sets `retval` or
// `exception` and returns true when it handled the call.
class CefV8Handler : public virtual CefBase {
 public:
  virtual bool Execute(const CefString& name, CefRefPtr<CefV8Value> object,
                       const CefV8ValueList& arguments, CefRefPtr<CefV8Value>& retval,
                       CefString& exception) = 0;
};

// Accessors are accepted for objects but never called: nothing the client
// binds reads its properties through one.
class CefV8Accessor : public virtual CefBase {};

// One script context: a frame's document with its window object. A context
// is valid from its creation event to its release event.
class CefV8Context : public virtual CefBase {
 public:
  // The context a function call runs in on this thread (null outside calls).
  static CefRefPtr<CefV8Context> GetCurrentContext();
  static CefRefPtr<CefV8Context> GetEnteredContext();
  static bool InContext();

  virtual bool IsValid() = 0;
  virtual CefRefPtr<CefBrowser> GetBrowser() = 0;
  virtual CefRefPtr<CefFrame> GetFrame() = 0;
  virtual CefRefPtr<CefV8Value> GetGlobal() = 0;
  virtual bool Enter() = 0;
  virtual bool Exit() = 0;
  virtual bool IsSame(CefRefPtr<CefV8Context> that) = 0;
};

// A script value as the render side sees it: undefined, null, bool, int,
// double, string, object, array or function. Objects and functions made by
// the native side keep their properties until they first reach a page; from
// then on (and for every object a page made) they are the script engine's
// objects, so both sides see the same ones. Writing a read-only property
// fails quietly (false), as assignment does in a page. Functions made here
// call their handler. Engine objects are used on the render thread; calls
// from elsewhere wait for it.
class CefV8Value : public virtual CefBase {
 public:
  ~CefV8Value() override;

  static CefRefPtr<CefV8Value> CreateUndefined();
  static CefRefPtr<CefV8Value> CreateNull();
  static CefRefPtr<CefV8Value> CreateBool(bool value);
  static CefRefPtr<CefV8Value> CreateInt(int32_t value);
  static CefRefPtr<CefV8Value> CreateDouble(double value);
  static CefRefPtr<CefV8Value> CreateString(const CefString& value);
  static CefRefPtr<CefV8Value> CreateObject(CefRefPtr<CefV8Accessor> accessor);
  static CefRefPtr<CefV8Value> CreateFunction(const CefString& name,
                                              CefRefPtr<CefV8Handler> handler);
  // An engine array of `length` undefined elements; render side only.
  static CefRefPtr<CefV8Value> CreateArray(int length);

  bool IsValid() const { return true; }
  bool IsUndefined() const { return kind_ == Kind::kUndefined; }
  bool IsNull() const { return kind_ == Kind::kNull; }
  bool IsBool() const { return kind_ == Kind::kBool; }
  bool IsInt() const { return kind_ == Kind::kInt; }
  bool IsDouble() const { return kind_ == Kind::kInt || kind_ == Kind::kDouble; }
  bool IsString() const { return kind_ == Kind::kString; }
  bool IsObject() const {
    return kind_ == Kind::kObject || kind_ == Kind::kFunction || kind_ == Kind::kArray;
  }
  bool IsArray() const { return kind_ == Kind::kArray; }
  bool IsFunction() const { return kind_ == Kind::kFunction; }
  bool IsSame(CefRefPtr<CefV8Value> that);

  bool GetBoolValue() const { return bool_; }
  int32_t GetIntValue() const { return int_; }
  double GetDoubleValue() const { return kind_ == Kind::kInt ? int_ : double_; }
  CefString GetStringValue() const { return string_; }

  // Objects.
  bool HasValue(const CefString& key) const;
  CefRefPtr<CefV8Value> GetValue(const CefString& key) const;  // null when absent
  bool SetValue(const CefString& key, CefRefPtr<CefV8Value> value, PropertyAttribute attribute);
  bool DeleteValue(const CefString& key);
  bool GetKeys(std::vector<CefString>& keys) const;

  // Arrays.
  int GetArrayLength() const;
  CefRefPtr<CefV8Value> GetValue(int index) const;
  bool SetValue(int index, CefRefPtr<CefV8Value> value);

  // Functions.
  CefString GetFunctionName() const { return IsFunction() ? string_ : CefString(); }
  CefRefPtr<CefV8Handler> GetFunctionHandler() const { return handler_; }
  // Calls the handler inside `context` (entered for the call). Null when the
  // handler didn't handle the call or threw; HasException tells which.
  CefRefPtr<CefV8Value> ExecuteFunctionWithContext(CefRefPtr<CefV8Context> context,
                                                   CefRefPtr<CefV8Value> object,
                                                   const CefV8ValueList& arguments);
  // As above in the current context.
  CefRefPtr<CefV8Value> ExecuteFunction(CefRefPtr<CefV8Value> object,
                                        const CefV8ValueList& arguments);
  bool HasException() const { return !exception_.empty(); }
  CefString GetException() const { return exception_; }

 private:
  friend class cef_internal::ScriptEngine;
  enum class Kind { kUndefined, kNull, kBool, kInt, kDouble, kString, kObject, kFunction, kArray };
  struct Property {
    CefString key;
    CefRefPtr<CefV8Value> value;
    PropertyAttribute attribute;
  };
  explicit CefV8Value(Kind kind) : kind_(kind) {}
  const Property* Find(const CefString& key) const;

  Kind kind_;
  bool bool_ = false;
  int32_t int_ = 0;
  double double_ = 0;
  CefString string_;  // the text, or a function's name
  std::vector<Property> properties_;
  CefRefPtr<CefV8Handler> handler_;
  CefString exception_;
  int ref_ = 0;              // the engine's reference; 0: not in the engine yet
  unsigned generation_ = 0;  // of the engine heap `ref_` belongs to
};

#endif  // PLATFORM_CEF_CEF_V8_H_
