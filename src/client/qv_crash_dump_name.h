#ifndef SRC_CLIENT_QV_CRASH_DUMP_NAME_H_
#define SRC_CLIENT_QV_CRASH_DUMP_NAME_H_

#include <cwchar>

namespace ZnLib {

// True for a file name the guardian gives a dump: a GUID's "8-4-4-4-12" hex
// digits, or its fallback's three runs of decimal digits, then ".dmp". The
// dumps lie in the user's temporary folder, shared with every other
// program: a file named otherwise there is not ours to remove. Windows API
// and C runtime only: the guardian uses it before any library is bound.
inline bool IsQVCrashDumpName(const wchar_t* name) {
  const size_t length = wcslen(name);
  if (length < 5 || _wcsicmp(name + length - 4, L".dmp") != 0) return false;
  const size_t stem = length - 4;
  static const size_t kGroups[] = {8, 4, 4, 4, 12};
  size_t at = 0;
  bool guid = true;
  for (size_t group = 0; group < 5 && guid; ++group) {
    if (group > 0 && (at >= stem || name[at++] != L'-')) guid = false;
    for (size_t i = 0; i < kGroups[group] && guid; ++i, ++at) {
      const wchar_t c = at < stem ? name[at] : L'\0';
      // ASCII digits only: the runtime's iswxdigit may take other scripts' ones.
      const bool hex = (c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'f') || (c >= L'A' && c <= L'F');
      if (!hex) guid = false;
    }
  }
  if (guid && at == stem) return true;
  size_t runs = 0, digits = 0;
  for (at = 0; at < stem; ++at) {
    if (name[at] >= L'0' && name[at] <= L'9') {
      ++digits;
    } else if (name[at] == L'-' && digits > 0 && runs < 2) {
      ++runs;
      digits = 0;
    } else {
      return false;
    }
  }
  return runs == 2 && digits > 0;
}

}  // namespace ZnLib

#endif  // SRC_CLIENT_QV_CRASH_DUMP_NAME_H_
