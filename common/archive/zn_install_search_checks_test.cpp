// What the search holds each step's state against, and the records read from their bytes.

#include "common/archive/zn_install_search.h"

namespace install_search {

// Adds an "F desktop:name" entry holding the bytes of each file that lies beside the desktop
// folder and whose name is the folder's own plus "-" and more. The find data carries bare names,
// so the parent path is put back before reading. No match leaves the state as it was.
void InstallSearch::ReadDesktopFiles(State& out) const {
  const std::wstring parent = desktop_.substr(0, desktop_.find_last_of(L'\\'));
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileW((desktop_ + L"-*").c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return;
  do {
    out[L"F desktop:" + std::wstring(data.cFileName)] =
        qvtest::ReadFileBytes(parent + L"\\" + data.cFileName);
  } while (FindNextFileW(find, &data));
  FindClose(find);
}

// Gathers one flat map that later checks compare entry by entry. The prefixes keep places apart:
// none for the scratch folder, "desktop\" for what lies in the desktop folder, "desktop:" for
// files beside it, and "R" for the registry. A registry key that does not open adds nothing.
State InstallSearch::Read() const {
  State state;
  ReadFolder(scratch_, L"", state);
  // The desktop folder gets an entry of its own, so that its coming or going shows as a difference
  // even when it is empty.
  if (GetFileAttributesW(desktop_.c_str()) != INVALID_FILE_ATTRIBUTES)
    state[L"D desktop"] = std::string();
  ReadFolder(desktop_, L"desktop\\", state);
  ReadDesktopFiles(state);
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, reg_.c_str(), 0, KEY_READ, &key) == ERROR_SUCCESS) {
    ReadKey(key, L"R", state);
    RegCloseKey(key);
  }
  return state;
}

// Turns a file entry back into its path on disk, undoing the prefixes Read gave. Position 7 keeps
// the backslash, so "F desktop\a.lnk" becomes desktop_ + "\a.lnk"; position 8 drops the colon, and
// the parent path brings its own backslash.
std::wstring InstallSearch::PathOf(const std::wstring& entry) const {
  const std::wstring name = entry.substr(2);
  if (name.compare(0, 8, L"desktop\\") == 0) return desktop_ + name.substr(7);
  if (name.compare(0, 8, L"desktop:") == 0)
    return desktop_.substr(0, desktop_.find_last_of(L'\\') + 1) + name.substr(8);
  return scratch_ + L"\\" + name;
}

void InstallSearch::Wipe() {
  // A folder a seed cut short by a failure left moved away (or its link)
  // would turn the next seed's move aside: each seed starts from nothing.
  const std::wstring folder = scratch_.substr(0, scratch_.find_last_of(L'\\'));
  archive_test::RemoveTree(LinkedAway());
  archive_test::RemoveTree(scratch_);
  archive_test::RemoveTree(folder + L"\\away");
  archive_test::RemoveTree(desktop_);
  // A file a seed marked read-only stays through a plain delete: the
  // next seed would start beside it, and draw otherwise than alone.
  State files;
  ReadDesktopFiles(files);
  const std::wstring parent = desktop_.substr(0, desktop_.find_last_of(L'\\'));
  for (const auto& file : files) {
    // "F desktop:" is 10 characters long, so what follows is the bare file name.
    const std::wstring path = parent + L"\\" + file.first.substr(10);
    SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
    DeleteFileW(path.c_str());
  }
  RegDeleteTreeW(HKEY_CURRENT_USER, reg_.c_str());
}

// True once neither folder nor any file beside the desktop is found.
bool InstallSearch::Wiped() const {
  State files;
  ReadDesktopFiles(files);
  return files.empty() && GetFileAttributesW(scratch_.c_str()) == INVALID_FILE_ATTRIBUTES &&
         GetFileAttributesW(desktop_.c_str()) == INVALID_FILE_ATTRIBUTES;
}

// Looks one way only: entries that after has and before lacks pass unnoticed, which is why Same
// adds a second loop. An allowed entry may change or vanish. The first difference ends the check.
void InstallSearch::Kept(const State& before, const State& after,
                         const std::set<std::wstring>& allowed, const char* what) {
  for (const auto& item : before) {
    if (allowed.count(item.first) != 0) continue;
    auto found = after.find(item.first);
    if (found == after.end()) return Fail(what, ": ", Narrow(item.first), " is gone");
    if (found->second != item.second) {
      return Fail(what, ": ", Narrow(item.first), " changed from ", Hex(item.second), " to ",
                  Hex(found->second));
    }
  }
}

// An entry that before lacked fails unless it is in removed with the same bytes, or is a registry
// value equal to the one in installed whose key was still there before.
void InstallSearch::NothingNew(const State& before, const State& after, const char* what,
                               const State& installed, const State& removed) {
  for (const auto& item : after) {
    if (!ok_ || before.count(item.first) != 0) continue;
    auto gone = removed.find(item.first);
    if (gone != removed.end() && gone->second == item.second) continue;
    auto old = installed.find(item.first);
    // The bar parts key from value name: for "V R\Soft|Name" it stands at 8, so substr(2, 6) gives
    // "R\Soft" and the key looked up is "K R\Soft".
    const size_t bar = item.first.find(L'|');
    if (item.first[0] == L'V' && old != installed.end() && old->second == item.second &&
        before.count(L"K " + item.first.substr(2, bar - 2)) != 0) {
      continue;
    }
    Fail(what, ": ", Narrow(item.first), " is made again");
  }
}

void InstallSearch::Same(const State& before, const State& after, const char* what) {
  Kept(before, after, {}, what);
  for (const auto& item : after) {
    if (ok_ && before.count(item.first) == 0)
      Fail(what, ": ", Narrow(item.first), " is left behind");
  }
}

// Works on its own copy of after, so the caller's state stays whole. Only folders that are both
// new and above the given one are dropped; an ancestor that was there before is still compared.
void InstallSearch::SameButFoldersAbove(const State& before, State after,
                                        const std::wstring& folder, const char* what) {
  for (auto it = after.begin(); it != after.end();) {
    it = before.count(it->first) == 0 && IsAncestor(it->first, folder) ? after.erase(it)
                                                                       : std::next(it);
  }
  Same(before, after, what);
}

void InstallSearch::RecordsRead() {
  for (const Installation& x : live_) {
    ZnLib::ZNUninstallRecord record;
    if (!record.Read(RecordPath(x)))
      return Fail("the record of ", Narrow(x.folder), " does not read");
  }
}

// Turns a path as the record holds it into the key Read would give it, so both can be matched. A
// path that fits no known place or no entry comes back with "? ", which the caller then reports as
// never there.
std::wstring InstallSearch::NameOfEntry(const Installation& x, const std::wstring& entry) const {
  std::wstring place, rest;
  // A drive colon or two leading backslashes mark a full path. Anything else counts from the
  // installation's folder: "bin\a.exe" in folder "app" becomes "app\bin\a.exe", and an empty entry
  // is the folder itself.
  const bool complete =
      entry.size() > 1 && (entry[1] == L':' || (entry[0] == L'\\' && entry[1] == L'\\'));
  const std::wstring parent = desktop_.substr(0, desktop_.find_last_of(L'\\'));
  if (!complete) {
    place = entry.empty() ? x.folder : x.folder + L"\\" + entry;
  } else if (Below(entry, scratch_ + L"\\", rest)) {
    place = rest;
  } else if (_wcsicmp(entry.c_str(), desktop_.c_str()) == 0) {
    place = L"desktop";
  } else if (Below(entry, desktop_ + L"\\", rest)) {
    place = L"desktop\\" + rest;
  } else if (Below(entry, parent + L"\\", rest) && rest.find(L'\\') == std::wstring::npos) {
    place = L"desktop:" + rest;
  } else {
    return L"? " + entry;
  }
  // The record gives no kind, so it is taken from the states. Before is asked too, since an entry
  // may name something that is gone after the installation.
  for (const wchar_t* kind : {L"F ", L"D ", L"N "}) {
    if (x.after.count(kind + place) != 0 || x.before.count(kind + place) != 0) return kind + place;
  }
  return L"? " + place;
}

// Checks both ways: whatever the installation made or changed must be named in the record, and
// whatever the record names must be its own work.
void InstallSearch::RecordNamesWhatItMade(const Installation& x, const char* what) {
  if (!ok_) return;
  RecordBytes record;
  if (!ReadRecordBytes(qvtest::ReadFileBytes(RecordPath(x)), record)) {
    return Fail(what, ": the record's bytes do not follow its layout");
  }
  // Counts instead of a plain set, so that naming one thing too often can be caught.
  std::map<std::wstring, int> named;
  for (const std::wstring& entry : record.entries) ++named[NameOfEntry(x, entry)];
  const std::wstring root = L"HKEY_CURRENT_USER\\" + reg_;
  std::wstring rest;
  for (const std::wstring& key : record.madeKeys) {
    // The scratch key itself is the search's, made by whichever
    // installation came first.
    if (_wcsicmp(key.c_str(), root.c_str()) == 0) continue;
    ++named[Below(key, root + L"\\", rest) ? L"K R\\" + rest : L"? key " + key];
  }
  for (const std::wstring& value : record.values) {
    // The character after the root must be a backslash or a bar; otherwise a neighbouring key
    // whose name merely starts like the root would pass as one below it.
    ++named[Below(value, root, rest) && (rest[0] == L'\\' || rest[0] == L'|')
                ? L"V R" + rest
                : L"? value " + value];
  }
  // One naming for the installation and one more for each patch: with two patches, up to three are
  // accepted.
  const int most = 1 + x.patches;
  for (const auto& item : x.after) {
    const wchar_t kind = item.first[0];
    if (kind == L'I' || item.first.find(ZNSfxInstall::kRecordName) != std::wstring::npos ||
        IsAncestor(item.first, x.folder)) {
      continue;
    }
    auto old = x.before.find(item.first);
    // Same bytes before and after count as untouched, so the record need not name them.
    if (old != x.before.end() && old->second == item.second) continue;
    auto found = named.find(item.first);
    const int times = found == named.end() ? 0 : found->second;
    if (times == 0 || times > most) {
      return Fail(what, ": the record names ", Narrow(item.first), " ", times,
                  " times, which the installation made or replaced");
    }
  }
  for (const auto& name : named) {
    auto now = x.after.find(name.first);
    auto old = x.before.find(name.first);
    const bool ours =
        now != x.after.end() &&
        (old == x.before.end() || old->second != now->second ||
         x.madeByKilledPatch.count(name.first) != 0 || leftByKilledPatches_.count(name.first) != 0);
    // What it replaced and its own task removed again: its copy comes back.
    const bool replacedAndRemoved = now == x.after.end() && old != x.before.end();
    if (!ours && !replacedAndRemoved) {
      return Fail(what, ": the record names ", Narrow(name.first),
                  now == x.after.end() ? ", which was never there" : ", which is another's");
    }
  }
}

std::wstring InstallSearch::RecordPath(const Installation& x) const {
  return scratch_ + L"\\" + x.folder + L"\\" + ZNSfxInstall::kRecordName;
}

bool InstallSearch::IsLive(int package) const {
  for (const Installation& x : live_) {
    if (x.package == package) return true;
  }
  return false;
}

// Compares whole contents, though the message gives only sizes: two equal numbers there mean the
// bytes differ. Files beyond the package's are not looked at.
void InstallSearch::WholeFiles(const State& after, const State& files, const char* what) {
  for (const auto& file : files) {
    const auto found = after.find(file.first);
    if (found == after.end())
      return Fail(what, " that reported success left ", Narrow(file.first), " out");
    if (found->second != file.second) {
      return Fail(what, " that reported success left ", Narrow(file.first), " at ",
                  found->second.size(), " bytes where its package holds ", file.second.size());
    }
  }
}

// Lists the folders nearest first: "F a\b\c.txt" gives "D a\b", then "D a". A file beside the
// desktop has no folder entry above it. The slash > 0 test keeps slash - 1 from wrapping round.
std::vector<std::wstring> InstallSearch::FoldersAbove(const std::wstring& entry) {
  std::vector<std::wstring> out;
  const std::wstring name = entry.substr(2);
  if (name.compare(0, 8, L"desktop:") == 0) return out;
  for (size_t slash = name.find_last_of(L'\\'); slash != std::wstring::npos && slash > 0;
       slash = name.find_last_of(L'\\', slash - 1)) {
    out.push_back(L"D " + name.substr(0, slash));
  }
  return out;
}

// Puts the others' files into before, so that later comparisons expect them. Folders above them
// join only if they exist now and, with whole set, only if before already had them.
void InstallSearch::JoinTheirs(const State& theirs, State& before, bool whole) const {
  const State now = Read();
  // The loop adds to before, so the whole test needs this copy: a folder added for one file would
  // otherwise count as present for the next.
  const State was = before;
  for (const auto& file : theirs) {
    before[file.first] = file.second;
    for (const std::wstring& folder : FoldersAbove(file.first)) {
      if (now.count(folder) != 0 && (!whole || was.count(folder) != 0))
        before[folder] = now.at(folder);
    }
  }
}

// Finds the files the installation wrote over with other bytes and that still hold what it put
// there.
std::vector<std::wstring> InstallSearch::KeptPlaces(const Installation& x, const State& now) const {
  std::vector<std::wstring> places;
  for (const auto& item : x.after) {
    const auto old = x.before.find(item.first);
    const auto there = now.find(item.first);
    if (item.first[0] == L'F' && old != x.before.end() && old->second != item.second &&
        there != now.end() && there->second == item.second) {
      places.push_back(item.first);
    }
  }
  return places;
}

// Each journal set aside must hold the given bytes. It is then taken out of after and deleted from
// disk, even when its bytes were wrong, so that it does not turn up in later comparisons.
void InstallSearch::TakeSetAsideJournals(const std::wstring& folder, const std::string& bytes,
                                         State& after, const char* what) {
  WIN32_FIND_DATAW data;
  const std::wstring pattern =
      folder + L"\\" + ZNSfxInstall::kRecordName + ZnLib::ZNInstallJournal::kSuffix + L".*";
  const HANDLE find = FindFirstFileW(pattern.c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return;
  do {
    const std::wstring path = folder + L"\\" + data.cFileName;
    if (qvtest::ReadFileBytes(path) != bytes) Fail(what, ": a journal set aside lost its bytes");
    // The entry is the path below the scratch folder, with one more character skipped for the
    // backslash: with "C:\s" as scratch, "C:\s\app\j.1" gives "F app\j.1".
    const std::wstring entry =
        L"F " + path.substr(scratch_.size() + (path.size() > scratch_.size() ? 1 : 0));
    after.erase(entry);
    DeleteFileW(path.c_str());
  } while (FindNextFileW(find, &data));
  FindClose(find);
}

// Allows a change only where the file held other bytes before and now holds exactly the killed
// patch's copy; any other outcome stays for the caller's check to catch.
void InstallSearch::GaveWayToKilledPatchCopies(const Installation& x, const State& before,
                                               const State& after,
                                               std::set<std::wstring>& allowed) {
  for (const auto& item : x.copiedByKilledPatch) {
    auto now = before.find(item.first), left = after.find(item.first);
    if (now == before.end() || now->second == item.second) continue;
    if (left != after.end() && left->second == item.second) allowed.insert(item.first);
  }
}

// Membership in ReplacedAndRemoved means x.before has the entry, so the find can be dereferenced.
// Call this before x.before is overwritten, or the replaced bytes are lost.
void InstallSearch::NowBehindTheirs(Installation& x, const std::wstring& entry) {
  if (ReplacedAndRemoved(x).count(entry) != 0) x.heldBehind.insert(*x.before.find(entry));
}

// Files the package writes that stood there before the installation and are absent after it.
std::set<std::wstring> InstallSearch::ReplacedAndRemoved(const Installation& x) const {
  std::set<std::wstring> gone;
  for (const std::wstring& entry : Writes(x.package, x.folder)) {
    if (entry[0] == L'F' && x.before.count(entry) != 0 && x.after.count(entry) == 0)
      gone.insert(entry);
  }
  return gone;
}

bool InstallSearch::InTheirIni(const Installation& x, const std::wstring& entry) const {
  const size_t ini = entry.find(L".ini\\");
  return entry[0] == L'I' && ini != std::wstring::npos &&
         x.before.count(L"N " + entry.substr(2, ini + 2)) != 0;
}

// Collects what the patch wrote over that was not the installation's own, and makes it the new
// state to go back to in x.before.
void InstallSearch::TheirsThePatchReplaced(Installation& x, const State& before, const State& after,
                                           std::set<std::wstring>& replaced) {
  for (const std::wstring& entry : PatchWrites(x.package, x.folder)) {
    auto was = before.find(entry), now = after.find(entry);
    // A file of the same bytes written over is written over all the same.
    if (was == before.end() || now == after.end() ||
        (was->second == now->second && entry[0] != L'F'))
      continue;
    auto made = x.after.find(entry), old = x.before.find(entry);
    const bool ours =
        made != x.after.end() && (old == x.before.end() || old->second != made->second);
    const bool value = entry[0] == L'V' || InTheirIni(x, entry);
    // A value the installation wrote but that was changed since counts as theirs: written as 1,
    // found as 2, patched to 3, it is taken and x.before becomes 2. A file the installation made
    // stays its own even with changed bytes.
    if (ours && !(value && made->second != was->second)) continue;
    if (entry[0] == L'I' && !value) continue;
    replaced.insert(entry);
    NowBehindTheirs(x, entry);
    x.before[entry] = was->second;
  }
}

}  // namespace install_search
