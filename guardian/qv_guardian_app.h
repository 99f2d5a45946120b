#ifndef GUARDIAN_QV_GUARDIAN_APP_H_
#define GUARDIAN_QV_GUARDIAN_APP_H_

namespace ZnLib {

// The guardian's start-up once its libraries are bound (the program itself
// has already taken the single instance, started the crash-dump server and
// set PATH).
class QVGuardianApp {
 public:
  QVGuardianApp() = delete;

  // The install root becomes the guardian's own folder; platform.txt in bin
  // chooses the edition; config.cfg is loaded; the log opens at
  // QVPathUtils::GetLogFilePath (its folder made when missing). Nothing here
  // fails the start-up.
  static void Start();
  // Brings the desktop shortcut up to date; after Start.
  static void KeepShortcut();
};

}  // namespace ZnLib

#endif  // GUARDIAN_QV_GUARDIAN_APP_H_
