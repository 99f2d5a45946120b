/*
 * Implements the typed value list and the named message that carries one as its arguments. The
 * setters build an Item and pass it to Put, which is where the read-only flag is tested and the
 * list grows. The getters check index and type under the lock and fall back to an empty value on a
 * mismatch.
 */
#include "platform/cef/cef_values.h"

CefRefPtr<CefListValue> CefListValue::Create() { return new CefListValue(); }

// The read-only flag isn't copied, so the result can be changed until SetReadOnly is called on it.
// Only the source is locked, since nobody else can reach the new list yet.
CefRefPtr<CefListValue> CefListValue::Copy() const {
  CefRefPtr<CefListValue> copy = new CefListValue();
  std::lock_guard<std::mutex> hold(lock_);
  copy->items_ = items_;
  return copy;
}

size_t CefListValue::GetSize() const {
  std::lock_guard<std::mutex> hold(lock_);
  return items_.size();
}

bool CefListValue::SetSize(size_t size) {
  std::lock_guard<std::mutex> hold(lock_);
  if (read_only_) return false;
  items_.resize(size);
  return true;
}

// Takes no lock itself: SetSize locks, and a std::mutex can't be locked twice by one thread.
bool CefListValue::Clear() { return SetSize(0); }

CefValueType CefListValue::GetType(size_t index) const {
  std::lock_guard<std::mutex> hold(lock_);
  return index < items_.size() ? items_[index].type : VTYPE_INVALID;
}

bool CefListValue::GetBool(size_t index) const {
  std::lock_guard<std::mutex> hold(lock_);
  return index < items_.size() && items_[index].type == VTYPE_BOOL && items_[index].b;
}

int CefListValue::GetInt(size_t index) const {
  std::lock_guard<std::mutex> hold(lock_);
  return index < items_.size() && items_[index].type == VTYPE_INT ? items_[index].i : 0;
}

// An int is readable as a double, but not the reverse: after SetInt(0, 3), GetDouble(0) is 3.0;
// after SetDouble(0, 3.0), GetInt(0) is 0.
double CefListValue::GetDouble(size_t index) const {
  std::lock_guard<std::mutex> hold(lock_);
  if (index >= items_.size()) return 0;
  if (items_[index].type == VTYPE_DOUBLE) return items_[index].d;
  return items_[index].type == VTYPE_INT ? items_[index].i : 0;
}

CefString CefListValue::GetString(size_t index) const {
  std::lock_guard<std::mutex> hold(lock_);
  return index < items_.size() && items_[index].type == VTYPE_STRING ? items_[index].s
                                                                       : CefString();
}

// Writing index 3 of an empty list makes its size 4, with nulls at 0 to 2.
bool CefListValue::Put(size_t index, const Item& item) {
  std::lock_guard<std::mutex> hold(lock_);
  if (read_only_) return false;
  if (index >= items_.size()) items_.resize(index + 1);
  items_[index] = item;
  return true;
}

bool CefListValue::SetNull(size_t index) { return Put(index, Item()); }

bool CefListValue::SetBool(size_t index, bool value) {
  Item item;
  item.type = VTYPE_BOOL;
  item.b = value;
  return Put(index, item);
}

bool CefListValue::SetInt(size_t index, int value) {
  Item item;
  item.type = VTYPE_INT;
  item.i = value;
  return Put(index, item);
}

bool CefListValue::SetDouble(size_t index, double value) {
  Item item;
  item.type = VTYPE_DOUBLE;
  item.d = value;
  return Put(index, item);
}

bool CefListValue::SetString(size_t index, const CefString& value) {
  Item item;
  item.type = VTYPE_STRING;
  item.s = value;
  return Put(index, item);
}

CefRefPtr<CefProcessMessage> CefProcessMessage::Create(const CefString& name) {
  CefRefPtr<CefProcessMessage> message = new CefProcessMessage();
  message->name_ = name;
  message->arguments_ = CefListValue::Create();
  return message;
}

// The argument list is copied as well, so changing one message's arguments leaves the other's
// alone.
CefRefPtr<CefProcessMessage> CefProcessMessage::Copy() const {
  CefRefPtr<CefProcessMessage> copy = new CefProcessMessage();
  copy->name_ = name_;
  copy->arguments_ = arguments_->Copy();
  return copy;
}
