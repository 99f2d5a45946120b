#ifndef GUARDIAN_QV_PLATFORM_FILE_H_
#define GUARDIAN_QV_PLATFORM_FILE_H_

#include <string>

namespace ZnLib {
// The guardian's own copy of the edition reader; the teacher client has its
// own, so this one keeps to the guardian's namespace.
namespace guardian {

// True when the last line of platform.txt at `path` that does not start
// with "#" is "inner" in any case. Lines end at "\n" (a "\r" before it is
// dropped); a final line break starts no further line; a UTF-8 byte-order
// mark is ignored. A missing file is created empty and gives false.
bool IsInnerPlatform(const std::wstring& path);

}  // namespace guardian
}  // namespace ZnLib

#endif  // GUARDIAN_QV_PLATFORM_FILE_H_
