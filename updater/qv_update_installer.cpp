#include "updater/qv_update_installer.h"

#include <windows.h>
#include <tlhelp32.h>

#include <algorithm>
#include <cwctype>
#include <map>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/foundation/zn_file_path_utils.h"
#include "common/foundation/zn_file_system_utils.h"
#include "common/foundation/zn_log.h"
#include "common/foundation/zn_md5_utils.h"
#include "common/foundation/zn_string_convert.h"
#include "src/client/qv_path_utils.h"
#include "src/client/qv_pending_install.h"
#include "updater/qv_http_request_manager.h"
#include "updater/qv_user_process.h"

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

bool IsReparsePoint(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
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

bool (*g_step_hook)(int step) = nullptr;
int g_step = 0;

// Every change to the install is one step; the hook sees each before it
// happens, and may have it fail as the disk would. False: do not make it.
bool Step() {
  const int step = g_step++;
  if (g_step_hook == nullptr || g_step_hook(step)) return true;
  SetLastError(ERROR_WRITE_FAULT);
  return false;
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
// new copy is in place and checked; the replacing moves may have begun.
struct Journal {
  bool committing = false;
  std::wstring version;
  // Folders the run makes on the way to its new files, parents first,
  // "\" separated below the root: noted before they are made, so that an
  // undo in a later run takes them away as well.
  std::vector<std::wstring> folders;
  struct Entry {
    std::wstring relative;  // below both roots, "\" separated
    std::wstring md5;
    bool had_old = false;
  };
  std::vector<Entry> entries;
};

// The second version adds the "folder" lines; the first has none.
constexpr char kJournalHead[] = "QVUpdate install 2";
constexpr char kJournalHeadWithoutFolders[] = "QVUpdate install 1";
constexpr char kFolderLineStart[] = "folder\t";
// What ReadJournal reads back; a journal is never written longer, or the
// next start would take it for a stranger's and remove it without its undo.
// A release's list writes a few hundred KiB; its folder lines grow with the
// square of a path's depth, and a list that would pass this is refused.
constexpr size_t kLongestJournal = 4u << 20;

std::wstring JournalPath(const QVUpdatePaths& paths) {
  return QVPendingInstall::JournalPath(paths.install_root);
}

// "a\b\" of "a\b\c.dll"; empty for a name in the root.
std::wstring RelativeFolderOf(const std::wstring& relative) {
  const size_t slash = relative.rfind(L'\\');
  return slash == std::wstring::npos ? std::wstring() : relative.substr(0, slash + 1);
}

// Every name a journal holds has the shape the list's names must have.
bool IsSafeRelative(const std::wstring& relative) {
  const size_t slash = relative.rfind(L'\\');
  const std::wstring name = slash == std::wstring::npos ? relative : relative.substr(slash + 1);
  return QVHttpRequestManager::IsSafeShape(RelativeFolderOf(relative), name);
}

std::string Utf8(const std::wstring& text) {
  return ZNStringConvert::UnicodeStringToMultiByte(text, CP_UTF8);
}

bool WriteJournal(const QVUpdatePaths& paths, const Journal& journal) {
  std::string version = Utf8(journal.version);
  for (char& c : version) {
    if (c == '\n' || c == '\r') c = ' ';  // one line
  }
  std::string text = std::string(kJournalHead) + "\n" +
                     (journal.committing ? "committing" : "preparing") + "\n" + version + "\n";
  for (const std::wstring& folder : journal.folders) {
    text += kFolderLineStart + Utf8(folder) + "\n";
  }
  for (const Journal::Entry& entry : journal.entries) {
    text += Utf8(entry.md5) + "\t" + (entry.had_old ? "1" : "0") + "\t" + Utf8(entry.relative) +
            "\n";
  }
  text += "end\n";
  const std::wstring path = JournalPath(paths);
  // The same journal "committing" is one byte longer than "preparing".
  if (text.size() + (journal.committing ? 0 : 1) > kLongestJournal) {
    ZN_LOGF_ERROR(L"update: the journal of %s would be longer than it is read back; refused",
                  journal.version.c_str());
    return false;
  }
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
  while (text.size() <= kLongestJournal &&
         ReadFile(file, block, sizeof(block), &read, nullptr) && read > 0) {
    text.append(block, read);
  }
  CloseHandle(file);
  if (text.size() > kLongestJournal) return false;
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  if (lines.size() < 4 || lines.back() != "end") return false;
  const bool with_folders = lines[0] == kJournalHead;
  if (!with_folders && lines[0] != kJournalHeadWithoutFolders) return false;
  if (lines[1] != "committing" && lines[1] != "preparing") return false;
  journal->committing = lines[1] == "committing";
  journal->version = ZNStringConvert::MultiByteToUnicodeString(lines[2], CP_UTF8);
  const std::string folder_start = kFolderLineStart;
  for (size_t i = 3; i + 1 < lines.size(); ++i) {
    // Checked as the list's entries were: the journal is only ever ours,
    // but it decides what an elevated program renames and deletes. Not
    // against the code page, which may have changed since it was written.
    if (with_folders && lines[i].compare(0, folder_start.size(), folder_start) == 0) {
      const std::wstring folder =
          ZNStringConvert::MultiByteToUnicodeString(lines[i].substr(folder_start.size()), CP_UTF8);
      if (!IsSafeRelative(folder)) return false;
      journal->folders.push_back(folder);
      continue;
    }
    const size_t tab1 = lines[i].find('\t');
    const size_t tab2 = tab1 == std::string::npos ? tab1 : lines[i].find('\t', tab1 + 1);
    if (tab2 == std::string::npos) return false;
    Journal::Entry entry;
    entry.md5 = ZNStringConvert::MultiByteToUnicodeString(lines[i].substr(0, tab1), CP_UTF8);
    entry.had_old = lines[i].substr(tab1 + 1, tab2 - tab1 - 1) == "1";
    entry.relative = ZNStringConvert::MultiByteToUnicodeString(lines[i].substr(tab2 + 1), CP_UTF8);
    if (!IsSafeRelative(entry.relative) || !QVHttpRequestManager::IsMd5Text(entry.md5)) {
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

// The folders below the install root that an installation works in,
// opened where they are spelt and held open while it works: a folder held
// so cannot be renamed or removed, so it cannot be swapped for a link
// either. A folder that is a link (junction, symbolic link, mount point)
// leads the elevated installer elsewhere and is refused. The root itself
// is the installer's given place, whatever it is.
class HeldFolders {
 public:
  enum Result { kHeld, kMissing, kLink, kFailed };

  HeldFolders() = default;
  ~HeldFolders() { Release(); }
  HeldFolders(const HeldFolders&) = delete;
  HeldFolders& operator=(const HeldFolders&) = delete;

  // Holds each folder of `relative_folder` ("a\b\" or "") below `root`.
  // With `make` the missing ones are made (a step each); without, the
  // first missing one ends the walk with kMissing: nothing lies below it.
  Result Hold(const std::wstring& root, const std::wstring& relative_folder, bool make) {
    for (size_t end = relative_folder.find(L'\\'); end != std::wstring::npos;
         end = relative_folder.find(L'\\', end + 1)) {
      const std::wstring path = root + relative_folder.substr(0, end);
      std::wstring key = path;
      for (wchar_t& c : key) c = static_cast<wchar_t>(towupper(c));
      if (held_.count(key) != 0) continue;
      if (GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) {
        if (!make) return kMissing;
        // Made by someone else meanwhile: checked below like any other.
        if (!Step() ||
            (!CreateDirectoryW(path.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)) {
          ZN_LOGF_ERROR(L"update: cannot create %s (%lu)", path.c_str(), GetLastError());
          return kFailed;
        }
      }
      HANDLE handle = INVALID_HANDLE_VALUE;
      const Result result = Open(path, &handle);
      if (result != kHeld) return result;
      held_[key] = handle;
    }
    return kHeld;
  }

  void Release() {
    for (auto& folder : held_) CloseHandle(folder.second);
    held_.clear();
  }

 private:
  static Result Open(const std::wstring& path, HANDLE* handle) {
    if (IsReparsePoint(path)) return Refuse(path);
    // No FILE_SHARE_DELETE: while held, the folder keeps its name.
    *handle = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                          nullptr, OPEN_EXISTING,
                          FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (*handle == INVALID_HANDLE_VALUE) {
      ZN_LOGF_ERROR(L"update: cannot open the folder %s (%lu)", path.c_str(), GetLastError());
      return kFailed;
    }
    BY_HANDLE_FILE_INFORMATION information = {};
    const bool read = GetFileInformationByHandle(*handle, &information) != FALSE;
    // Asked again by name once held: Wine shows its links only there.
    if (!read || (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
        (information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ||
        IsReparsePoint(path)) {
      CloseHandle(*handle);
      *handle = INVALID_HANDLE_VALUE;
      return read ? Refuse(path) : kFailed;
    }
    return kHeld;
  }
  static Result Refuse(const std::wstring& path) {
    ZN_LOGF_ERROR(L"update: %s is a link or no folder; nothing is done through it",
                  path.c_str());
    return kLink;
  }

  std::map<std::wstring, HANDLE> held_;  // by the upper-cased path
};

bool RemoveJournal(const QVUpdatePaths& paths) {
  const std::wstring path = JournalPath(paths);
  if (!FileExists(path)) return true;
  return Step() && ZNFileSystemUtils::DeleteFileAlways(path);
}

// One move that replaces `to` whole: at every moment `to` names either its
// old file or `from`'s.
bool Replace(const std::wstring& from, const std::wstring& to) {
  if (Step() &&
      MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return true;
  }
  ZN_LOGF_ERROR(L"update: cannot move %s to %s (%lu)", from.c_str(), to.c_str(), GetLastError());
  return false;
}

bool Remove(const std::wstring& path) {
  if (!FileExists(path)) return true;
  if (Step() && ZNFileSystemUtils::DeleteFileAlways(path)) return true;
  ZN_LOGF_ERROR(L"update: cannot delete %s (%lu)", path.c_str(), GetLastError());
  return false;
}

// Until the system reports the bytes on the disk, a power cut after the
// rename that names them may leave the name over nothing.
bool FlushToDisk(const std::wstring& path) {
  HandleCloser file(CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  return file.get() != INVALID_HANDLE_VALUE && FlushFileBuffers(file.get());
}

bool Copy(const std::wstring& from, const std::wstring& to) {
  if (Step() && CopyFileW(from.c_str(), to.c_str(), FALSE)) return true;
  ZN_LOGF_ERROR(L"update: cannot copy %s to %s (%lu)", from.c_str(), to.c_str(), GetLastError());
  return false;
}

// The installed file's backup, kept until the version is recorded: a copy
// beside it, on the disk before the file is replaced. The installed name
// stays filled all along. A copy, not a second name of the same file: a
// file held open by another program is held under every name it has, and
// its backup must stay free to go when the file could not be replaced.
bool KeepBackup(const std::wstring& target, const std::wstring& backup) {
  if (Step() && CopyFileW(target.c_str(), backup.c_str(), FALSE) && FlushToDisk(backup)) {
    return true;
  }
  ZN_LOGF_ERROR(L"update: cannot keep %s as %s (%lu)", target.c_str(), backup.c_str(),
                GetLastError());
  return false;
}

// Holds the folders of every entry. False (nothing may be done) when one
// is a link or cannot be opened, or an entry is a link itself; `missing`
// marks the entries below a folder that is not there.
bool HoldEntries(const QVUpdatePaths& paths, const Journal& journal, HeldFolders* held,
                 std::vector<bool>* missing) {
  missing->assign(journal.entries.size(), false);
  for (size_t i = 0; i < journal.entries.size(); ++i) {
    const std::wstring& relative = journal.entries[i].relative;
    const HeldFolders::Result result =
        held->Hold(paths.install_root, RelativeFolderOf(relative), false);
    if (result == HeldFolders::kMissing) {
      (*missing)[i] = true;
      continue;
    }
    if (result != HeldFolders::kHeld) return false;
    for (const wchar_t* suffix : {L"", kBackupSuffix, kIncomingSuffix}) {
      if (IsReparsePoint(paths.install_root + relative + suffix)) {
        ZN_LOGF_ERROR(L"update: %s%s is a link; nothing is done through it", relative.c_str(),
                      suffix);
        return false;
      }
    }
  }
  return true;
}

// Takes away the folders the run made, deepest first; one that holds
// anything, or has become a link, stays.
bool RemoveMadeFolders(const QVUpdatePaths& paths, const Journal& journal) {
  for (auto it = journal.folders.rbegin(); it != journal.folders.rend(); ++it) {
    const std::wstring path = paths.install_root + *it;
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES ||
        (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ||
        (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      continue;
    }
    if (!Step()) return false;
    RemoveDirectoryW(path.c_str());
  }
  return true;
}

// Puts every installed file back as it was before the update, and takes
// away the folders the run made. False when something could not be put
// back, or the journal leads through a link; the journal then stays for
// the next try.
bool RollBack(const QVUpdatePaths& paths, const Journal& journal, HeldFolders* held) {
  std::vector<bool> missing;
  if (!HoldEntries(paths, journal, held, &missing)) return false;
  bool ok = true;
  for (size_t i = 0; i < journal.entries.size(); ++i) {
    if (missing[i]) continue;  // nothing of the run can be there
    const Journal::Entry& entry = journal.entries[i];
    const std::wstring target = paths.install_root + entry.relative;
    const std::wstring backup = target + kBackupSuffix;
    const std::wstring incoming = target + kIncomingSuffix;
    // The new copy is gone only once it was moved in (it goes last here):
    // then the backup is whole and goes back; before, the installed file
    // is the old one and a backup is a copy, perhaps one cut short.
    bool undone = true;
    if (journal.committing && !FileExists(incoming)) {
      if (entry.had_old) {
        if (FileExists(backup)) undone = Replace(backup, target);
      } else {
        undone = Remove(target);
      }
    } else if (!FileExists(target) && FileExists(backup)) {
      // An older updater renamed the installed file aside and stopped
      // before the new one moved in: the backup is its only copy.
      undone = Replace(backup, target);
    } else if (journal.committing) {
      undone = Remove(backup);
    }
    // Last: while the backup is there, the new copy tells what it is.
    ok = undone && Remove(incoming) && ok;
  }
  if (!ok) return false;
  held->Release();  // the folders it made go now
  return RemoveMadeFolders(paths, journal) && RemoveJournal(paths);
}

// How far a settling got.
enum class Forward {
  kDone,   // the new version is in and recorded
  kUndo,   // stopped before every file was in: to be undone
  kRetry,  // every file is in, the version not yet recorded: only forward
};

// Moves every checked new copy into place, records the version and clears
// up. Once every file is in, the installation only goes forward: a run
// that stopped after it recorded the version may have left some backups
// cleared already, and the version may be recorded already. What is left
// to record or clear up, the next settling does.
Forward RollForward(const QVUpdatePaths& paths, const Journal& journal, HeldFolders* held) {
  std::vector<bool> missing;
  if (!HoldEntries(paths, journal, held, &missing)) return Forward::kUndo;
  // Every new file waits beside its place or is in it already; otherwise
  // an undo has begun, and only the undo can end the installation.
  for (size_t i = 0; i < journal.entries.size(); ++i) {
    const Journal::Entry& entry = journal.entries[i];
    const std::wstring target = paths.install_root + entry.relative;
    if (missing[i] ||
        (!FileExists(target + kIncomingSuffix) && !SameDigest(FileMd5(target), entry.md5))) {
      ZN_LOGF_ERROR(L"update: %s is neither waiting nor installed", target.c_str());
      return Forward::kUndo;
    }
  }
  for (const Journal::Entry& entry : journal.entries) {
    const std::wstring target = paths.install_root + entry.relative;
    const std::wstring backup = target + kBackupSuffix;
    const std::wstring incoming = target + kIncomingSuffix;
    if (!FileExists(incoming)) continue;  // moved in by a run that stopped
    if (entry.had_old && FileExists(target)) {
      // Backups of earlier runs went before the journal said
      // "committing"; one found here is ours, from a run that stopped
      // before it replaced the file, and is made again.
      if (!Remove(backup) || !KeepBackup(target, backup)) return Forward::kUndo;
    }
    if (!Replace(incoming, target)) return Forward::kUndo;
  }
  if (!Step() || !RecordNewVersion(paths, journal.version)) return Forward::kRetry;
  for (const Journal::Entry& entry : journal.entries) {
    Remove(paths.install_root + entry.relative + kBackupSuffix);
    Remove(paths.staging_dir + entry.relative);
  }
  if (!RemoveJournal(paths)) {
    ZN_LOGF_ERROR(L"update: %s is in; its journal stays until the next start (%lu)",
                  journal.version.c_str(), GetLastError());
  }
  return Forward::kDone;
}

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

void SetInstallStepHook(bool (*hook)(int step)) {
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
  HeldFolders held;
  if (journal.committing) {
    ZN_LOGF_INFO(L"update: finishing the installation of %s", journal.version.c_str());
    const Forward forward = RollForward(paths, journal, &held);
    if (forward == Forward::kDone) return true;
    if (forward == Forward::kRetry) return false;
  }
  ZN_LOGF_INFO(L"update: undoing the installation of %s", journal.version.c_str());
  if (!RollBack(paths, journal, &held)) {
    ZN_LOGF_ERROR(L"update: the installation of %s could not be undone; the next start retries",
                  journal.version.c_str());
  }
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
  HeldFolders held;
  // The folders noted so far, as the file system compares names: one look
  // each, so that a list at the reply bound is noted in one pass.
  std::unordered_set<std::wstring> noted_folders;
  // Folder lines grow with the square of a path's depth: counted as they
  // are noted (three bytes a character at most), so that a list whose
  // journal could not be read back is refused before it fills the memory.
  size_t journal_bytes = 0;
  for (const UpdateFileInfo& file : ordered) {
    if (file.installed_path.compare(0, paths.install_root.size(), paths.install_root) != 0 ||
        file.installed_path.size() <= paths.install_root.size()) {
      ZN_LOGF_ERROR(L"update: %s is not below %s", file.installed_path.c_str(),
                    paths.install_root.c_str());
      return false;
    }
    Journal::Entry entry;
    entry.relative = file.installed_path.substr(paths.install_root.size());
    // The folders held, made and journaled are those between "\"; a "/"
    // would hide one (a link, say) from them while the system still walks
    // it. The list's reader gives "\" alone.
    if (entry.relative.find(L'/') != std::wstring::npos) {
      ZN_LOGF_ERROR(L"update: %s is not spelt with \\ alone; refused",
                    file.installed_path.substr(0, 512).c_str());
      return false;
    }
    entry.md5 = file.md5;
    journal.entries.push_back(entry);
    // The folders to make, noted before they are made.
    const std::wstring folder = RelativeFolderOf(entry.relative);
    for (size_t end = folder.find(L'\\'); end != std::wstring::npos;
         end = folder.find(L'\\', end + 1)) {
      const std::wstring made = folder.substr(0, end);
      if (noted_folders.count(FileSystemCase(made)) == 0 &&
          GetFileAttributesW((paths.install_root + made).c_str()) == INVALID_FILE_ATTRIBUTES) {
        journal_bytes += made.size() * 3 + sizeof(kFolderLineStart);
        if (journal_bytes > kLongestJournal) {
          ZN_LOGF_ERROR(L"update: the list makes too many folders to journal (%s); refused",
                        made.substr(0, 512).c_str());
          return false;
        }
        noted_folders.insert(FileSystemCase(made));
        journal.folders.push_back(made);
      }
    }
  }
  // Through a link the list would have the installer write elsewhere.
  std::vector<bool> missing;
  if (!HoldEntries(paths, journal, &held, &missing)) return false;
  // Before the first copy: a run that stops while copying leaves copies
  // (and folders) that the next start knows to remove.
  if (!Step() || !WriteJournal(paths, journal)) return false;

  for (size_t i = 0; i < ordered.size(); ++i) {
    const UpdateFileInfo& file = ordered[i];
    const std::wstring& target = file.installed_path;
    const std::wstring backup = target + kBackupSuffix;
    const std::wstring incoming = target + kIncomingSuffix;
    bool ok = held.Hold(paths.install_root, RelativeFolderOf(journal.entries[i].relative),
                        true) == HeldFolders::kHeld &&
              !IsReparsePoint(target);
    // A backup left by an older updater that stopped between its two
    // renames is the only copy of the installed file.
    if (ok && !FileExists(target) && FileExists(backup)) ok = Replace(backup, target);
    if (ok) ok = Remove(backup) && Remove(incoming) && Copy(file.staged_path, incoming);
    // Checked where it will be used: the staging folder is writable by the
    // user, the install folder is not.
    if (ok && !SameDigest(FileMd5(incoming), file.md5)) {
      ZN_LOGF_ERROR(L"update: %s does not match its MD5 %s; deleted", file.staged_path.c_str(),
                    file.md5.c_str());
      Remove(file.staged_path);
      ok = false;
    }
    if (ok && !FlushToDisk(incoming)) {
      ZN_LOGF_ERROR(L"update: cannot flush %s (%lu)", incoming.c_str(), GetLastError());
      ok = false;
    }
    if (!ok) {
      RollBack(paths, journal, &held);
      return false;
    }
    journal.entries[i].had_old = FileExists(target);
  }

  journal.committing = true;
  if (!Step() || !WriteJournal(paths, journal)) {
    journal.committing = false;
    RollBack(paths, journal, &held);
    return false;
  }
  const Forward forward = RollForward(paths, journal, &held);
  if (forward == Forward::kDone) {
    ZN_LOGF_INFO(L"update: %d files of %s installed", static_cast<int>(ordered.size()),
                 version.c_str());
    return true;
  }
  // Every file is in but the version is not recorded: the next start does.
  if (forward == Forward::kRetry) return false;
  // A move that failed is not passed over: everything goes back.
  if (!RollBack(paths, journal, &held)) {
    ZN_LOGF_ERROR(L"update: the installation of %s could not be undone; the next start retries",
                  version.c_str());
  }
  return false;
}

bool StartTeacherClient(const std::wstring& teacher_exe, const std::wstring& arguments) {
  std::wstring command = L"\"" + teacher_exe + L"\"";
  if (!arguments.empty()) command += L" " + arguments;
  if (!StartAsDesktopUser(command)) {
    ZN_LOGF_ERROR(L"update: cannot start %s (%lu)", teacher_exe.c_str(), GetLastError());
    return false;
  }
  return true;
}

}  // namespace updater
}  // namespace ZnLib
