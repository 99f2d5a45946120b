#ifndef COMMON_FOUNDATION_ZN_SINGLETON_H_
#define COMMON_FOUNDATION_ZN_SINGLETON_H_

namespace ZnLib {

// The one process-wide instance of a manager, created on first use. C++11
// function-static initialisation makes the first call thread-safe: racing
// callers wait for the constructor and all see the same object. The instance
// lives until static destruction at process exit, so managers release their
// threads and handles in their own `Release`, called by the owner before then.
//
// Each module that instantiates the template owns its own instance; a manager
// is reached only from the program that defines it.
template <class T>
class ZNSingleton {
 public:
  ZNSingleton() = delete;

  static T& Instance() {
    static T instance;
    return instance;
  }
};

}  // namespace ZnLib

#endif  // COMMON_FOUNDATION_ZN_SINGLETON_H_
