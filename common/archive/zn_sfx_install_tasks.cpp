// The installer's task list: programs, INI edits, shortcuts and deletions,
// and the rewriting of shortcuts a package carries.

#include <windows.h>

#include <cstdio>
#include <exception>
#include <functional>
#include <stdexcept>
#include <vector>

#include "common/archive/zn_install_ini.h"
#include "common/archive/zn_install_paths.h"
#include "common/archive/zn_path_set.h"
#include "common/archive/zn_reverse_special_map.h"
#include "common/archive/zn_sfx_install.h"
#include "common/archive/zn_uninstall_record.h"
#include "common/foundation/zn_file.h"
#include "common/foundation/zn_file_name.h"
#include "common/foundation/zn_file_path_utils.h"
#include "common/foundation/zn_log.h"
#include "common/foundation/zn_string_token.h"
#include "common/foundation/zn_string_utils.h"
#include "common/system/zn_quick_launch.h"

namespace ZnLib {

namespace {

constexpr unsigned kMaxTaskFile = 1048576;

std::wstring Unquoted(const std::wstring& token) {
  std::wstring text = token;
  if (!text.empty() && text.front() == L'"') text.erase(0, 1);
  if (!text.empty() && text.back() == L'"') text.pop_back();
  return text;
}

bool IsFolderLink(DWORD attributes) {
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
         (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// The files below `folder`, not through a folder link: what a task that
// removes the folder removes.
void FilesBelow(const std::wstring& folder, std::vector<std::wstring>& files) {
  if (IsFolderLink(GetFileAttributesW(folder.c_str()))) return;
  std::vector<std::wstring> sons;
  ZNFilePathUtils::GetAllSons(folder, sons);
  for (const std::wstring& son : sons) {
    const DWORD attributes = GetFileAttributesW(son.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) continue;
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      FilesBelow(son, files);
    } else {
      files.push_back(son);
    }
  }
}

// Removes `folder` as ZNFilePathUtils::RemoveAll does, but for the files
// `keep` says stay (asked of each file as it is found): they stay, and so do
// the folders that hold them, marks and all. True when something was kept.
bool RemoveAllBut(const std::wstring& folder, const std::function<bool(const std::wstring&)>& keep) {
  // A link goes alone, whatever it leads to.
  if (!keep || IsFolderLink(GetFileAttributesW(folder.c_str()))) {
    ZNFilePathUtils::RemoveAll(folder);
    return false;
  }
  std::vector<std::wstring> sons;
  ZNFilePathUtils::GetAllSons(folder, sons);
  bool kept = false;
  for (const std::wstring& son : sons) {
    const DWORD attributes = GetFileAttributesW(son.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) continue;
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      kept = RemoveAllBut(son, keep) || kept;
    } else if (keep(son)) {
      kept = true;
    } else {
      ZNFilePathUtils::RemoveFile(son);
    }
  }
  if (!kept) ZNFilePathUtils::RemoveAll(folder);
  return kept;
}

int Decimal(const std::wstring& text) {
  long long value = 0;
  size_t i = 0;
  const bool negative = !text.empty() && text[0] == L'-';
  if (negative) ++i;
  for (; i < text.size() && text[i] >= L'0' && text[i] <= L'9'; ++i) value = value * 10 + (text[i] - L'0');
  if (value > 0x7FFFFFFF) value = 0x7FFFFFFF;
  return static_cast<int>(negative ? -value : value);
}

unsigned long ExitCodeOf(const std::wstring& text) {
  unsigned long long value = 0;
  for (size_t i = 0; i < text.size() && text[i] >= L'0' && text[i] <= L'9'; ++i) {
    value = value * 10 + static_cast<unsigned>(text[i] - L'0');
  }
  return static_cast<unsigned long>(value & 0xFFFFFFFFu);
}

std::wstring LinkFile(const std::wstring& path) {
  return ZNInstallPaths::Lower(ZNFilePathUtils::Extension(path)) == L".lnk" ? path : path + L".lnk";
}

}  // namespace

bool ZNSfxInstall::ParseTasks(const std::wstring& path) {
  ZNFile file;
  if (!file.Create(path, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL)) return false;
  unsigned long long size = 0;
  if (!file.GetSize(size) || size == 0 || size > kMaxTaskFile) return false;
  std::string bytes(static_cast<size_t>(size), '\0');
  size_t done = 0;
  while (done < bytes.size()) {
    DWORD got = 0;
    if (!file.Read(&bytes[done], static_cast<DWORD>(bytes.size() - done), got) || got == 0) return false;
    done += got;
  }
  std::wstring text;
  if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFE &&
      static_cast<unsigned char>(bytes[1]) == 0xFF) {
    return false;
  }
  if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
      static_cast<unsigned char>(bytes[1]) == 0xFE) {
    for (size_t i = 2; i + 1 < bytes.size(); i += 2) {
      text += static_cast<wchar_t>(static_cast<unsigned char>(bytes[i]) |
                                   (static_cast<unsigned char>(bytes[i + 1]) << 8));
    }
  } else {
    const int units = MultiByteToWideChar(CP_ACP, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
    if (units <= 0) return false;
    text.assign(static_cast<size_t>(units), L'\0');
    MultiByteToWideChar(CP_ACP, 0, bytes.data(), static_cast<int>(bytes.size()), &text[0], units);
  }
  for (wchar_t& c : text) {
    if (c == L'\r') c = L'\n';
  }
  while (!text.empty()) {
    ZNStringUtils::TrimLeft(text, L" \r\t\n");
    const size_t end = text.find(L'\n');
    std::wstring line = text.substr(0, end);
    text = end == std::wstring::npos ? std::wstring() : text.substr(end + 1);
    ZNStringUtils::Trim(line, L" \r\t\n");
    tasks_.push_back(line);
  }
  return true;
}

bool ZNSfxInstall::RunList() {
  const size_t count = tasks_.size();
  for (size_t n = 1; n <= count; ++n) {
    if (IsCancelled()) {
      // Said like a task that was stopped while it ran: its verb, then the
      // rest of its line.
      if (Progress()) {
        const std::wstring& stopped = tasks_[n - 1];
        const size_t blank = stopped.find(L' ');
        ZNCompressProgress::ZNError record;
        record.type = ZNCompressProgress::ERROR_TASK;
        record.text1 = stopped.substr(0, blank);
        if (blank != std::wstring::npos) record.text2 = stopped.substr(blank + 1);
        record.systemError = ERROR_CANCELLED;
        record.number1 = ERROR_CANCELLED;
        Progress()->OnError(record);
      }
      return false;
    }
    const std::wstring line = tasks_[n - 1];
    if (line.empty()) continue;
    const size_t blank = line.find(L' ');
    const std::wstring verb = line.substr(0, blank);
    const std::wstring arguments = blank == std::wstring::npos ? std::wstring() : line.substr(blank + 1);
    if (verb == L"run" || verb == L"runcheck") {
      std::wstring command = arguments;
      unsigned long expected = 0;
      if (verb == L"runcheck") {
        const size_t space = arguments.find(L' ');
        expected = ExitCodeOf(arguments.substr(0, space));
        command = space == std::wstring::npos ? std::wstring() : arguments.substr(space + 1);
      }
      unsigned long exitCode = 0;
      const bool started = ExecuteCommand(command, exitCode);
      const DWORD error = GetLastError();
      if (!started || (verb == L"runcheck" && exitCode != expected)) {
        if (Progress()) {
          ZNCompressProgress::ZNError record;
          record.type = ZNCompressProgress::ERROR_TASK;
          record.text1 = verb;
          record.text2 = command;
          record.systemError = started ? static_cast<DWORD>(exitCode) : error;
          record.number1 = record.systemError;
          Progress()->OnError(record);
        }
        return false;
      }
      if (sourceKind_ == kFolderSource && Progress()) {
        Progress()->Percent(static_cast<double>(n) * 100.0 / static_cast<double>(count), 0.0);
      }
    } else if (verb == L"ini") {
      ProcessIni(arguments);
    } else if (verb == L"CreateShortCut") {
      CreateShotCut(arguments);
    } else if (verb == L"DeleteFile") {
      DeleteFileW(arguments);
    }
  }
  return true;
}

bool ZNSfxInstall::ExecuteCommand(const std::wstring& command, unsigned long& exitCode) {
  // The program is resolved apart from its arguments: a folder with blanks
  // (C:\Program Files\...) must reach the system quoted, or it starts
  // C:\Program.exe first.
  std::wstring line;
  size_t start = command.find_first_not_of(L' ');
  if (start == std::wstring::npos) start = command.size();
  if (start < command.size() && command[start] == L'"') {
    line = folderMap_.GetRealPath(command);
  } else {
    // An unquoted program may have blanks in the package's own folders
    // (##install##\My Tools\a.exe): it ends at the first blank where the
    // text so far, resolved, names a program as the system itself tries an
    // unquoted line (a name without extension as name.exe: a data file
    // "My" beside "My Tools" is no program), else at the first blank.
    size_t end = command.find(L' ', start);
    if (end == std::wstring::npos) end = command.size();
    for (size_t at = end;; at = command.find(L' ', at + 1)) {
      if (at == std::wstring::npos) at = command.size();
      const std::wstring candidate = folderMap_.GetRealPath(command.substr(start, at - start));
      const size_t slash = candidate.find_last_of(L"\\/");
      const bool extension = candidate.find(L'.', slash == std::wstring::npos ? 0 : slash + 1) != std::wstring::npos;
      if (ZNFilePathUtils::IsExistsFile(extension ? candidate : candidate + L".exe")) {
        end = at;
        break;
      }
      if (at == command.size()) break;
    }
    const std::wstring program = folderMap_.GetRealPath(command.substr(start, end - start));
    line = program.find_first_of(L" \t") != std::wstring::npos ? L"\"" + program + L"\"" : program;
    line += folderMap_.GetRealPath(command.substr(end));
  }
  line.push_back(L'\0');
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESHOWWINDOW | STARTF_FORCEOFFFEEDBACK;
  startup.wShowWindow = SW_HIDE;
  PROCESS_INFORMATION process = {};
  if (!CreateProcessW(nullptr, &line[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process)) {
    return false;
  }
  bool ok = true;
  while (WaitForSingleObject(process.hProcess, 100) == WAIT_TIMEOUT) {
    ZNCompressProgress* progress = Progress();
    if (progress != nullptr && progress->IsPause()) {
      SuspendThread(process.hThread);
      progress->CheckPause();
      ResumeThread(process.hThread);
    }
    if (IsCancelled() || (progress != nullptr && progress->CheckCancel())) {
      TerminateProcess(process.hProcess, 0);
      WaitForSingleObject(process.hProcess, INFINITE);
      ok = false;
      break;
    }
  }
  if (ok) {
    DWORD code = 0;
    ok = GetExitCodeProcess(process.hProcess, &code) != 0;
    exitCode = code;
  }
  const DWORD error = GetLastError();
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  SetLastError(ok ? ERROR_SUCCESS : (error == ERROR_SUCCESS ? ERROR_CANCELLED : error));
  return ok;
}

void ZNSfxInstall::ProcessIni(const std::wstring& arguments) {
  std::vector<std::wstring> tokens;
  ZNStringToken::SplitLine(arguments, tokens);
  if (tokens.size() < 3) return;
  const std::wstring& command = tokens[0];
  const std::wstring file = folderMap_.GetRealPath(Unquoted(tokens[1]));
  const std::wstring section = Unquoted(tokens[2]);
  BeforePatchWrites(file);
  // A file the walk passed over (its owner holds it) stays so where the
  // task cannot write it either: the task's copy goes, the mark comes back.
  const bool passedOver = PassedOverByWalk(file);
  const size_t copies = backups_.size();
  if (keepCopies_) BackUp(file);
  // Held sharing nothing when its copy was to be taken, it could not be
  // written either: it stays so, even if its holder let go since.
  if (LeftToHolder(file)) {
    ZN_LOG_WARN(L"ZNSfxInstall: an ini file its holder shares with no one is left as it is: " << file);
    if (passedOver) LeftAsItWas(file, copies, true);
    return;
  }
  // A patch keeps what a key held in an ini of another owner's (one its
  // installation's record does not name) in its installation's journal, as
  // an installation keeps it in its own, ahead of the write.
  const auto keepsValues = [this, &file] {
    return journal_.IsOpen() || (patching_ && !InstallationMade(file) && KeepsInstallationJournal());
  };
  if (command == L"WriteINIStr") {
    if (tokens.size() < 5) throw std::bad_exception();
    const std::wstring value = folderMap_.GetRealPath(Unquoted(tokens[4]));
    const std::wstring key = Unquoted(tokens[3]);
    const bool made = !ZNFilePathUtils::IsExists(file);
    // A file the installation makes is the installation's, to be removed
    // with it (and so that its folder can go); named in the journal before
    // it is there.
    if (made) journal_.Made(EntryOf(file));
    // One that was there is someone's: what the key held is kept first, so
    // that the uninstall gives it back. One the package replaced comes back
    // whole from its copy: what its key held is the package's, nothing the
    // user had, and put back after the copy it would change theirs.
    if (!made && !WasMade(file) && !ComesBackWhole(file) && keepsValues()) {
      const ZNInstallJournal::IniValue before = ZNInstallIni::Before(file, section, key, value);
      journal_.IniWrite(before);
      if (patching_) installationJournal_.IniWrite(before);
      iniValues_.push_back(before);
    }
    const bool wrote = WritePrivateProfileStringW(section.c_str(), key.c_str(), value.c_str(), file.c_str()) != FALSE;
    if (wrote && made) {
      AddToUninstallList(file);
      Made(file);
    }
    if (!wrote && keepCopies_ && passedOver) LeftAsItWas(file, copies, true);
    NoteLeft(file);
  } else if (command == L"DeleteINISec" || command == L"DeleteINIStr") {
    const bool wholeSection = command == L"DeleteINISec";
    if (!wholeSection && tokens.size() < 4) throw std::bad_exception();
    const std::wstring key = wholeSection ? std::wstring() : Unquoted(tokens[3]);
    // What a task removes from an ini that was there is someone's too: kept
    // first, as for a write, and given back by the uninstall where it is
    // still absent.
    if (ZNFilePathUtils::IsExistsFile(file) && !WasMade(file) && !ComesBackWhole(file) && keepsValues()) {
      for (const ZNInstallJournal::IniValue& before :
           ZNInstallIni::BeforeRemoval(file, section, wholeSection ? nullptr : key.c_str())) {
        journal_.IniWrite(before);
        if (patching_) installationJournal_.IniWrite(before);
        iniValues_.push_back(before);
      }
    }
    if (!WritePrivateProfileStringW(section.c_str(), wholeSection ? nullptr : key.c_str(), nullptr, file.c_str()) &&
        keepCopies_ && passedOver) {
      LeftAsItWas(file, copies, true);
    }
    NoteLeft(file);
  }
}

void ZNSfxInstall::NoteLeft(const std::wstring& path) {
  // Only a file of the run's own: what it wrote into a file of someone
  // else's changes no answer to whose it is.
  if (journal_.IsOpen() && WasMade(path)) journal_.Left(path, ZNInstallJournal::PlacedAt(path));
}

void ZNSfxInstall::CreateShotCut(const std::wstring& arguments) {
  std::vector<std::wstring> tokens;
  ZNStringToken::SplitLine(arguments, tokens);
  if (tokens.size() < 2) return;
  tokens.resize(9);
  const std::wstring link = LinkFile(folderMap_.GetRealPath(Unquoted(tokens[0])));
  ZNShortCutInfo info;
  info.targetPath = folderMap_.GetRealPath(Unquoted(tokens[1]));
  info.arguments = folderMap_.GetRealPath(Unquoted(tokens[2]));
  info.iconPath = folderMap_.GetRealPath(Unquoted(tokens[3]));
  info.iconIndex = tokens[4].empty() ? 0 : Decimal(tokens[4]);
  info.showCommand = tokens[5].empty() ? 1 : Decimal(tokens[5]);
  info.hotkey = static_cast<unsigned short>(tokens[6].empty() ? 0 : Decimal(tokens[6]));
  info.description = Unquoted(tokens[7]);
  info.workingDirectory = folderMap_.GetRealPath(Unquoted(tokens[8]));
  // A shortcut that is there already is not this task's: a copy is kept to
  // put back, and only one the task makes is listed for removal.
  BeforePatchWrites(link);
  // One the walk passed over (its owner held it) is its owner's, even once
  // let go of: a whole run keeps no copy of what its tasks write over.
  if (keepCopies_ && PassedOverByWalk(link)) {
    ZN_LOG_WARN(L"ZNSfxInstall: a task leaves a file the run passed over: " << link);
    return;
  }
  if (keepCopies_) BackUp(link);
  if (LeftToHolder(link)) {
    ZN_LOG_WARN(L"ZNSfxInstall: a shortcut its holder shares with no one is left as it is: " << link);
    return;
  }
  const bool made = !ZNFilePathUtils::IsExists(link);
  if (made) journal_.Made(EntryOf(link));
  ZNQuickLaunch shell;
  if (shell.CreateQuickLaunch(link, info)) {
    if (made) {
      AddToUninstallList(link);
      Made(link);
    }
    NoteLeft(link);
  } else {
    ZN_LOG_WARN(L"ZNSfxInstall: shortcut not created: " << link);
  }
}

void ZNSfxInstall::DeleteFileW(const std::wstring& arguments) {
  std::vector<std::wstring> tokens;
  ZNStringToken::SplitLine(arguments, tokens);
  if (tokens.size() != 1) return;
  const std::wstring path = folderMap_.GetRealPath(Unquoted(tokens[0]));
  // A file the installation passed over (its owner held it) is its owner's
  // as it was: none of the package's to remove.
  if (patching_ && PassedOverByInstallation(path) && !ZNFilePathUtils::IsDirectory(path)) {
    ZN_LOG_WARN(L"ZNSfxInstall: the patch leaves a file the installation passed over: " << path);
    return;
  }
  // Nor is one this run's walk passed over, even once its owner let go of
  // it: the package never wrote it there, and a whole run keeps no copy of
  // what its tasks remove.
  if (keepCopies_ && PassedOverByWalk(path) && !ZNFilePathUtils::IsDirectory(path)) {
    ZN_LOG_WARN(L"ZNSfxInstall: a task leaves a file the run passed over: " << path);
    return;
  }
  const size_t copies = backups_.size();
  // In a folder: the files the walk passed over, and for a patch those the
  // installation passed over, told before the task's copies change what
  // either says. Any of them that stays is as it was.
  const bool folder = ZNFilePathUtils::IsDirectory(path);
  ZNPathSet sonsPassedOver, sonsTheirs;
  std::vector<std::wstring> passedOverSons;
  if (keepCopies_ && folder) {
    std::vector<std::wstring> files;
    FilesBelow(path, files);
    for (const std::wstring& file : files) {
      // Whose each is, told before it goes (as for a single file below).
      BeforePatchWrites(file, false);
      const bool passedOver = PassedOverByWalk(file);
      if (passedOver && sonsPassedOver.Insert(file)) passedOverSons.push_back(file);
      if (passedOver || (patching_ && PassedOverByInstallation(file))) sonsTheirs.Insert(file);
    }
  }
  if (keepCopies_) {
    // The record and the copies kept are in the installation's folder: a
    // task that removes that folder, or one above it, would leave nothing
    // to put back and no record to write.
    const std::wstring removed = ZNInstallPaths::Canonical(path);
    const std::wstring folder = ZNInstallPaths::Canonical(installFolder_);
    if (!removed.empty() && !folder.empty() && ZNInstallPaths::IsInside(folder, removed, true)) {
      throw std::runtime_error(patching_ ? "a task of the patch would remove the installation it patches"
                                         : "a task would remove the folder it installs into");
    }
    // Whose file it is is told before it goes: one that took the place of
    // the installation's own stays another owner's when a failed patch
    // puts it back.
    BeforePatchWrites(path, false);
    // A failed installation puts back what its tasks removed.
    BackUp(path);
  }
  // Whether the task empties the place, or found it empty already (a file
  // the walk took away that goes back to it later).
  const bool fileThere = patching_ && !folder && ZNFilePathUtils::IsExistsFile(path);
  if (folder) {
    // Each file of it the task copied goes on its own first: one that stays
    // (someone holds it) did not change, and its copy goes, as that of a
    // single file a task could not remove. One the installation passed over
    // is its owner's, none of a patch's to remove.
    for (size_t i = backups_.size(); keepCopies_ && i-- > copies;) {
      const std::wstring son = backups_[i].first;
      if (backups_[i].second.empty()) continue;
      if (!sonsTheirs.Contains(son)) {
        if (ZNFilePathUtils::RemoveFile(son) || !ZNFilePathUtils::IsExistsFile(son)) continue;
        ZN_LOG_WARN(L"ZNSfxInstall: a file in a folder a task removes stays (" << GetLastError() << L"): " << son);
      }
      LeftAsItWas(son, i, sonsPassedOver.Contains(son));
    }
    // One held sharing nothing when the task came to copy it (it may have
    // appeared since the files were told) stays its holder's as well, even
    // once let go of.
    std::function<bool(const std::wstring&)> stays;
    if (!sonsTheirs.Empty() || !leftToHolder_.Empty()) {
      stays = [this, &sonsTheirs](const std::wstring& son) { return sonsTheirs.Contains(son) || LeftToHolder(son); };
    }
    RemoveAllBut(path, stays);
    // One the walk passed over and the task could not even copy stays too.
    for (const std::wstring& son : passedOverSons) {
      if (ZNFilePathUtils::IsExistsFile(son)) LeftAsItWas(son, backups_.size(), true);
    }
  } else if (LeftToHolder(path) || (!ZNFilePathUtils::RemoveFile(path) && ZNFilePathUtils::IsExistsFile(path))) {
    // Refused (someone holds it, or held it sharing nothing when its copy
    // was to be taken): the task changed nothing, and the file
    // stays as it was, listed or passed over as before. The copy taken for
    // the task goes, as the walk's of a file it passes over does: the undo
    // of a run cut short must not put it back over what is written since.
    ZN_LOG_WARN(L"ZNSfxInstall: a file a task removes stays (" << GetLastError() << L"): " << path);
    if (keepCopies_) LeftAsItWas(path, copies, false);
    return;
  }
  if (keepCopies_) ForgetRemoved(path);
  if (keepCopies_) removedByTasks_.push_back(ZNInstallPaths::Canonical(path));
  if (fileThere) EmptiedByTask(path);
}

bool ZNSfxInstall::RemovedByTasks(const std::wstring& path) const {
  if (removedByTasks_.empty()) return false;
  const std::wstring canonical = ZNInstallPaths::Canonical(path);
  for (const std::wstring& removed : removedByTasks_) {
    if (!removed.empty() && !canonical.empty() && ZNInstallPaths::IsInside(canonical, removed, true)) return true;
  }
  return false;
}

void ZNSfxInstall::ForgetRemovedByPatch(const std::wstring& recordPath,
                                        const std::vector<std::vector<std::wstring>*>& lists) const {
  if (removedByTasks_.empty()) return;
  // A file the installation replaced goes back from its copy at the
  // uninstall: its entry stays. Without a readable journal nothing is
  // known of the copies, and nothing is dropped.
  ZNInstallJournal::Contents journal;
  bool journalThere = false;
  if (!ZNInstallJournal::Read(recordPath + ZNInstallJournal::kSuffix, journal, journalThere) && journalThere) return;
  std::set<std::wstring> copied;
  for (const auto& copy : journal.copies) {
    copied.insert(ZNInstallPaths::Lower(ZNInstallPaths::Canonical(copy.first)));
  }
  for (std::vector<std::wstring>* entries : lists) {
    std::vector<std::wstring> kept;
    for (const std::wstring& entry : *entries) {
      const std::wstring full = ZNInstallPaths::Canonical(PathOfEntry(entry));
      bool removed = false;
      if (!entry.empty() && !full.empty()) {
        for (const std::wstring& path : removedByTasks_) {
          if (!path.empty() && ZNInstallPaths::IsInside(full, path, true)) {
            removed = true;
            break;
          }
        }
      }
      // Looked at only where a task removed it: a patch's entries are as
      // many as its files, and under Wine each look is a trip to the server.
      removed = removed && copied.count(ZNInstallPaths::Lower(full)) == 0 && !ZNFilePathUtils::IsExists(full);
      if (!removed) kept.push_back(entry);
    }
    entries->swap(kept);
  }
}

void ZNSfxInstall::ForgetRemoved(const std::wstring& path) {
  const std::wstring removed = ZNInstallPaths::Canonical(path);
  std::vector<std::wstring> entries;
  if (removed.empty() || !ZNUninstallRecord::ParseEntries(entries_, entries)) return;
  ZNBuffer<unsigned char> kept;
  bool dropped = false;
  for (const std::wstring& entry : entries) {
    const std::wstring full = PathOfEntry(entry);
    if (!entry.empty() && WasMade(full) && !ZNFilePathUtils::IsExists(full) &&
        ZNInstallPaths::IsInside(ZNInstallPaths::Canonical(full), removed, true)) {
      dropped = true;
      continue;
    }
    ZNUninstallRecord::AppendEntry(kept, entry);
  }
  if (dropped) entries_.Swap(kept);
}

void ZNSfxInstall::ProcessLink(const std::wstring& linkPath) {
  ZNQuickLaunch shell;
  ZNShortCutInfo info;
  if (!shell.ParseLinkFile(linkPath, info)) return;
  static const wchar_t kMark[] = L"Z:\\##install##";
  bool changed = false;
  for (std::wstring* text : {&info.targetPath, &info.workingDirectory, &info.iconPath}) {
    if (text->compare(0, wcslen(kMark), kMark) != 0) continue;
    ZNStringUtils::Replace(*text, kMark, installFolder_.c_str());
    changed = true;
  }
  if (changed && shell.CreateQuickLaunch(linkPath, info)) NoteLeft(linkPath);
}

void ZNSfxInstall::ParseShortCuts(std::vector<std::wstring>& lines, const std::wstring& folder,
                                  const std::wstring& installFolder) {
  std::vector<std::wstring> entries;
  ZNFilePathUtils::GetAllSons(folder, entries);
  if (entries.empty()) return;
  ZNSpecialFolderMap map;
  map.AddCustom(L"install", installFolder);
  const ZNReverseSpecialMap reverse(map);
  std::wstring key, rest;
  if (!reverse.MaxMatchSplit(folder, key, rest)) return;
  std::wstring install = installFolder;
  ZNFileName::NormalizePath(install, ZNFileName::kTrimTrailingDelimiters);
  for (const std::wstring& entry : entries) {
    if (ZNFilePathUtils::IsDirectory(entry)) continue;
    ZNQuickLaunch shell;
    ZNShortCutInfo info;
    if (!shell.ParseLinkFile(entry, info)) continue;
    if (!ZNInstallPaths::IsInside(info.targetPath, install, true)) continue;
    const std::wstring name = ZNFilePathUtils::FileName(entry);
    const std::wstring link = L"##" + key + L"##\\" + (rest.empty() ? name : rest + L"\\" + name);
    const std::wstring target = reverse.GetSpecialPath(info.targetPath);
    const std::wstring icon = reverse.GetSpecialPath(info.iconPath);
    const std::wstring working = reverse.GetSpecialPath(info.workingDirectory);
    bool quoted = false;
    const std::wstring* texts[] = {&link, &target, &info.arguments, &icon, &info.description, &working};
    for (const std::wstring* text : texts) {
      if (text->find(L'"') != std::wstring::npos) quoted = true;
    }
    if (quoted) {
      // A task line has no escape for a quote inside a quoted text.
      ZN_LOG_WARN(L"ZNSfxInstall: shortcut passed over, a text holds a quote: " << entry);
      continue;
    }
    std::wstring line = L"CreateShortCut \"" + link + L"\" \"" + target + L"\" \"" + info.arguments + L"\" \"" +
                        icon + L"\" " + std::to_wstring(info.iconIndex) + L" " +
                        std::to_wstring(info.showCommand) + L" " + std::to_wstring(info.hotkey) + L" \"" +
                        info.description + L"\" \"" + working + L"\"";
    lines.push_back(line);
  }
}

}  // namespace ZnLib
