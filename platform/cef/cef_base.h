#ifndef PLATFORM_CEF_CEF_BASE_H_
#define PLATFORM_CEF_CEF_BASE_H_

#include <atomic>
#include <utility>

// Reference counting of every object that crosses the runtime's boundary
// (applications, clients, handlers, tasks, values). An object that implements
// several runtime interfaces has one count: every interface derives virtually
// from CefBase. The count is atomic, so references may be taken and dropped on
// any thread; the object is deleted when the last one goes.
class CefBase {
 public:
  void AddRef() const { count_.fetch_add(1, std::memory_order_relaxed); }
  // True when this call deleted the object.
  bool Release() const {
    if (count_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      delete this;
      return true;
    }
    return false;
  }
  bool HasOneRef() const { return count_.load(std::memory_order_acquire) == 1; }

 protected:
  CefBase() = default;
  virtual ~CefBase() = default;
  CefBase(const CefBase&) = delete;
  CefBase& operator=(const CefBase&) = delete;

 private:
  mutable std::atomic<int> count_{0};
};

// A counted reference. Copies take a reference, destruction drops it.
template <class T>
class CefRefPtr {
 public:
  CefRefPtr() = default;
  CefRefPtr(std::nullptr_t) {}
  CefRefPtr(T* p) : p_(p) {
    if (p_ != nullptr) p_->AddRef();
  }
  CefRefPtr(const CefRefPtr& other) : CefRefPtr(other.p_) {}
  template <class U>
  CefRefPtr(const CefRefPtr<U>& other) : CefRefPtr(other.get()) {}
  CefRefPtr(CefRefPtr&& other) noexcept : p_(other.p_) { other.p_ = nullptr; }
  ~CefRefPtr() {
    if (p_ != nullptr) p_->Release();
  }
  CefRefPtr& operator=(CefRefPtr other) noexcept {
    std::swap(p_, other.p_);
    return *this;
  }

  T* get() const { return p_; }
  T* operator->() const { return p_; }
  T& operator*() const { return *p_; }
  explicit operator bool() const { return p_ != nullptr; }
  bool operator==(const CefRefPtr& other) const { return p_ == other.p_; }
  bool operator!=(const CefRefPtr& other) const { return p_ != other.p_; }
  bool operator==(std::nullptr_t) const { return p_ == nullptr; }
  bool operator!=(std::nullptr_t) const { return p_ != nullptr; }
  bool operator<(const CefRefPtr& other) const { return p_ < other.p_; }

 private:
  T* p_ = nullptr;
};

#endif  // PLATFORM_CEF_CEF_BASE_H_
