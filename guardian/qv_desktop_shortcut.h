#ifndef GUARDIAN_QV_DESKTOP_SHORTCUT_H_
#define GUARDIAN_QV_DESKTOP_SHORTCUT_H_

#include <string>

namespace ZnLib {

// Keeps the teacher client's desktop shortcut current: the shortcut of the
// former product name goes, the current one is made when missing. An
// existing current shortcut is left alone whatever it points at. Failures
// change nothing else and are not reported.
class QVDesktopShortcut {
 public:
  QVDesktopShortcut() = delete;

  static const wchar_t kFormerName[];   // "Tavelin老师端"
  static const wchar_t kCurrentName[];  // "Artevia老师端"

  // The user's desktop folder, without a trailing backslash; empty when
  // unknown.
  static std::wstring DesktopFolder();
  // "<desktop>\<name>.lnk".
  static std::wstring LinkPath(const std::wstring& desktop, const wchar_t* name);
  // In `desktop`: deletes the former shortcut file (telling the shell) and
  // creates the current one for `target` unless a file of that name exists
  // (a folder of that name does not count). The call initialises COM on
  // the calling thread for the time it needs it.
  static void Upkeep(const std::wstring& desktop, const std::wstring& target);
};

}  // namespace ZnLib

#endif  // GUARDIAN_QV_DESKTOP_SHORTCUT_H_
