#ifndef CRASHREPORT_QV_PLATFORM_FILE_H_
#define CRASHREPORT_QV_PLATFORM_FILE_H_

#include <string>

namespace ZnLib {

// The edition file platform.txt of an installation: the inner (test) edition
// when the last line that does not start with "#" is "inner" without regard
// to case (a line's trailing "\r" is not part of it). A missing file is
// created empty and means the normal edition; an unreadable one does too.
bool IsInnerPlatform(const std::wstring& path);

}  // namespace ZnLib

#endif  // CRASHREPORT_QV_PLATFORM_FILE_H_
