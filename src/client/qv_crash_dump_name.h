#ifndef SRC_CLIENT_QV_CRASH_DUMP_NAME_H_
#define SRC_CLIENT_QV_CRASH_DUMP_NAME_H_

#include <cwchar>

namespace ZnLib {

// What every dump file the guardian names begins with. The dumps lie in the
// user's temporary folder, shared with every other program, and other
// programs' crash reporters (Breakpad's, for one) name theirs by a GUID
// alone, as the guardian once named ours: only this prefix tells ours.
constexpr wchar_t kQVCrashDumpPrefix[] = L"QVTeacher-";

// True for a GUID's "8-4-4-4-12" hex digits, or the guardian's fallback's
// three runs of decimal digits, followed by ".dmp": the rest of our names,
// and the whole of a name older guardians gave. Windows API and C runtime
// only: the guardian uses it before any library is bound.
inline bool IsCrashDumpStem(const wchar_t* name) {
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

// True for a file name the guardian gives a dump: the prefix, then a stem.
// A file named otherwise in the temporary folder is not ours to remove.
inline bool IsQVCrashDumpName(const wchar_t* name) {
  const size_t prefix = wcslen(kQVCrashDumpPrefix);
  return _wcsnicmp(name, kQVCrashDumpPrefix, prefix) == 0 && IsCrashDumpStem(name + prefix);
}

// True for a name as guardians before the prefix gave their dumps (the stem
// alone). Such a file may as well be another program's: its name does not
// make it ours.
inline bool IsOlderQVCrashDumpName(const wchar_t* name) { return IsCrashDumpStem(name); }

}  // namespace ZnLib

#endif  // SRC_CLIENT_QV_CRASH_DUMP_NAME_H_
