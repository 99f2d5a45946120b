#ifndef SRC_CLIENT_QV_PATH_UTILS_H_
#define SRC_CLIENT_QV_PATH_UTILS_H_

#include <string>

namespace ZnLib {

// The places of the installation and of the per-user data, as every program
// names them. Folder results end with a backslash; file results are full
// paths. Nothing is cached and nothing is created: each call recomputes from
// the program's module path, the user's application-data folder or the
// temporary folder, and callers create the folders they write to.
//
// Install layout (root = the program folder's parent, or the program folder
// itself for the guardian, which lives in the root):
//   root\QVTeacherProtect.exe, root\bin\ with QVTeacher.exe, QVUpdate.exe
//   and platform.txt, root\agent\ with QVAgent.exe and conf\ in it, and
//   root\Audio\ as well.
// Per-user data: <application data>\Quavera\Teacher\ (Teacher_Inner\ for
// the inner edition) with config.cfg, user.db, the folders Download,
// ExamResult, UpdatePackage and agent-conf.
//
// When the application-data folder is unknown every data path is empty (not
// relative to the current folder): callers that write or remove there must
// check for an empty result.
//
// The two flags are set once during start-up, before the first path is asked
// for; after that every function is safe from any thread.
class QVPathUtils {
 public:
  QVPathUtils() = delete;

  // Set: the install root is the parent of the program folder (programs in
  // bin). The guardian clears it. Initially set.
  static void SetUseParentDir(bool use_parent);
  // Set: the inner (test) edition's data folder and agent configuration name.
  static void SetInnerPlatform(bool inner);
  static bool IsInnerPlatform();

  // Install places.
  static std::wstring GetModuleDir();
  static std::wstring GetRootDir();
  static std::wstring GetBinDir();
  static std::wstring GetAgentDir();
  static std::wstring GetAgentConfDir();
  static std::wstring GetAudioDir();
  static std::wstring GetGuardianExePath();
  static std::wstring GetTeacherExePath();
  static std::wstring GetUpdaterExePath();
  static std::wstring GetAgentExePath();
  static std::wstring GetPlatformFilePath();
  // Beside the running program, not under the root.
  static std::wstring GetSysDbPath();

  // Per-user data places; empty when the application-data folder is unknown.
  static std::wstring GetAppDataDir();
  static std::wstring GetConfigFilePath();
  // config.cfg of the named edition, whatever SetInnerPlatform said: for a
  // reader that must not change the process's edition to find the file.
  static std::wstring GetConfigFilePathOf(bool inner_platform);
  static std::wstring GetUserDbPath();
  static std::wstring GetDownloadDir();
  static std::wstring GetExamResultDir();
  static std::wstring GetUpdatePackageDir();
  static std::wstring GetAppDataAgentConfDir();
  static std::wstring GetNginxConfPath();

  // Logs under <temporary folder>\QuaveraLog\.
  static std::wstring GetLogFilePath();
  static std::wstring GetAccessLogPath();
  static std::wstring GetProxyAccessLogPath();

  // "1.6.4.1084", the version block of the program files.
  static std::wstring GetClientVersion();

  // Replaces the user's application-data folder (the folder that holds
  // "Quavera") so tests can keep their data apart; an empty folder stands
  // for an unknown one. ClearAppDataForTesting goes back to the system's.
  static void SetAppDataForTesting(const std::wstring& folder);
  static void ClearAppDataForTesting();
};

// Puts the program folder's "bin" and the program folder in front of the
// process's PATH: "<folder>bin;<folder>;<old value>". The first step of the
// updater, the guardian and the crash report sender, before any delay-loaded
// library binds.
void SetupPathEnvironment();

}  // namespace ZnLib

#endif  // SRC_CLIENT_QV_PATH_UTILS_H_
