#ifndef COMMON_SYSTEM_ZN_NON_COPY_ABLE_H_
#define COMMON_SYSTEM_ZN_NON_COPY_ABLE_H_

namespace ZnLib {

// Base of the classes that must not be copied: derive privately or publicly,
// and the derived class's copies no longer compile.
class ZNNonCopyAble {
 public:
  ZNNonCopyAble(const ZNNonCopyAble&) = delete;
  ZNNonCopyAble& operator=(const ZNNonCopyAble&) = delete;

 protected:
  ZNNonCopyAble() {}
  ~ZNNonCopyAble() {}
};

}  // namespace ZnLib

#endif  // COMMON_SYSTEM_ZN_NON_COPY_ABLE_H_
