#include "updater/qv_update_installer.h"

#include <windows.h>
#include <tlhelp32.h>

#include <algorithm>
#include <cwctype>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/foundation/zn_file_path_utils.h"
#include "common/foundation/zn_file_system_utils.h"
#include "common/foundation/zn_log.h"
#include "common/foundation/zn_md5_utils.h"
#include "common/foundation/zn_string_convert.h"
#include "src/client/qv_path_utils.h"
#include "updater/qv_http_request_manager.h"

namespace ZnLib {
namespace updater {
namespace {

constexpr wchar_t kTeacherImage[] = L"QVTeacher.exe";
constexpr wchar_t kGuardianImage[] = L"QVTeacherProtect.exe";
constexpr wchar_t kUninstallKey[] =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\QVTeacher";
constexpr wchar_t kBackupSuffix[] = L".old";
// Beside the installed file, so that the last step is a rename on one volume.
constexpr wchar_t kIncomingSuffix[] = L".new";

bool FileExists(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

std::wstring FolderOf(const std::wstring& path) {
  const size_t slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash + 1);
}

class HandleCloser {
 public:
  explicit HandleCloser(HANDLE handle) : handle_(handle) {}
  ~HandleCloser() {
    if (handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
  }
  HandleCloser(const HandleCloser&) = delete;
  HandleCloser& operator=(const HandleCloser&) = delete;
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_;
};

void (*g_step_hook)(int step) = nullptr;
int g_step = 0;

// Every change to the install is one step; the hook sees each before it
// happens.
void Step() {
  if (g_step_hook != nullptr) g_step_hook(g_step);
  ++g_step;
}

bool IsExecutable(const std::wstring& name) {
  return name.size() >= 4 && _wcsicmp(name.c_str() + name.size() - 4, L".exe") == 0;
}

// The files in the order they go in: the programs last, the teacher client
// very last. Its compiled version is what the next check compares, so while
// anything else is still old it stays old too and the update is offered
// again.
std::vector<UpdateFileInfo> InstallOrder(const std::vector<UpdateFileInfo>& files,
                                         const std::wstring& teacher_image) {
  auto rank = [&](const UpdateFileInfo& file) {
    if (!teacher_image.empty() && _wcsicmp(file.name.c_str(), teacher_image.c_str()) == 0) {
      return 2;
    }
    return IsExecutable(file.name) ? 1 : 0;
  };
  std::vector<UpdateFileInfo> ordered = files;
  std::stable_sort(ordered.begin(), ordered.end(),
                   [&](const UpdateFileInfo& a, const UpdateFileInfo& b) {
                     return rank(a) < rank(b);
                   });
  return ordered;
}

// The installation in progress, kept in the install root (the staging
// folder is writable by the user; what an elevated program reads back to
// move files must not be). "preparing": the new copies are being put beside
// the installed files, nothing installed has changed. "committing": every
// new copy is in place and checked; the renames may have begun.
struct Journal {
  bool committing = false;
  std::wstring version;
  struct Entry {
    std::wstring relative;  // below both roots, "" separated
    std::wstring md5;
    bool had_old = false;
  };
  std::vector<Entry> entries;
};

constexpr char kJournalHead[] = "QVUpdate install 1";

std::wstring JournalPath(const QVUpdatePaths& paths) {
  return paths.install_root + L"QVUpdate.journal";
}

bool WriteJournal(const QVUpdatePaths& paths, const Journal& journal) {
  std::string version = ZNStringConvert::UnicodeStringToMultiByte(journal.version, CP_UTF8);
  for (char& c : version) {
    if (c == '\n' || c == '\r') c = ' ';  // one line
  }
  std::string text = std::string(kJournalHead) + "\n" +
                     (journal.committing ? "committing" : "preparing") + "\n" + version + "\n";
  for (const Journal::Entry& entry : journal.entries) {
    text += ZNStringConvert::UnicodeStringToMultiByte(entry.md5, CP_UTF8) + "\t" +
            (entry.had_old ? "1" : "0") + "\t" +
            ZNStringConvert::UnicodeStringToMultiByte(entry.relative, CP_UTF8) + "\n";
  }
  text += "end\n";
  const std::wstring path = JournalPath(paths);
  const std::wstring temporary = path + L".tmp";
  HANDLE file = CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    ZN_LOGF_ERROR(L"update: cannot write %s (%lu)", temporary.c_str(), GetLastError());
    return false;
  }
  DWORD written = 0;
  const bool ok = WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written,
                            nullptr) &&
                  written == text.size() && FlushFileBuffers(file);
  CloseHandle(file);
  // Replaced by a rename: a journal is either the old one or the new one.
  if (!ok || !MoveFileExW(temporary.c_str(), path.c_str(),
                          MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    ZN_LOGF_ERROR(L"update: cannot write %s (%lu)", path.c_str(), GetLastError());
    ZNFileSystemUtils::DeleteFileAlways(temporary);
    return false;
  }
  return true;
}

// False when there is no journal or it is not one of ours in full.
bool ReadJournal(const QVUpdatePaths& paths, Journal* journal) {
  HANDLE file = CreateFileW(JournalPath(paths).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  std::string text;
  char block[4096];
  DWORD read = 0;
  // A journal names the files of one update: a few hundred lines.
  while (text.size() < (4u << 20) && ReadFile(file, block, sizeof(block), &read, nullptr) &&
         read > 0) {
    text.append(block, read);
  }
  CloseHandle(file);
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  if (lines.size() < 4 || lines[0] != kJournalHead || lines.back() != "end") return false;
  if (lines[1] != "committing" && lines[1] != "preparing") return false;
  journal->committing = lines[1] == "committing";
  journal->version = ZNStringConvert::MultiByteToUnicodeString(lines[2], CP_UTF8);
  for (size_t i = 3; i + 1 < lines.size(); ++i) {
    const size_t tab1 = lines[i].find('\t');
    const size_t tab2 = tab1 == std::string::npos ? tab1 : lines[i].find('\t', tab1 + 1);
    if (tab2 == std::string::npos) return false;
    Journal::Entry entry;
    entry.md5 = ZNStringConvert::MultiByteToUnicodeString(lines[i].substr(0, tab1), CP_UTF8);
    entry.had_old = lines[i].substr(tab1 + 1, tab2 - tab1 - 1) == "1";
    entry.relative = ZNStringConvert::MultiByteToUnicodeString(lines[i].substr(tab2 + 1), CP_UTF8);
    // Checked as the list's entries were: the journal is only ever ours,
    // but it decides what an elevated program renames and deletes. Not
    // against the code page, which may have changed since it was written.
    const size_t slash = entry.relative.rfind(L'\\');
    const std::wstring folder =
        slash == std::wstring::npos ? std::wstring() : entry.relative.substr(0, slash + 1);
    const std::wstring name =
        slash == std::wstring::npos ? entry.relative : entry.relative.substr(slash + 1);
    if (!QVHttpRequestManager::IsSafeShape(folder, name) ||
        !QVHttpRequestManager::IsMd5Text(entry.md5)) {
      return false;
    }
    journal->entries.push_back(entry);
  }
  return true;
}

// Held while an installation runs or is settled: a second updater (a
// second click, or one started by the client at its start) must not settle
// or redo the journal under a running one. Deleted when closed, also when
// the process ends, so a killed run leaves no lock behind.
class InstallLock {
 public:
  explicit InstallLock(const QVUpdatePaths& paths)
      : handle_(CreateFileW((JournalPath(paths) + L".lock").c_str(), GENERIC_READ | GENERIC_WRITE,
                            0, nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE, nullptr)) {
    if (handle_ == INVALID_HANDLE_VALUE) {
      ZN_LOGF_ERROR(L"update: another installation in %s is running (%lu)",
                    paths.install_root.c_str(), GetLastError());
    }
  }
  ~InstallLock() {
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
  }
  InstallLock(const InstallLock&) = delete;
  InstallLock& operator=(const InstallLock&) = delete;
  bool held() const { return handle_ != INVALID_HANDLE_VALUE; }

 private:
  HANDLE handle_;
};

// The installer keeps for itself, beside each installed file, "<file>.old"
// and "<file>.new", and in the root its journal and the journal's
// companions. A list must name none of them, nor one file twice, in any
// spelling the file system takes for the same name, or the installer would
// take one entry's file for another's backup and delete or "restore" it.
//
// So each installed path is read as the file system reads it, below the
// root: its parts, each upper-cased as the system compares names (the
// whole of Unicode, one code unit at a time), and refused where another
// spelling could hide behind it: an empty part (the system reads
// "bin\\a.dll" as "bin\a.dll"), a part the system would trim or read as
// something else (IsSafeShape), a part in the shape of a short name
// ("QVTEAC~1.EXE" may be "QVTeacher.exe"), a path longer than the system's
// paths go. Then every entry goes into one tree of parts, and each is
// looked up there once: its own place, its backup and new copy beside it.
// One pass, whatever the list's size or depth.
constexpr size_t kLongestPath = 32767;

// Whether `part` could be a short (8.3) name the system made for a longer
// one: a "~" in a name of at most eight characters, a dot and three more.
bool MayBeShortName(const std::wstring& part) {
  if (part.find(L'~') == std::wstring::npos || part.size() > 12) return false;
  const size_t dot = part.find(L'.');
  if (dot == std::wstring::npos) return part.size() <= 8;
  return dot <= 8 && part.size() - dot - 1 <= 3 && part.find(L'.', dot + 1) == std::wstring::npos;
}

// `text` upper-cased as the file system compares names: the invariant
// mapping of each code unit, not a language's.
std::wstring FileSystemCase(const std::wstring& text) {
  if (text.empty()) return text;
  std::wstring upper(text.size(), L'\0');
  const int n = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, text.c_str(),
                              static_cast<int>(text.size()), &upper[0],
                              static_cast<int>(upper.size()), nullptr, nullptr, 0);
  return n == static_cast<int>(text.size()) ? upper : std::wstring();
}

// The parts of `path` below `root`, upper-cased; false when the path is not
// one name the system reads one way (see above).
bool PartsBelowRoot(const std::wstring& root, const std::wstring& path,
                    std::vector<std::wstring>* parts) {
  if (path.size() <= root.size() || path.size() > kLongestPath ||
      path.compare(0, root.size(), root) != 0) {
    return false;
  }
  const std::wstring below = path.substr(root.size());
  const size_t slash = below.find_last_of(L"\\/");
  const std::wstring folder = slash == std::wstring::npos ? std::wstring() : below.substr(0, slash + 1);
  const std::wstring name = slash == std::wstring::npos ? below : below.substr(slash + 1);
  if (!QVHttpRequestManager::IsSafeShape(folder, name)) return false;
  const std::wstring upper = FileSystemCase(below);
  if (upper.size() != below.size()) return false;
  parts->clear();
  size_t start = 0;
  while (true) {
    size_t end = below.find_first_of(L"\\/", start);
    if (end == std::wstring::npos) end = below.size();
    if (end == start || MayBeShortName(below.substr(start, end - start))) return false;
    parts->push_back(upper.substr(start, end - start));
    if (end == below.size()) return true;
    start = end + 1;
  }
}

bool MeetsOwnFiles(const QVUpdatePaths& paths, const std::vector<UpdateFileInfo>& files) {
  const std::wstring journal = FileSystemCase(JournalPath(paths).substr(paths.install_root.size()));
  const std::wstring backup = FileSystemCase(kBackupSuffix);
  const std::wstring incoming = FileSystemCase(kIncomingSuffix);
  // One node per folder or file the list makes, below the root (node 0).
  struct Node {
    std::unordered_map<std::wstring, size_t> children;
    int files = 0;
  };
  std::vector<Node> tree(1);
  struct Placed {
    size_t folder;
    size_t node;
    std::wstring name;
  };
  std::vector<Placed> placed;
  placed.reserve(files.size());
  std::vector<std::wstring> parts;
  for (const UpdateFileInfo& file : files) {
    if (!PartsBelowRoot(paths.install_root, file.installed_path, &parts)) {
      ZN_LOGF_ERROR(L"update: %s is not one plain name below %s",
                    file.installed_path.substr(0, 512).c_str(), paths.install_root.c_str());
      return true;
    }
    // The journal and its companions (".tmp", ".lock"), as file or folder.
    if (parts[0].compare(0, journal.size(), journal) == 0) return true;
    size_t node = 0;
    size_t folder = 0;
    for (const std::wstring& part : parts) {
      folder = node;
      const auto found = tree[node].children.find(part);
      if (found != tree[node].children.end()) {
        node = found->second;
      } else {
        tree.emplace_back();
        tree[node].children.emplace(part, tree.size() - 1);
        node = tree.size() - 1;
      }
    }
    ++tree[node].files;
    placed.push_back({folder, node, parts.back()});
  }
  for (const Placed& one : placed) {
    // Named twice, or a folder of another entry.
    if (tree[one.node].files > 1 || !tree[one.node].children.empty()) return true;
    // Another entry (or a folder of one) at this one's backup or new copy.
    const auto& beside = tree[one.folder].children;
    if (beside.count(one.name + backup) != 0 || beside.count(one.name + incoming) != 0) {
      return true;
    }
  }
  return false;
}

bool RemoveJournal(const QVUpdatePaths& paths) {
  Step();
  const std::wstring path = JournalPath(paths);
  return !FileExists(path) || ZNFileSystemUtils::DeleteFileAlways(path);
}

bool Rename(const std::wstring& from, const std::wstring& to) {
  Step();
  if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) return true;
  ZN_LOGF_ERROR(L"update: cannot move %s to %s (%lu)", from.c_str(), to.c_str(), GetLastError());
  return false;
}

bool Remove(const std::wstring& path) {
  if (!FileExists(path)) return true;
  Step();
  if (ZNFileSystemUtils::DeleteFileAlways(path)) return true;
  ZN_LOGF_ERROR(L"update: cannot delete %s (%lu)", path.c_str(), GetLastError());
  return false;
}

// Puts every installed file back as it was before the update. False when
// something could not be put back; the journal then stays for the next try.
bool RollBack(const QVUpdatePaths& paths, const Journal& journal) {
  bool ok = true;
  for (const Journal::Entry& entry : journal.entries) {
    const std::wstring target = paths.install_root + entry.relative;
    const std::wstring backup = target + kBackupSuffix;
    ok = Remove(target + kIncomingSuffix) && ok;
    if (!journal.committing) continue;  // nothing installed was touched
    if (entry.had_old) {
      if (FileExists(backup)) ok = Remove(target) && Rename(backup, target) && ok;
    } else {
      ok = Remove(target) && ok;
    }
  }
  if (!ok) return false;
  return RemoveJournal(paths);
}

// Moves every checked new copy into place, records the version and clears
// up. False when a step failed; the install is then as the journal left it.
bool RollForward(const QVUpdatePaths& paths, const Journal& journal) {
  for (const Journal::Entry& entry : journal.entries) {
    const std::wstring target = paths.install_root + entry.relative;
    const std::wstring backup = target + kBackupSuffix;
    const std::wstring incoming = target + kIncomingSuffix;
    if (!FileExists(incoming)) {
      // Moved in by the run that stopped: it must be the new file.
      if (!SameDigest(FileMd5(target), entry.md5)) {
        ZN_LOGF_ERROR(L"update: %s is neither waiting nor installed", target.c_str());
        return false;
      }
      continue;
    }
    if (FileExists(target)) {
      if (entry.had_old) {
        // Backups of earlier runs went before the journal said
        // "committing"; one found here is no copy of ours.
        if (!Remove(backup)) return false;
        if (!Rename(target, backup)) return false;
      } else if (!Remove(target)) {
        return false;
      }
    }
    if (!Rename(incoming, target)) return false;
  }
  Step();
  if (!RecordNewVersion(paths, journal.version)) return false;
  for (const Journal::Entry& entry : journal.entries) {
    Remove(paths.install_root + entry.relative + kBackupSuffix);
    Remove(paths.staging_dir + entry.relative);
  }
  return RemoveJournal(paths);
}

// The folders an installation makes on the way to its new files: undone,
// it takes them away again (those still empty), so that the install root
// is as it was.
class MadeFolders {
 public:
  // Notes the folders of `folder` below `root` that are not there yet.
  void Note(const std::wstring& root, const std::wstring& folder) {
    std::vector<std::wstring> missing;
    std::wstring at = folder;
    while (at.size() > root.size()) {
      const std::wstring bare = at.substr(0, at.find_last_not_of(L"\\/") + 1);
      if (bare.size() <= root.size() || GetFileAttributesW(bare.c_str()) != INVALID_FILE_ATTRIBUTES) {
        break;
      }
      missing.push_back(bare);
      at = FolderOf(bare);
    }
    made_.insert(made_.end(), missing.rbegin(), missing.rend());
  }
  // Deepest first; a folder that holds anything stays.
  void Remove() const {
    for (auto it = made_.rbegin(); it != made_.rend(); ++it) RemoveDirectoryW(it->c_str());
  }

 private:
  std::vector<std::wstring> made_;
};

}  // namespace

QVUpdatePaths QVUpdatePaths::FromSystem() {
  QVUpdatePaths paths;
  paths.install_root = QVPathUtils::GetRootDir();
  paths.staging_dir = QVPathUtils::GetUpdatePackageDir();
  paths.config_file = QVPathUtils::GetConfigFilePath();
  paths.teacher_exe = QVPathUtils::GetTeacherExePath();
  paths.teacher_image = kTeacherImage;
  paths.guardian_image = kGuardianImage;
  paths.uninstall_key = kUninstallKey;
  return paths;
}

std::wstring FileMd5(const std::wstring& path) {
  unsigned char digest[16];
  return ZNMD5Utils::GetFileMD5String(path, digest);
}

bool SameDigest(const std::wstring& computed, const std::wstring& expected) {
  if (computed.empty() || computed.size() != expected.size()) return false;
  for (size_t i = 0; i < computed.size(); ++i) {
    if (towupper(computed[i]) != towupper(expected[i])) return false;
  }
  return true;
}

bool KillProcessByImageName(const std::wstring& image_name) {
  HandleCloser snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (snapshot.get() == INVALID_HANDLE_VALUE) return true;
  PROCESSENTRY32W entry = {};
  entry.dwSize = sizeof(entry);
  const DWORD self = GetCurrentProcessId();
  for (BOOL more = Process32FirstW(snapshot.get(), &entry); more;
       more = Process32NextW(snapshot.get(), &entry)) {
    if (entry.th32ProcessID == self || _wcsicmp(entry.szExeFile, image_name.c_str()) != 0) {
      continue;
    }
    HandleCloser process(OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE,
                                     entry.th32ProcessID));
    if (process.get() == nullptr) {
      ZN_LOGF_ERROR(L"update: cannot open %s (%lu, error %lu)", image_name.c_str(),
                    entry.th32ProcessID, GetLastError());
      return false;
    }
    TerminateProcess(process.get(), 0);
    WaitForSingleObject(process.get(), INFINITE);
  }
  return true;
}

bool KillTeacherProcess() { return KillProcessByImageName(kTeacherImage); }

bool RecordNewVersion(const QVUpdatePaths& paths, const std::wstring& version) {
  const std::wstring folder = FolderOf(paths.config_file);
  if (!folder.empty()) ZNFilePathUtils::CreateDirectories(folder);
  if (paths.config_file.empty() ||
      !WritePrivateProfileStringW(L"INTRODUCT", L"ENABLE", L"1", paths.config_file.c_str())) {
    ZN_LOGF_ERROR(L"update: cannot write %s (%lu)", paths.config_file.c_str(), GetLastError());
  }

  // Created in the 32-bit view whatever the build: that is where the
  // installer keeps the entry.
  HKEY key = nullptr;
  const LONG opened = RegCreateKeyExW(HKEY_LOCAL_MACHINE, paths.uninstall_key.c_str(), 0, nullptr,
                                      0, KEY_QUERY_VALUE | KEY_SET_VALUE | KEY_WOW64_32KEY,
                                      nullptr, &key, nullptr);
  if (opened != ERROR_SUCCESS) {
    ZN_LOGF_ERROR(L"update: cannot open the uninstall key %s (%ld)", paths.uninstall_key.c_str(),
                  opened);
    return false;
  }
  const std::wstring name = L"Artevia老师端" + version;
  for (const auto& value : {std::make_pair(L"DisplayName", &name),
                            std::make_pair(L"DisplayVersion", &version)}) {
    const LONG written = RegSetValueExW(
        key, value.first, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.second->c_str()),
        static_cast<DWORD>((value.second->size() + 1) * sizeof(wchar_t)));
    if (written != ERROR_SUCCESS) {
      ZN_LOGF_ERROR(L"update: cannot write %s of the uninstall entry (%ld)", value.first, written);
    }
  }
  RegCloseKey(key);
  return true;
}

void SetInstallStepHook(void (*hook)(int step)) {
  g_step_hook = hook;
  g_step = 0;
}

static bool SettlePendingInstall(const QVUpdatePaths& paths) {
  if (!FileExists(JournalPath(paths))) return true;
  Journal journal;
  if (!ReadJournal(paths, &journal)) {
    // Written whole by a rename, so not one of ours: kept, it would block
    // every later update.
    ZN_LOGF_ERROR(L"update: %s is not a journal of this program; removed",
                  JournalPath(paths).c_str());
    ZNFileSystemUtils::DeleteFileAlways(JournalPath(paths));
    return false;
  }
  if (journal.committing) {
    ZN_LOGF_INFO(L"update: finishing the installation of %s", journal.version.c_str());
    if (RollForward(paths, journal)) return true;
  }
  ZN_LOGF_INFO(L"update: undoing the installation of %s", journal.version.c_str());
  RollBack(paths, journal);
  return false;
}

bool FinishPendingInstall(const QVUpdatePaths& paths) {
  if (!FileExists(JournalPath(paths))) return true;
  InstallLock lock(paths);
  return lock.held() && SettlePendingInstall(paths);
}

bool InstallUpdate(const QVUpdatePaths& paths, const std::wstring& version,
                   const std::vector<UpdateFileInfo>& files) {
  InstallLock lock(paths);
  if (!lock.held()) return false;
  // An earlier run that stopped part way is settled first.
  SettlePendingInstall(paths);
  if (FileExists(JournalPath(paths))) return false;
  if (MeetsOwnFiles(paths, files)) {
    ZN_LOG_ERROR(L"update: the list names a file the installer keeps for itself; refused");
    return false;
  }

  Journal journal;
  journal.version = version;
  const std::vector<UpdateFileInfo> ordered = InstallOrder(files, paths.teacher_image);
  for (const UpdateFileInfo& file : ordered) {
    if (file.installed_path.compare(0, paths.install_root.size(), paths.install_root) != 0 ||
        file.installed_path.size() <= paths.install_root.size()) {
      ZN_LOGF_ERROR(L"update: %s is not below %s", file.installed_path.c_str(),
                    paths.install_root.c_str());
      return false;
    }
    Journal::Entry entry;
    entry.relative = file.installed_path.substr(
        std::min(file.installed_path.size(), paths.install_root.size()));
    entry.md5 = file.md5;
    journal.entries.push_back(entry);
  }
  // Before the first copy: a run that stops while copying leaves copies
  // that the next start knows to remove.
  Step();
  if (!WriteJournal(paths, journal)) return false;

  MadeFolders made;
  for (size_t i = 0; i < ordered.size(); ++i) {
    const UpdateFileInfo& file = ordered[i];
    const std::wstring& target = file.installed_path;
    const std::wstring backup = target + kBackupSuffix;
    const std::wstring incoming = target + kIncomingSuffix;
    bool ok = true;
    const std::wstring folder = FolderOf(target);
    if (!folder.empty()) made.Note(paths.install_root, folder);
    if (!folder.empty() && !ZNFilePathUtils::CreateDirectories(folder)) {
      ZN_LOGF_ERROR(L"update: cannot create %s (%lu)", folder.c_str(), GetLastError());
      ok = false;
    }
    // A backup left by an older updater that stopped between its two
    // renames is the only copy of the installed file.
    if (ok && !FileExists(target) && FileExists(backup)) ok = Rename(backup, target);
    if (ok) ok = Remove(backup) && Remove(incoming);
    if (ok) {
      Step();
      if (!CopyFileW(file.staged_path.c_str(), incoming.c_str(), FALSE)) {
        ZN_LOGF_ERROR(L"update: cannot copy %s to %s (%lu)", file.staged_path.c_str(),
                      incoming.c_str(), GetLastError());
        ok = false;
      }
    }
    // Checked where it will be used: the staging folder is writable by the
    // user, the install folder is not.
    if (ok && !SameDigest(FileMd5(incoming), file.md5)) {
      ZN_LOGF_ERROR(L"update: %s does not match its MD5 %s; deleted", file.staged_path.c_str(),
                    file.md5.c_str());
      Remove(file.staged_path);
      ok = false;
    }
    if (!ok) {
      if (RollBack(paths, journal)) made.Remove();
      return false;
    }
    journal.entries[i].had_old = FileExists(target);
  }

  journal.committing = true;
  Step();
  if (!WriteJournal(paths, journal)) {
    journal.committing = false;
    if (RollBack(paths, journal)) made.Remove();
    return false;
  }
  if (RollForward(paths, journal)) {
    ZN_LOGF_INFO(L"update: %d files of %s installed", static_cast<int>(ordered.size()),
                 version.c_str());
    return true;
  }
  // A move that failed is not passed over: everything goes back.
  if (RollBack(paths, journal)) {
    made.Remove();
  } else {
    ZN_LOGF_ERROR(L"update: the installation of %s could not be undone; the next start retries",
                  version.c_str());
  }
  return false;
}

bool StartTeacherClient(const std::wstring& teacher_exe) {
  std::wstring command = L"\"" + teacher_exe + L"\"";
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESHOWWINDOW | STARTF_FORCEOFFFEEDBACK;
  startup.wShowWindow = SW_SHOW;
  PROCESS_INFORMATION process = {};
  if (!CreateProcessW(nullptr, &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                      &startup, &process)) {
    ZN_LOGF_ERROR(L"update: cannot start %s (%lu)", teacher_exe.c_str(), GetLastError());
    return false;
  }
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return true;
}

}  // namespace updater
}  // namespace ZnLib
