#ifndef COMMON_SYSTEM_ZN_CAL_TIME_H_
#define COMMON_SYSTEM_ZN_CAL_TIME_H_

#include <string>

#include "common/foundation/zn_export.h"

namespace ZnLib {

// Times a scope with the high-resolution counter: on destruction it writes
// "<name> used <seconds> s.\n" to the debugger (level 0, the default) or to
// the wide console stream with one more line break (level 2); any other
// level writes nothing. The line holds at most 999 characters: a longer name
// is cut, so the seconds always show.
class ZN_API ZNCalTime {
 public:
  explicit ZNCalTime(const std::wstring& name);
  ~ZNCalTime();

  void SetLevel(unsigned char level) { level_ = level; }

 private:
  unsigned char level_;
  std::wstring name_;
  double frequency_;
  double start_;
  double end_;
};

}  // namespace ZnLib

#endif  // COMMON_SYSTEM_ZN_CAL_TIME_H_
