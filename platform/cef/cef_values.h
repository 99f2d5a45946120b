#ifndef PLATFORM_CEF_CEF_VALUES_H_
#define PLATFORM_CEF_CEF_VALUES_H_

#include <mutex>
#include <vector>

#include "platform/cef/cef_base.h"
#include "platform/cef/cef_types.h"

// A list of simple values (null, bool, int, double, string). Setting an index
// past the end grows the list with nulls. Reading a missing index or another
// type gives the type's empty value. A read-only list (one that arrived with
// a process message) refuses changes.
class CefListValue : public virtual CefBase {
 public:
  static CefRefPtr<CefListValue> Create();

  bool IsValid() const { return true; }
  bool IsReadOnly() const { return read_only_; }
  CefRefPtr<CefListValue> Copy() const;

  size_t GetSize() const;
  bool SetSize(size_t size);
  bool Clear();
  CefValueType GetType(size_t index) const;
  bool GetBool(size_t index) const;
  int GetInt(size_t index) const;
  double GetDouble(size_t index) const;
  CefString GetString(size_t index) const;
  bool SetNull(size_t index);
  bool SetBool(size_t index, bool value);
  bool SetInt(size_t index, int value);
  bool SetDouble(size_t index, double value);
  bool SetString(size_t index, const CefString& value);

  void SetReadOnly() { read_only_ = true; }

 private:
  struct Item {
    CefValueType type = VTYPE_NULL;
    bool b = false;
    int i = 0;
    double d = 0;
    CefString s;
  };
  bool Put(size_t index, const Item& item);

  mutable std::mutex lock_;
  std::vector<Item> items_;
  bool read_only_ = false;
};

// A named message between the browser and the render side. Sending copies
// it: the receiver gets its own read-only copy, the sender keeps its own.
class CefProcessMessage : public virtual CefBase {
 public:
  static CefRefPtr<CefProcessMessage> Create(const CefString& name);

  bool IsValid() const { return true; }
  bool IsReadOnly() const { return arguments_->IsReadOnly(); }
  CefRefPtr<CefProcessMessage> Copy() const;
  CefString GetName() const { return name_; }
  CefRefPtr<CefListValue> GetArgumentList() const { return arguments_; }

 private:
  CefString name_;
  CefRefPtr<CefListValue> arguments_;
};

#endif  // PLATFORM_CEF_CEF_VALUES_H_
